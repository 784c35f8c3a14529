"""The quality pass: its cost against llama-perplexity alone, and how steady its mean KLD is.

On the generated ~100M-parameter sample (samples/small-llama.gguf, written by dev/setup.sh) and
the real llama.cpp tools, one run at a time:

1. Overhead. quenrith.quality() scoring the Q8_0, Q5_K_M and Q4_0 copies afresh (the kept scores
   removed before each call; the copies already made, and reused), against the same
   llama-perplexity runs started by hand on those copies: the
   source's logits, then each copy against them, with the same text, context, chunks and
   threads. A warm-up of each first, then the median of three. Target: within 5 %.
2. Steadiness at the default text length (8 chunks of 512 tokens): the mean KLD's relative
   standard error, as the tool states it (tokens taken as independent) and from the spread of
   the chunks' own means (which allows for tokens within a chunk going together). Target:
   under 10 %.
Every timing waits for a quiet machine; one that started beside other work gives no verdict
(exit status 2).

    python3 bench/quality_bench.py [MODEL]
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import quenrith
from quiet_machine import no_verdict, wait_for_quiet

REPO = Path(__file__).resolve().parents[1]
TEXT = Path(quenrith.__file__).with_name("quality_text.txt")
COPIES = ("Q8_0", "Q5_K_M", "Q4_0")
CONTEXT, CHUNKS = 512, 8
REPEATS = 3
OVERHEAD_TARGET, ERROR_TARGET = 0.05, 0.10


CACHE = Path.home() / ".brimlow" / "cache"


def copy_files(model):
    """The copies quality() made, found in the cache by name."""
    return {q: max((CACHE / "quants").glob(f"*/{q.lower()}.gguf"), key=lambda p: p.stat().st_mtime) for q in COPIES}


def perplexity(model, logits, compare, threads):
    args = ["llama-perplexity", "-m", str(model), "-f", str(TEXT), "-c", str(CONTEXT), "-t", str(threads),
            "--kl-divergence-base", str(logits)]
    args += ["--kl-divergence"] if compare else ["--chunks", str(CHUNKS)]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def tool_alone(model, copies, threads, directory):
    logits = Path(directory) / "base.kld"
    started = time.monotonic()
    perplexity(model, logits, False, threads)
    outputs = {q: perplexity(path, logits, True, threads) for q, path in copies.items()}
    elapsed = time.monotonic() - started
    logits.unlink()
    return elapsed, outputs


def through_quenrith(model, copies):
    """quality() scoring afresh on the copies already made: use_cache=False would make them again,
    and set quantising beside the tool's scoring alone. The kept scores go instead; a copy made
    again would spoil the comparison, so it stops the benchmark."""
    for kept in CACHE.glob("quality-*.json"):
        kept.unlink()
    made = {q: path.stat().st_mtime_ns for q, path in copies.items()}
    started = time.monotonic()
    report = quenrith.quality(str(model), list(COPIES))
    took = time.monotonic() - started
    remade = [q for q, path in copies.items() if not path.exists() or path.stat().st_mtime_ns != made[q]]
    if remade:
        sys.exit(f"quality() made {', '.join(remade)} again: the overhead would count quantising")
    return took, report


def chunk_error(output):
    """The mean KLD's relative standard error from the chunks' own means: the table prints running
    means, from which each chunk's mean follows."""
    running = [float(m.group(1)) for m in re.finditer(r"^\s*\d+\s+\S+\s+±\s+\S+\s+\S+\s+±\s+\S+\s+(\S+)\s+±",
                                                      output, re.MULTILINE)]
    means = [k * m - (k - 1) * previous for k, (m, previous) in enumerate(zip(running, [0.0] + running), 1)]
    if len(means) < 2:
        return None
    return statistics.stdev(means) / len(means) ** 0.5 / statistics.fmean(means)


def main():
    model = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "samples" / "small-llama.gguf"
    threads = os.cpu_count() or 1
    print(f"Quality pass on {model}: copies {', '.join(COPIES)}, {CHUNKS} chunks of {CONTEXT} tokens, "
          f"{threads} threads, median of {REPEATS} after a warm-up")
    quenrith.quality(str(model), list(COPIES), use_cache=False)  # makes the copies, fills the page cache
    copies = copy_files(model)
    through_quenrith(model, copies)  # warm-up
    with tempfile.TemporaryDirectory() as directory:
        tool_alone(model, copies, threads, directory)  # warm-up
        ours, alone, busy = [], [], []
        for _ in range(REPEATS):
            busy.append(wait_for_quiet())
            ours.append(through_quenrith(model, copies)[0])
            busy.append(wait_for_quiet())
            took, outputs = tool_alone(model, copies, threads, directory)
            alone.append(took)
    _, report = through_quenrith(model, copies)
    ours_s, alone_s = statistics.median(ours), statistics.median(alone)
    overhead = ours_s / alone_s - 1.0
    print(f"  llama-perplexity alone: {alone_s:.2f} s (runs {', '.join(f'{t:.2f}' for t in alone)})")
    print(f"  quenrith.quality():     {ours_s:.2f} s (runs {', '.join(f'{t:.2f}' for t in ours)})")
    print(f"  overhead: {100 * overhead:+.1f} % (target within {100 * OVERHEAD_TARGET:.0f} %)")

    print(f"Mean KLD at the default text length ({report['scored_tokens']} tokens scored)")
    worst = 0.0
    for row in report["rows"]:
        mean = row["mean_kld"]
        stated = mean["error"] / mean["value"] if mean["error"] is not None and mean["value"] > 0 else None
        between = chunk_error(outputs[row["quantization"]])
        worst = max(worst, *(e for e in (stated, between) if e is not None))
        print(f"  {row['quantization']:7} mean KLD {mean['value']:.5f}: relative standard error "
              f"{'?' if stated is None else f'{100 * stated:.1f} %'} as stated, "
              f"{'?' if between is None else f'{100 * between:.1f} %'} from the chunks' spread")
    print(f"  worst {100 * worst:.1f} % (target under {100 * ERROR_TARGET:.0f} %)")
    ok = abs(overhead) <= OVERHEAD_TARGET and worst < ERROR_TARGET
    # The overhead is a timing; the errors are not, but a verdict on half the goals would mislead.
    if unjudged := no_verdict(busy):
        print(unjudged)
        return 2
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
