#!/usr/bin/env python3
"""What drafting (speculative decoding) buys a generation-heavy request, and whether measure's
choice takes it exactly where it pays.

    python3 bench/drafting_bench.py [--work DIR] [--repetitions N] [--wait SECONDS]

Needs the built package (`pip install .`), llama-bench, llama-quantize and llama-server on PATH,
and the gguf package. On the small sample (samples/small-llama.gguf, about 100 million F16
parameters of random weights) and a draft model generated beside it with the same vocabulary
(2 blocks of the same width, from the same seed: the sample's own first blocks), for a request of
32 prompt tokens and 256 generated, on two texts: a source file asked to be repeated with small
edits (text that repeats its context) and plain prose (the package's quality text):

- measure: `quenrith.measure(..., prompt_tokens=32, gen_tokens=256, text=, draft=)` with a home
  of its own; its drafting rows through llama-server (no drafting, n-gram drafting, the draft
  model): request time with spread, generation rate, acceptance, whether the tokens are the
  model's greedy ones, and what it chose;
- a check of its choice, timed here apart from it: the chosen copy through llama-server, a fresh
  server for each request (n-gram drafting learns from what a server saw), without drafting and
  with each kind, `--repetitions` requests each (default 5). Goal: where measure took drafting,
  the check finds it faster by more than the spread (its slowest request faster than the
  baseline's fastest); where it did not, the check finds no kind faster by more than the spread.

Each timing waits for a quiet machine. Prints every figure with the processor's name; exits 1
when a goal is missed, and 2 when the machine stayed busy through a wait: figures taken beside
other work judge nothing, so such a text gets no verdict, only the load it ran beside.
"""

import argparse
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import replace
from pathlib import Path

from quiet_machine import no_verdict, print_verdicts, wait_for_quiet

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
PROMPT_TOKENS, GEN_TOKENS = 32, 256
EDIT_REQUEST = ("Repeat the following Python file exactly, but rename busy_cores to cores_in_use and "
                "QUIET_BUSY_CORES to QUIET_LIMIT:\n\n")


def write_models(work):
    """The small sample and its two-block sibling of the same vocabulary."""
    sys.path.insert(0, str(REPO / "samples"))
    import make_sample_model
    small = REPO / "samples" / "small-llama.gguf"
    if not small.exists():
        small = work / "small-llama.gguf"
        if not small.exists():
            make_sample_model.write(small, "small")
    draft = work / "small-llama-draft.gguf"
    if not draft.exists():
        shape = replace(make_sample_model.SHAPES["small"], name="small-llama-draft", blocks=2)
        make_sample_model.write_shape(draft, shape)
    return small, draft


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_request(args, prompt):
    """One greedy request on a fresh llama-server (127.0.0.1 only): its total ms, tokens and drafts."""
    port = free_port()
    server = subprocess.Popen([*args, "--host", "127.0.0.1", "--port", str(port)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"

    def post(path, body):
        request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=300) as answer:
            return json.load(answer)
    try:
        deadline = time.monotonic() + 60
        while True:
            if server.poll() is not None:
                raise RuntimeError(f"llama-server exited ({server.returncode}): {shlex.join(args)}")
            try:
                with urllib.request.urlopen(base + "/health", timeout=2) as ready:
                    if ready.status == 200:
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("llama-server was not ready within a minute")
            time.sleep(0.1)
        tokens = post("/tokenize", {"content": prompt, "add_special": False})["tokens"]
        tokens = (tokens * (PROMPT_TOKENS // max(len(tokens), 1) + 1))[:PROMPT_TOKENS]
        greedy = {"prompt": tokens, "temperature": 0, "top_k": 1, "seed": 42, "cache_prompt": False,
                  "ignore_eos": True, "return_tokens": True}
        post("/completion", {**greedy, "n_predict": 1})
        reply = post("/completion", {**greedy, "n_predict": GEN_TOKENS})
        t = reply["timings"]
        return t["prompt_ms"] + t["predicted_ms"], reply["tokens"], t.get("draft_n", 0), t.get("draft_n_accepted", 0)
    finally:
        server.kill()
        server.wait()


def check_timing(args, prompt, repetitions, busy, wait_s):
    totals, drafted, accepted = [], 0, 0
    for _ in range(repetitions):
        busy.append(wait_for_quiet(wait_s))
        total, _, d, a = one_request(args, prompt)
        totals.append(total)
        drafted, accepted = drafted + d, accepted + a
    return {"median": statistics.median(totals), "fastest": min(totals), "slowest": max(totals),
            "acceptance": accepted / drafted if drafted else None}


def row_text(name, ms, fastest, slowest, rate, acceptance, extra=""):
    spread = (slowest - fastest) / ms * 100 if ms else 0
    accept = f"{acceptance * 100:5.1f}%" if acceptance is not None else "     -"
    rate_text = f"{rate:8.1f}" if rate is not None else "       -"
    return f"  {name:<34} {ms:9.1f} ms  \u00b1{spread:4.1f}%  {rate_text} tok/s  accepted {accept}  {extra}"


def main():
    parser = argparse.ArgumentParser(description="what drafting buys, and whether measure takes it where it pays")
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "quenrith-drafting-bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--wait", type=float, default=180.0, help="the longest wait for a quiet machine, seconds")
    options = parser.parse_args()
    import shutil
    for tool in ("llama-bench", "llama-quantize", "llama-server"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH")
    options.work.mkdir(parents=True, exist_ok=True)
    os.environ["HOME"] = tempfile.mkdtemp(prefix="home-", dir=options.work)
    import quenrith

    small, draft = write_models(options.work)
    texts = {
        "source file, repeated with edits": options.work / "edit-request.txt",
        "plain prose": Path(quenrith.__file__).with_name("quality_text.txt"),
    }
    texts["source file, repeated with edits"].write_text(EDIT_REQUEST + (HERE / "quiet_machine.py").read_text())
    brand = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 "unknown")
    print(f"processor: {brand}, {os.cpu_count()} cores; request: {PROMPT_TOKENS} prompt tokens, {GEN_TOKENS} "
          f"generated; draft model {draft.name} (same vocabulary)")

    missed, unjudged = [], []
    for name, text in texts.items():
        busy = [wait_for_quiet(options.wait)]
        report = quenrith.measure(str(small), max_kld="none", prompt_tokens=PROMPT_TOKENS, gen_tokens=GEN_TOKENS,
                                  text=str(text), draft=str(draft))
        record = json.loads(report.to_json())
        drafting = record["drafting"]
        print(f"\n{name}: measure's winner {record['rows'][0]['quantization']} on "
              f"{record['rows'][0]['threads']} threads")
        if drafting is None:
            print("  no drafting rows: " + "; ".join(n for n in report.notes if "llama-server" in n or "drafting" in n))
            missed.append(f"{name}: drafting rows")
            continue
        print("  measure (llama-server):")
        for row in drafting["rows"]:
            agreement = ("same tokens" if row["first_difference"] is None else
                         f"differs at token {row['first_difference']} (lead {row['margin_at_difference']})"
                         if row["margin_at_difference"] is not None else f"differs at token {row['first_difference']}")
            kind = f"{row['drafting']} ({row['draft_max']} ahead)" if row["drafting"] != "none" else "none"
            print(row_text(f"{row['config']['quantization']}, {kind}",
                           row["total_ms"], row["fastest_total_ms"], row["slowest_total_ms"],
                           row["gen_tokens_per_sec"], row["acceptance_rate"],
                           f"{agreement}{'' if row['agrees_with_baseline'] else ', NOT greedy'}"))
        print(f"  choice: {drafting['chosen']} on {record['rows'][0]['quantization']}; {drafting['verdict']}")

        # The check, timed apart: the same copy and settings, each kind, fresh servers.
        line = shlex.split(record["commands"]["llama_server"])
        base_args = line[:line.index("--spec-type")] if "--spec-type" in line else line
        base_args = base_args[:base_args.index("-c")] + ["-c", str(PROMPT_TOKENS + GEN_TOKENS + 256), "-np", "1",
                                                         "--cache-ram", "0", "--no-webui"] + \
            base_args[base_args.index("-c") + 2:]
        kinds = {"none": [], "ngram": ["--spec-type", "ngram-mod", "--spec-ngram-mod-n-max", "64",
                                       "--spec-ngram-mod-n-min", "48"],
                 "draft-model": ["--spec-type", "draft-simple", "--model-draft", str(draft), "--spec-draft-n-max", "8"]}
        prompt = text.read_text()[:8192]
        checked = {kind: check_timing(base_args + flags, prompt, options.repetitions, busy, options.wait)
                   for kind, flags in kinds.items()}
        print(f"  check ({options.repetitions} fresh servers each):")
        for kind, figures in checked.items():
            print(row_text(kind, figures["median"], figures["fastest"], figures["slowest"], None,
                           figures["acceptance"]))
        paying = [kind for kind in ("ngram", "draft-model")
                  if checked[kind]["slowest"] < checked["none"]["fastest"]]
        if verdict := no_verdict(busy):
            print(f"  {verdict}")
            unjudged.append(name)
            continue
        chose = drafting["chosen"]
        if chose != "none" and chose not in paying:
            print(f"  MISSED: measure took {chose}, which the check does not find faster by more than the spread")
            missed.append(f"{name}: took {chose}")
        elif chose == "none" and paying:
            print(f"  MISSED: measure took no drafting, but the check finds {', '.join(paying)} faster by more "
                  f"than the spread")
            missed.append(f"{name}: left out {', '.join(paying)}")
        else:
            print("  met: the choice agrees with the check")
    return print_verdicts(missed, unjudged)


if __name__ == "__main__":
    sys.exit(main())
