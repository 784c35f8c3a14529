#!/usr/bin/env python3
"""How close plan's decoding predictions come to llama.cpp's own figures.

    python3 bench/plan_bench.py [--work DIR] [--budget SECONDS]

Needs the built package (`pip install .`), llama-bench and llama-quantize on PATH. Runs with a
home of its own, so the predictions start from the published default efficiencies:

1. A generated llama model of about 490 million parameters (bench/make_bench_model.py), too
   large for the processor caches, at Q8_0 and Q4_0: plan's prediction against llama-bench's
   decoding rate (tg 128 at all cores, repetitions one at a time after llama-bench's warm-up,
   the median of its samples). Each ratio should lie in [0.65, 1.5].
2. One `measure` run on the Q8_0 model calibrates llama.cpp on this machine; the calibrated
   prediction for the other quantisation should lie in [0.8, 1.25] of llama-bench's figure.
3. Llama 3.1 8B's figures (metadata only) at Q4_K_M on a named RTX 3080 should be predicted
   at 84 to 140 tokens/s (llama-bench's published figure is about 112).

Prints every figure; exits 1 when a figure falls outside its range.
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


def llama_bench_tg(model, threads, repetitions):
    done = subprocess.run(["llama-bench", "-m", str(model), "-t", str(threads), "-p", "0", "-n", str(GENERATED),
                           "-r", str(repetitions), "-o", "json"], check=True, capture_output=True, text=True)
    [result] = json.loads(done.stdout)
    samples = result.get("samples_ts") or [result["avg_ts"]]
    return statistics.median(samples)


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
    parser.add_argument("--budget", type=float, default=300.0, help="the measure run's budget in seconds")
    parser.add_argument("--repetitions", type=int, default=5, help="llama-bench repetitions")
    args = parser.parse_args()
    for tool in ("llama-bench", "llama-quantize"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH")
    args.work.mkdir(parents=True, exist_ok=True)
    home = Path(tempfile.mkdtemp(prefix="home-", dir=args.work))
    os.environ["HOME"] = str(home)  # no kept bandwidth or calibration: the defaults are judged
    import quenrith

    make = [sys.executable, str(HERE / "make_bench_model.py")]
    f16 = ensure(args.work / "stream-f16.gguf", *make, str(args.work / "stream-f16.gguf"))
    files = {q: ensure(args.work / f"stream-{q.lower()}.gguf", "llama-quantize", str(f16),
                       str(args.work / f"stream-{q.lower()}.gguf"), q) for q in ("Q8_0", "Q4_0")}
    threads = os.cpu_count() or 1
    failures = []

    wait_for_quiet()
    report = quenrith.plan(str(f16), gpu="cpu", context_length=GENERATED)
    machine = report["machine"]
    print(f"Machine: {machine['cpu_brand']}, {machine['core_count']} cores at {machine['core_ghz']:.2f} GHz, read "
          f"bandwidth {machine['cpu_gb_per_s']:.2f} GB/s, one core {machine['single_core_gb_per_s']:.2f} GB/s "
          f"({machine['cpu_bandwidth_source']})")
    print(f"Processor model: {report['efficiency']['cpu_model']}")
    print(f"Model: {report['param_count'] / 1e6:.0f} million parameters, {report['block_count']} blocks, "
          f"context {report['context_length']}")

    measured = {}
    print(f"\n1. Default efficiency ({report['efficiency']['cpu']:.2f}) against llama-bench tg{GENERATED}, "
          f"{threads} threads")
    for quant, path in files.items():
        busy = wait_for_quiet()
        measured[quant] = llama_bench_tg(path, threads, args.repetitions)
        predicted = row(report, quant)["tokens_per_sec"]
        print(f"  {quant}: predicted {predicted:.1f} tokens/s, llama-bench {measured[quant]:.1f} tokens/s "
              f"({path.stat().st_size / 1e6:.0f} MB file; {busy:.1f} cores busy with other work before the run)")
        check(f"{quant} measured/predicted", measured[quant] / predicted, 0.65, 1.5, failures)

    print(f"\n2. After one measure run on the Q8_0 model (budget {args.budget:.0f} s)")
    busy = wait_for_quiet()
    print(f"  ({busy:.1f} cores busy with other work before the run)")
    with contextlib_redirect_stdout_to_stderr():
        measurement = quenrith.measure(str(files["Q8_0"]), budget_s=args.budget, repetitions=3, use_cache=False,
                                       output_path=str(args.work / "measured-optimized.gguf"))
    [kept] = (home / ".brimlow" / "cache").glob("bandwidth-*.json")
    calibration = next(c for c in json.loads(kept.read_text())["calibrations"] if c["runtime"] == "LlamaCpp")
    print(f"  calibrated from {calibration['quantization']}: measured {calibration['measured_tokens_per_sec']:.1f}, "
          f"predicted {calibration['predicted_tokens_per_sec']:.1f} tokens/s; efficiency "
          f"{calibration['efficiency']:.2f} (best measured: {measurement.best.quantization} at "
          f"{measurement.best.tokens_per_sec:.1f} tokens/s)")
    other = "Q4_0" if calibration["quantization"] != "Q4_0" else "Q8_0"
    calibrated = quenrith.plan(str(f16), gpu="cpu", context_length=GENERATED)
    predicted = row(calibrated, other)["tokens_per_sec"]
    print(f"  {other}: calibrated prediction {predicted:.1f} tokens/s, llama-bench {measured[other]:.1f} tokens/s")
    check(f"{other} measured/calibrated prediction", measured[other] / predicted, 0.8, 1.25, failures)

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


class contextlib_redirect_stdout_to_stderr:
    """Child programs' standard output (llama-quantize's chatter) goes to standard error."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        os.dup2(2, 1)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


if __name__ == "__main__":
    sys.exit(main())
