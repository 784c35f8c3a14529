"""Fidelity of measure(): its choice against an exhaustive serial sweep with llama-bench.

On the generated ~100M-parameter sample (samples/small-llama.gguf, written by dev/setup.sh) and
the real llama.cpp tools: llama-bench measures generation speed (tg, -r 3) for threads 1, 2 and
4 on the F16 source and its Q8_0, Q4_K_M and Q4_0 copies, one run at a time; then measure()
runs with its default budget. Prints both tables and the ratio of the tokens/s of measure()'s
choice, as llama-bench measures it, to the sweep's best (target >= 0.90). Every timing waits for a
quiet machine; one that started beside other work gives no verdict (exit status 2).

    python3 bench/measure_bench.py [MODEL]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import quenrith
from quiet_machine import no_verdict, wait_for_quiet

REPO = Path(__file__).resolve().parents[1]
THREADS = (1, 2, 4)
QUANTS = ("F16", "Q8_0", "Q4_K_M", "Q4_0")
TARGET = 0.90


def quantise(source, quant, directory):
    if quant == "F16":
        return source
    out = Path(directory) / f"{quant.lower()}.gguf"
    subprocess.run(["llama-quantize", "--allow-requantize", str(source), str(out), quant.lower()],
                   check=True, capture_output=True)
    return out


def llama_bench(model, threads):
    done = subprocess.run(["llama-bench", "-m", str(model), "-t", str(threads), "-r", "3", "-p", "0", "-n", "128",
                           "-o", "json"], check=True, capture_output=True, text=True)
    tests = json.loads(done.stdout)
    return next(t["avg_ts"] for t in tests if t.get("n_gen", 0) > 0)


def main():
    model = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "samples" / "small-llama.gguf"
    for tool in ("llama-bench", "llama-quantize", "llama-completion"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH: run dev/setup.sh first")
    with tempfile.TemporaryDirectory() as scratch:
        os.environ["HOME"] = scratch  # a cache of its own: measure() must really run
        files = {q: quantise(model, q, scratch) for q in QUANTS}
        sweep, busy = {}, []
        started = time.monotonic()
        for q in QUANTS:
            for t in THREADS:
                busy.append(wait_for_quiet())
                sweep[(q, t)] = llama_bench(files[q], t)
        sweep_s = time.monotonic() - started
        print(f"llama-bench sweep of {model.name} (tg128, -r 3, one at a time): {sweep_s:.0f} s")
        print(f"  {'quant':<8}" + "".join(f"{f'{t} threads':>12}" for t in THREADS))
        for q in QUANTS:
            print(f"  {q:<8}" + "".join(f"{sweep[(q, t)]:>12.1f}" for t in THREADS))
        best_key = max(sweep, key=sweep.get)

        busy.append(wait_for_quiet())
        started = time.monotonic()
        report = quenrith.measure(str(model), output_path=str(Path(scratch) / "chosen.gguf"))
        measure_s = time.monotonic() - started
        print(f"\nmeasure() with its default budget: {measure_s:.0f} s (budget 120 s)")
        print(f"  {'quant':<8}{'threads':>8}{'tokens/s':>10}{'spread':>8}{'runs':>6}")
        for row in report.rows:
            print(f"  {row['quantization']:<8}{row['threads']:>8}{row['tokens_per_sec']:>10.1f}"
                  f"{100 * row['relative_spread']:>7.0f}%{row['runs']:>6}{'  cut early' if row['cut_early'] else ''}")
        best = report.best
        chosen = (best.quantization, best.threads)
        chosen_rate = sweep.get(chosen)
        if chosen_rate is None:
            busy.append(wait_for_quiet())
            chosen_rate = llama_bench(files[best.quantization], best.threads)
        ratio = chosen_rate / sweep[best_key]
        print(f"\nsweep's best: {best_key[0]} at {best_key[1]} threads, {sweep[best_key]:.1f} tokens/s")
        print(f"measure's choice: {chosen[0]} at {chosen[1]} threads, {chosen_rate:.1f} tokens/s by llama-bench")
        if unjudged := no_verdict(busy):
            print(f"ratio {ratio:.3f}: {unjudged}")
            return 2
        print(f"ratio {ratio:.3f} (target >= {TARGET:.2f}) {'OK' if ratio >= TARGET else 'BELOW TARGET'}")
        return 0 if ratio >= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
