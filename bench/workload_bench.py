#!/usr/bin/env python3
"""How close measure's choice for a workload comes to an exhaustive llama-bench sweep, and in
how much of its time.

    python3 bench/workload_bench.py [--work DIR]

Needs the built package (`pip install .`), llama-bench and llama-quantize on PATH. On a generated
llama model of about 87 million parameters (bench/make_bench_model.py --kind workload) at F16,
Q8_0, Q4_K_M and Q4_0 (the copies made before anything is timed), for a prompt-heavy request
(1,024-token prompt, 16 generated) and a decoding-heavy one (32-token prompt, 256 generated):

- the sweep: llama-bench on every copy over 1 to all cores, flash attention on and off, and
  micro-batches of 128 and 512, 3 repetitions each, the default F16 cache; its best request time
  (the prompt at its rate, then the generated tokens at theirs) and its wall time;
- measure: `quenrith.measure(..., prompt_tokens=, gen_tokens=, max_kld="none")` with a home of
  its own whose copies are already made (and kept: no stored report answers another workload);
  its choice's request time as the sweep measured it (goal: within 10 % of the sweep's best) and
  its wall time (goal: at most half the sweep's). Flash attention as llama.cpp decides it
  ("auto", the default) turns it on on a processor, so such a choice is looked up as "on"; a
  choice with a Q8_0 cache, which the sweep does not cover, is timed alone the sweep's way.

Each run waits for a quiet machine. Prints every figure with the processor's name; exits 1 when
a goal is missed, and 2 when the machine stayed busy through a wait: figures taken beside other
work judge nothing, so such a workload gets no verdict, only the load it ran beside.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from quiet_machine import no_verdict, print_verdicts, wait_for_quiet

HERE = Path(__file__).resolve().parent
QUANTS = ["F16", "Q8_0", "Q4_K_M", "Q4_0"]
WORKLOADS = {"prompt-heavy": (1024, 16), "decoding-heavy": (32, 256)}


def request_seconds(tests, prompt, gen):
    """{(threads, flash on, ubatch, cache type): request seconds} of one llama-bench call's tests."""
    rates = {}
    for test in tests:
        key = (test["n_threads"], test["flash_attn"] == 1, test["n_ubatch"], test["type_k"])
        rate = statistics.median(test.get("samples_ts") or [test["avg_ts"]])
        rates.setdefault(key, {})["prompt" if test["n_prompt"] else "gen"] = rate
    return {key: prompt / r["prompt"] + gen / r["gen"] for key, r in rates.items()}


def time_alone(path, prompt, gen, threads, flash, ubatch, cache):
    """One configuration the sweep does not cover (a Q8_0 cache), timed as the sweep times."""
    done = subprocess.run(["llama-bench", "-m", str(path), "-p", str(prompt), "-n", str(gen), "-t", str(threads),
                           "-fa", "on" if flash else "off", "-ub", str(ubatch), "-ctk", cache, "-ctv", cache,
                           "-r", "3", "-o", "json"], check=True, capture_output=True, text=True)
    return next(iter(request_seconds(json.loads(done.stdout), prompt, gen).values()))


def sweep(copies, prompt, gen, threads):
    """{(quant, threads, flash, ubatch): request seconds} over every combination, and the wall time."""
    results = {}
    started = time.monotonic()
    for quant, path in copies.items():
        done = subprocess.run(["llama-bench", "-m", str(path), "-p", str(prompt), "-n", str(gen),
                               "-t", ",".join(map(str, threads)), "-fa", "on,off", "-ub", "128,512", "-r", "3",
                               "-o", "json"], check=True, capture_output=True, text=True)
        for key, seconds in request_seconds(json.loads(done.stdout), prompt, gen).items():
            results[(quant, *key)] = seconds
    return results, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description="measure's workload choice against an exhaustive llama-bench sweep")
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "quenrith-workload-bench")
    args = parser.parse_args()
    for tool in ("llama-bench", "llama-quantize"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH")
    args.work.mkdir(parents=True, exist_ok=True)
    os.environ["HOME"] = tempfile.mkdtemp(prefix="home-", dir=args.work)
    import quenrith

    source = args.work / "workload-f16.gguf"
    if not source.exists():
        subprocess.run([sys.executable, str(HERE / "make_bench_model.py"), str(source), "--kind", "workload"],
                       check=True, stdout=subprocess.DEVNULL)
    copies = {"F16": source}
    for quant in QUANTS[1:]:
        copies[quant] = args.work / f"workload-{quant.lower()}.gguf"
        if not copies[quant].exists():
            subprocess.run(["llama-quantize", str(source), str(copies[quant]), quant], check=True,
                           capture_output=True)
    cores = os.cpu_count() or 1
    threads = sorted({1, cores} | {t for t in (2, 4, 8) if t <= cores})
    brand = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 "unknown")
    print(f"processor: {brand}, {cores} cores")
    # measure's own copies, made once so that neither side pays for quantising.
    quenrith.measure(str(source), budget_s=30, max_kld="none", prompt_tokens=8, gen_tokens=4)

    failures, unjudged = [], []
    for name, (prompt, gen) in WORKLOADS.items():
        busy = [wait_for_quiet()]
        swept, sweep_s = sweep(copies, prompt, gen, threads)
        best_key = min(swept, key=swept.get)
        busy.append(wait_for_quiet())
        started = time.monotonic()
        report = quenrith.measure(str(source), budget_s=600, max_kld="none", prompt_tokens=prompt, gen_tokens=gen)
        measure_s = time.monotonic() - started
        row = json.loads(report.to_json())["rows"][0]
        key = (row["quantization"], row["threads"], row.get("flash_attention") is not False, row.get("micro_batch", 512),
               row.get("kv_cache_type", "f16"))
        chosen = swept.get(key)
        how = "the sweep timed its request at"
        if chosen is None and key[0] in copies:
            busy.append(wait_for_quiet())
            chosen = time_alone(copies[key[0]], prompt, gen, *key[1:])
            how = "outside the sweep, its request was timed alone at"
        print(f"\n{name}: {prompt}-token prompt, {gen} generated")
        print(f"  sweep: {len(swept)} configurations in {sweep_s:.1f} s; best {best_key} at {swept[best_key]:.3f} s "
              "a request")
        print(f"  measure: {key} in {measure_s:.1f} s; {how} {chosen:.3f} s" if chosen
              else f"  measure: {key} in {measure_s:.1f} s, a configuration that could not be timed")
        ratio = chosen / swept[best_key] if chosen else float("inf")
        ok_choice = ratio <= 1.10
        ok_time = measure_s <= 0.5 * sweep_s
        if unjudged := no_verdict(busy):
            print(f"  choice / best: {ratio:.3f}, measure / sweep time: {measure_s / sweep_s:.2f}: {unjudged}")
            unjudged.append(name)
            continue
        print(f"  choice / best: {ratio:.3f} (goal at most 1.10) {'ok' if ok_choice else 'MISSED'}")
        print(f"  measure / sweep time: {measure_s / sweep_s:.2f} (goal at most 0.5) {'ok' if ok_time else 'MISSED'}")
        if not ok_choice:
            failures.append(f"{name} choice")
        if not ok_time:
            failures.append(f"{name} time")
    return print_verdicts(failures, unjudged)


if __name__ == "__main__":
    sys.exit(main())
