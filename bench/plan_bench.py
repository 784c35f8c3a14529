#!/usr/bin/env python3
"""How close plan's decoding and prompt predictions come to llama.cpp's own figures.

    python3 bench/plan_bench.py [--work DIR] [--repetitions N]

Needs the built package (`pip install .`), llama-bench and llama-quantize on PATH. Runs with a
home of its own, so the plan starts from nothing kept:

1. The kernel probe: the first plan times llama.cpp's kernels on this machine; its own time
   (the llama-bench runs) should stay under 10 s. A second plan must reuse it.
2. A generated llama model of about 300 million parameters of another shape than the probe's
   (bench/make_bench_model.py --kind check), at F16, Q8_0, Q4_0 and Q4_K_M: plan's predictions
   against llama-bench's (pp512 and tg128 on every core, the median of its repetitions after
   its warm-up). Decoding should lie in [0.8, 1.25] of llama-bench, prompt processing in
   [0.67, 1.5].
3. Llama 3.1 8B's figures (metadata only) at Q4_K_M on a named RTX 3080 should be predicted at
   84 to 140 tokens/s (llama-bench's published figure is about 112).

Prints the processor's name and flags and every figure; exits 1 when a figure falls outside its
range.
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

HERE = Path(__file__).resolve().parent
GENERATED = 128  # tokens llama-bench generates per repetition, and the context plan assumes
PROMPT = 512     # prompt tokens llama-bench processes, and the prompt plan predicts for
QUANTS = ("F16", "Q8_0", "Q4_0", "Q4_K_M")


def ensure(path, *command):
    if not path.exists():
        print(f"making {path.name} ...", file=sys.stderr)
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return path


def busy_cores(window=0.5):
    """Cores other work kept busy over `window` seconds, from /proc/stat."""
    def sample():
        with open("/proc/stat") as stat:
            fields = [int(x) for x in stat.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]
    total0, idle0 = sample()
    time.sleep(window)
    total1, idle1 = sample()
    return (1 - (idle1 - idle0) / max(total1 - total0, 1)) * (os.cpu_count() or 1)


def wait_for_quiet(limit_s=180.0):
    """Other work slows llama.cpp's threads far more than a streaming read (they wait for each
    other at every operation), so a run starts only once the machine is quiet, or after
    `limit_s`; the load seen is printed with the figure."""
    started = time.monotonic()
    while True:
        busy = busy_cores()
        if busy < 0.5 or time.monotonic() - started > limit_s:
            return busy


def llama_bench(model, threads, repetitions):
    """(prompt tokens/s, decoding tokens/s): the medians of llama-bench's samples."""
    done = subprocess.run(["llama-bench", "-m", str(model), "-t", str(threads), "-p", str(PROMPT), "-n",
                           str(GENERATED), "-r", str(repetitions), "-ngl", "0", "-o", "json"],
                          check=True, capture_output=True, text=True)
    rates = {}
    for test in json.loads(done.stdout):
        kind = "prompt" if test["n_prompt"] > 0 else "decode"
        rates[kind] = statistics.median(test.get("samples_ts") or [test["avg_ts"]])
    return rates["prompt"], rates["decode"]


def cpu_flags():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith(("flags", "Features")):
                return line.split(":", 1)[1].strip()
    return "unknown"


def row(report, quant):
    return next(r for r in report["rows"] if r["quantization"] == quant)


def check(label, value, low, high, failures):
    ok = low <= value <= high
    print(f"  {label}: {value:.3f} (range {low} to {high}) {'ok' if ok else 'OUTSIDE'}")
    if not ok:
        failures.append(label)


def main():
    parser = argparse.ArgumentParser(description="plan's predictions against llama-bench")
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "quenrith-plan-bench")
    parser.add_argument("--repetitions", type=int, default=3, help="llama-bench repetitions")
    args = parser.parse_args()
    for tool in ("llama-bench", "llama-quantize"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH")
    args.work.mkdir(parents=True, exist_ok=True)
    home = Path(tempfile.mkdtemp(prefix="home-", dir=args.work))
    os.environ["HOME"] = str(home)  # nothing kept: the probe runs
    import quenrith

    make = [sys.executable, str(HERE / "make_bench_model.py")]
    f16 = ensure(args.work / "check-f16.gguf", *make, str(args.work / "check-f16.gguf"), "--kind", "check")
    files = {"F16": f16}
    for q in QUANTS[1:]:
        files[q] = ensure(args.work / f"check-{q.lower()}.gguf", "llama-quantize", str(f16),
                          str(args.work / f"check-{q.lower()}.gguf"), q)
    threads = os.cpu_count() or 1
    failures = []

    print("1. The kernel probe")
    wait_for_quiet()
    started = time.monotonic()
    report = quenrith.plan(str(f16), gpu="cpu", context_length=GENERATED, prompt_tokens=PROMPT)
    wall = time.monotonic() - started
    machine, kernels = report["machine"], report["kernels"]
    print(f"  processor: {machine['cpu_brand']}, {machine['core_count']} cores at {machine['core_ghz']:.2f} GHz, "
          f"read bandwidth {machine['cpu_gb_per_s']:.2f} GB/s, one core {machine['single_core_gb_per_s']:.2f} GB/s")
    print(f"  flags: {cpu_flags()}")
    print(f"  kernels: {kernels['source']} ({kernels['instruction_set']})")
    for note in report["notes"]:
        print(f"  note: {note}")
    probe = kernels["probe"]
    if probe is None:
        print("  no probe ran")
        failures.append("kernel probe")
    else:
        print(f"  probe: {probe['weight_count'] / 1e6:.0f} million weights, {probe['llama_build'].splitlines()[0]}; "
              f"llama-bench runs {probe['seconds']:.1f} s, the whole first plan {wall:.1f} s (models made once)")
        for family in kernels["families"]:
            print(f"    {family['family']}: decoding {family['decode_cycles_per_weight']} cycles per weight, prompt "
                  f"{family['prompt_cycles_per_weight']} per weight and token ({family['source']})")
        check("probe seconds", probe["seconds"], 0.0, 10.0, failures)
        again = quenrith.plan(str(f16), gpu="cpu", context_length=GENERATED)
        reused = again["kernels"]["source"] == f"kernel probe, measured {probe['measured_at']}"
        print(f"  second plan: {again['kernels']['source']} {'ok' if reused else 'NOT REUSED'}")
        if not reused:
            failures.append("probe reuse")

    print(f"\n2. A {report['param_count'] / 1e6:.0f}-million-parameter model against llama-bench "
          f"(pp{PROMPT}, tg{GENERATED}, {threads} threads)")
    for quant in QUANTS:
        busy = wait_for_quiet()
        prompt, decode = llama_bench(files[quant], threads, args.repetitions)
        r = row(report, quant)
        print(f"  {quant}: decoding predicted {r['tokens_per_sec']:.1f}, llama-bench {decode:.1f} tokens/s; prompt "
              f"predicted {r['prompt_tokens_per_sec']:.1f}, llama-bench {prompt:.1f} tokens/s "
              f"({files[quant].stat().st_size / 1e6:.0f} MB file; {busy:.1f} cores busy with other work before)")
        check(f"{quant} decoding predicted/measured", r["tokens_per_sec"] / decode, 0.8, 1.25, failures)
        check(f"{quant} prompt predicted/measured", r["prompt_tokens_per_sec"] / prompt, 0.67, 1.5, failures)

    print("\n3. Llama 3.1 8B's figures at Q4_K_M on a named RTX 3080")
    figures = ensure(args.work / "llama-8b-figures.gguf", *make, str(args.work / "llama-8b-figures.gguf"), "--kind",
                     "llama-8b-metadata")
    for context in (GENERATED, None):
        gpu_report = quenrith.plan(str(figures), gpu="3080", context_length=context)
        q4km = row(gpu_report, "Q4_K_M")
        print(f"  context {gpu_report['context_length']}: {q4km['tokens_per_sec']:.1f} tokens/s predicted "
              f"(bound {q4km['bound_tokens_per_sec']:.1f}), {q4km['gpu_layers']} GPU layers, "
              f"{q4km['total_mib']:.0f} MiB")
        if context == GENERATED:
            check("RTX 3080 Q4_K_M tokens/s", q4km["tokens_per_sec"], 84, 140, failures)

    print("\nall figures in range" if not failures else f"\noutside the range: {', '.join(failures)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
