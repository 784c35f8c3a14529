"""The speed/quality frontier with importance-matrix copies: each standard copy against its matrix
twin and the i-quants, on the models at hand, with the real llama.cpp tools.

For each model, quenrith.quality() makes and scores every copy (KLD against the model, over the
part of the package's text the matrix never read; size on disk), then llama-bench times each copy
alone, one at a time, on every core: -p 128 -n 32, a warm-up and five repetitions, the median of
each. The table lists the copies by size with prompt and generation tokens/s; "frontier" marks
the copies no other beats on KLD and both speeds at once.

Goal, per model: at least one copy made with a matrix strictly beats every standard copy of its
size (a file within 10 % of its size, or larger): a smaller KLD at no lower speed, prompt and
generation alike (no lower: at least 97 % of the other's median, the spread of repeated runs
here). Where none does, the figures say so. Every timing waits for a quiet machine; one that
started beside other work gives no verdict (exit status 2).

    python3 bench/frontier_bench.py [--models small,large] [--keep-large PATH]

  small  samples/small-llama.gguf (about 100 million F16 parameters, written by dev/setup.sh)
  large  about 1.2 billion F16 parameters (bench/make_bench_model.py --kind large), written to a
         temporary file, or once to --keep-large PATH and reused
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import quenrith
from quiet_machine import no_verdict, print_verdicts, wait_for_quiet

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
STANDARD = ("Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M", "Q4_K_S", "Q4_0", "Q3_K_M")
MATRIX = ("Q4_K_M+imatrix", "Q4_K_S+imatrix", "Q3_K_M+imatrix", "IQ4_XS", "IQ4_NL", "IQ3_M")
REPETITIONS = 5
SAME_SIZE = 0.10      # a file within this share of another's size is "of its size"
NO_LOWER = 0.97       # a median at least this share of another's is "no lower"


def say(text):
    print(text, file=sys.stderr, flush=True)


def bench(path, threads):
    """llama-bench's medians of one copy: (prompt tokens/s, generation tokens/s), and the load seen
    as it started."""
    busy = wait_for_quiet()
    completed = subprocess.run(["llama-bench", "-m", str(path), "-p", "128", "-n", "32", "-r", str(REPETITIONS),
                                "-t", str(threads), "-o", "json"], check=True, capture_output=True, text=True)
    rates = {}
    for test in json.loads(completed.stdout):
        kind = "prompt" if test["n_prompt"] > 0 else "gen"
        rates[kind] = statistics.median(test["samples_ts"])
    return rates["prompt"], rates["gen"], busy


def on_frontier(rows):
    """The rows no other beats on KLD, prompt and generation speed at once."""
    def beats(a, b):
        return (a["kld"] <= b["kld"] and a["prompt"] >= b["prompt"] and a["gen"] >= b["gen"]
                and (a["kld"], a["prompt"], a["gen"]) != (b["kld"], b["prompt"], b["gen"]))
    return {row["quant"] for row in rows if not any(beats(other, row) for other in rows)}


def strictly_beats(matrix, standard):
    return (matrix["kld"] < standard["kld"] and matrix["prompt"] >= NO_LOWER * standard["prompt"]
            and matrix["gen"] >= NO_LOWER * standard["gen"])


def judge(rows):
    """For each matrix copy, the standard copies of its size and whether it beats each."""
    verdicts = []
    for matrix in (row for row in rows if row["imatrix"]):
        peers = [row for row in rows if not row["imatrix"] and row["bytes"] >= (1 - SAME_SIZE) * matrix["bytes"]]
        # Only the peers of its size class: the copies within SAME_SIZE of it, or, failing those,
        # the next larger one.
        near = [row for row in peers if row["bytes"] <= (1 + SAME_SIZE) * matrix["bytes"]]
        if not near and peers:
            near = [min(peers, key=lambda row: row["bytes"])]
        verdicts.append((matrix, near, [strictly_beats(matrix, peer) for peer in near]))
    return verdicts


def measure_model(label, model, threads):
    say(f"{label}: making and scoring {len(STANDARD) + len(MATRIX)} copies")
    report = quenrith.quality(str(model), list(STANDARD + MATRIX))
    rows, loads = [], []
    for entry in report["rows"]:
        say(f"{label}: timing {entry['quantization']}")
        prompt, gen, busy = bench(entry["file_path"], threads)
        loads.append(busy)
        rows.append({"quant": entry["quantization"], "imatrix": entry["imatrix"], "bytes": entry["file_bytes"],
                     "kld": entry["mean_kld"]["value"], "kld_error": entry["mean_kld"]["error"] or 0.0,
                     "prompt": prompt, "gen": gen})
    return report, rows, loads


def report_model(label, report, rows, loads):
    frontier = on_frontier(rows)
    print(f"\n## {label}: {report['model_path']}")
    print(f"{report['texts']}; {report['scored_tokens']} tokens scored")
    print()
    print("| copy | imatrix | size MB | mean KLD | prompt tok/s | gen tok/s | frontier |")
    print("|---|---|---|---|---|---|---|")
    for row in sorted(rows, key=lambda r: -r["bytes"]):
        print(f"| {row['quant']} | {'yes' if row['imatrix'] else 'no'} | {row['bytes'] / 1e6:.1f} | "
              f"{row['kld']:.4f} ± {row['kld_error']:.4f} | {row['prompt']:.0f} | {row['gen']:.1f} | "
              f"{'yes' if row['quant'] in frontier else ''} |")
    verdicts = judge(rows)
    print()
    winners = []
    for matrix, peers, beats in verdicts:
        against = ", ".join(f"{peer['quant']} ({'beaten' if won else 'not beaten'})" for peer, won in zip(peers, beats))
        print(f"- {matrix['quant']}: against {against or 'no standard copy of its size'}")
        if peers and all(beats):
            winners.append(matrix["quant"])
    unjudged = no_verdict(loads)
    if unjudged:
        print(unjudged)
        return None, label
    if winners:
        print(f"\ngoal met on {label}: {', '.join(winners)} beat every standard copy of their size")
        return None, None
    print(f"\ngoal missed on {label}: no matrix copy beats every standard copy of its size (figures above)")
    return label, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default="small,large", help="comma-separated: small, large")
    parser.add_argument("--keep-large", type=Path, metavar="PATH",
                        help="write the 1.2B model here once and reuse it, instead of a temporary copy")
    args = parser.parse_args()
    models = [m.strip() for m in args.models.split(",") if m.strip()]
    if not models or any(m not in ("small", "large") for m in models):
        parser.error("--models takes small, large")
    for tool in ("llama-quantize", "llama-perplexity", "llama-imatrix", "llama-bench"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH: run dev/setup.sh first")
    threads = len(os.sched_getaffinity(0))
    missed, unjudged = [], []
    with tempfile.TemporaryDirectory() as scratch:
        for label in models:
            if label == "small":
                model = REPO / "samples" / "small-llama.gguf"
            else:
                model = args.keep_large or Path(scratch) / "large.gguf"
                if not model.exists():
                    say(f"writing the 1.2B model to {model}")
                    subprocess.run([sys.executable, str(HERE / "make_bench_model.py"), str(model), "--kind", "large"],
                                   check=True, stdout=subprocess.DEVNULL)
            report, rows, loads = measure_model(label, model, threads)
            miss, busy = report_model(label, report, rows, loads)
            missed += [miss] if miss else []
            unjudged += [busy] if busy else []
    return print_verdicts(missed, unjudged)


if __name__ == "__main__":
    sys.exit(main())
