#!/usr/bin/env python3
"""How close plan's figures come to llama.cpp's own, before any measure run, on this processor.

    python3 bench/plan_bench.py [--work DIR] [--repetitions N]

Needs the built package (`pip install .`), llama-bench, llama-quantize and llama-completion on
PATH. Runs with a home of its own, so nothing measured before (no calibration, no kept probe)
takes part:

1. The kernel probe: the first plan times llama.cpp's kernels on this machine (goal: under 10 s
   on two cores); a second plan reuses them.
2. Two generated models (bench/make_bench_model.py): a llama of about 300 million parameters and
   a model with sliding-window layers whose large vocabulary is most of its file. For each, at
   F16, Q8_0, Q4_K_M and Q4_0 (the copies written by llama-quantize):
   - decoding tokens/s predicted against llama-bench's (tg64, every core): within 0.8 to 1.25;
   - prompt tokens/s predicted against llama-bench's (pp512): within 0.67 to 1.5;
   - the weights predicted against the tensors of the copy llama-quantize wrote: within 5 %;
   and the KV cache at contexts 4096 and 32768 against what llama-completion reports it
   allocates: within 15 %.
3. Published llama-bench runs on GPUs other than the one the GPU efficiency was derived from
   (RTX 3080, Llama 3.1 8B Q4_K_M, 112 tokens/s): Llama 2 7B on an RTX 3090 at F16 (48.5
   tokens/s) and Q4_0 (121.8), from llama.cpp pull request 4766's tables. Within 0.67 to 1.5.

Every llama.cpp run waits for a quiet machine. Prints the processor's name and flags with every
figure; exits 1 when a figure falls outside its range.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gguf

from quiet_machine import no_verdict, print_verdicts, wait_for_quiet

HERE = Path(__file__).resolve().parent
QUANTS = ["F16", "Q8_0", "Q4_K_M", "Q4_0"]
PROMPT = 512       # tokens llama-bench's prompt test processes, and the plan's prompt length
GENERATED = 64     # tokens llama-bench's generation test decodes
KV_CONTEXTS = (4096, 32768)
KV_CACHE_LINE = re.compile(r"llama_kv_cache: size =\s*([\d.]+) MiB \(\s*(\d+) cells,\s*(\d+) layers")
# (GPU, quantisation, published tokens/s): llama.cpp pull request 4766, master column.
PUBLISHED_GPU_RUNS = [("3090", "F16", 48.52), ("3090", "Q4_0", 121.82)]


def ensure(path, *command):
    """`path`, made by `command` (where "{out}" stands for the file it writes) unless it exists;
    written under another name first, so that an interrupted run leaves no half-made file."""
    if not path.exists():
        print(f"making {path.name} ...", file=sys.stderr)
        partial = path.with_name(path.name + ".partial")
        subprocess.run([str(partial) if part == "{out}" else part for part in command], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        partial.rename(path)
    return path


def llama_bench(model, threads, repetitions):
    """(prompt tokens/s, decoding tokens/s): medians of llama-bench's samples."""
    done = subprocess.run(["llama-bench", "-m", str(model), "-t", str(threads), "-p", str(PROMPT), "-n",
                           str(GENERATED), "-r", str(repetitions), "-o", "json"],
                          check=True, capture_output=True, text=True)
    rates = {}
    for test in json.loads(done.stdout):
        kind = "prompt" if test["n_prompt"] > 0 else "decode"
        rates[kind] = statistics.median(test.get("samples_ts") or [test["avg_ts"]])
    return rates["prompt"], rates["decode"]


def allocated_kv_mib(model, context):
    """The MiB of every KV cache llama-completion allocates for `model` at `context`."""
    done = subprocess.run(["llama-completion", "-m", str(model), "-p", "the", "-n", "1", "-no-cnv", "-t", "1",
                           "--ctx-size", str(context), "--verbose"], capture_output=True, text=True, errors="replace")
    # (The memory fit check creates the context once before the real one: each line twice.)
    caches = {(int(cells), int(layers)): float(mib) for mib, cells, layers in KV_CACHE_LINE.findall(done.stderr)}
    if not caches:
        sys.exit(f"llama-completion reported no KV cache for {model.name}:\n{done.stderr[-2000:]}")
    return sum(caches.values())


def tensor_bytes(path):
    return sum(int(t.n_bytes) for t in gguf.GGUFReader(str(path)).tensors)


def cpu_flags():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith(("flags", "Features")):
                return line.split(":", 1)[1].strip()
    return "unknown"


def rows(report):
    return {r["quantization"]: r for r in report["rows"]}


# The checks whose timing started beside other work: shown, not judged.
UNJUDGED = []


def check(label, value, low, high, failures, busy=0.0):
    if unjudged := no_verdict([busy]):
        print(f"    {label}: {value:.3f} (range {low} to {high}): {unjudged}")
        UNJUDGED.append(label)
        return
    ok = low <= value <= high
    print(f"    {label}: {value:.3f} (range {low} to {high}) {'ok' if ok else 'OUTSIDE'}")
    if not ok:
        failures.append(label)


def probe_section(quenrith, model, failures):
    print("1. The kernel probe")
    busy = wait_for_quiet()
    started = time.monotonic()
    report = quenrith.plan(str(model), gpu="cpu", context_length=GENERATED)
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
        return
    print(f"  {probe['llama_build']}; the probe {probe['seconds']:.1f} s, the whole first plan {wall:.1f} s "
          "(bandwidth and clock included)")
    for family in probe["families"]:
        print(f"    {family['family']}: {family['weight_count'] / 1e6:.0f} million weights, decoding "
              f"{family['decode_tokens_per_sec']:.1f} tokens/s, prompts {family['prompt_tokens_per_sec']:.1f}")
    for family in kernels["families"]:
        print(f"    {family['family']}: {family['decode_cycles_per_weight']} cycles per weight decoding, "
              f"{family['prompt_cycles_per_weight']} per weight and token in prompts ({family['source']})")
    check("probe seconds", probe["seconds"], 0.0, 10.0, failures, busy)
    again = quenrith.plan(str(model), gpu="cpu", context_length=GENERATED)
    reused = again["kernels"]["source"] == f"kernel probe, measured {probe['measured_at']}"
    print(f"  second plan: {again['kernels']['source']} {'ok' if reused else 'NOT REUSED'}")
    if not reused:
        failures.append("probe reuse")


def model_section(quenrith, name, source, work, repetitions, failures):
    copies = {"F16": source}
    for q in QUANTS[1:]:
        copies[q] = ensure(work / f"{source.stem}-{q.lower()}.gguf", "llama-quantize", str(source), "{out}", q)
    # Decoding at a context of the generated tokens, as llama-bench's tg test reads its cache.
    report = quenrith.plan(str(source), gpu="cpu", context_length=GENERATED, prompt_tokens=PROMPT)
    threads = report["machine"]["core_count"]
    print(f"\n2. {name}: {report['param_count'] / 1e6:.0f} million parameters "
          f"(pp{PROMPT}, tg{GENERATED}, {threads} threads)")
    predicted = rows(report)
    for quant in QUANTS:
        busy = wait_for_quiet()
        prompt, decode = llama_bench(copies[quant], threads, repetitions)
        r = predicted[quant]
        written = tensor_bytes(copies[quant])
        print(f"  {quant}: decoding {r['tokens_per_sec']:.1f} predicted, {decode:.1f} llama-bench; prompts "
              f"{r['prompt_tokens_per_sec']:.1f} predicted, {prompt:.1f} llama-bench; weights "
              f"{r['weights_mib']:.1f} MiB predicted ({r['weights_source']}), {written / 2**20:.1f} written "
              f"({busy:.1f} cores busy before)")
        check(f"{name} {quant} decoding predicted/measured", r["tokens_per_sec"] / decode, 0.8, 1.25, failures, busy)
        check(f"{name} {quant} prompt predicted/measured", r["prompt_tokens_per_sec"] / prompt, 0.67, 1.5, failures,
              busy)
        check(f"{name} {quant} weights predicted/written", r["weights_mib"] * 2**20 / written, 0.95, 1.05, failures)
    for context in KV_CONTEXTS:
        planned = rows(quenrith.plan(str(source), gpu="cpu", context_length=context))["F16"]["kv_cache_mib"]
        allocated = allocated_kv_mib(source, context)
        print(f"  KV cache at {context}: {planned:.1f} MiB predicted, {allocated:.1f} allocated by llama.cpp")
        check(f"{name} KV cache at {context} predicted/allocated", planned / allocated, 0.85, 1.15, failures)


def gpu_section(quenrith, figures, failures):
    print("\n3. Published llama-bench runs on another GPU (Llama 2 7B, tg128)")
    for gpu, quant, published in PUBLISHED_GPU_RUNS:
        r = rows(quenrith.plan(str(figures), gpu=gpu, context_length=128))[quant]
        print(f"  RTX {gpu} {quant}: {r['tokens_per_sec']:.1f} tokens/s predicted, {published} published")
        check(f"RTX {gpu} {quant} predicted/published", r["tokens_per_sec"] / published, 0.67, 1.5, failures)


def main():
    parser = argparse.ArgumentParser(description="plan's predictions against llama.cpp's own figures")
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "quenrith-plan-bench")
    parser.add_argument("--repetitions", type=int, default=3, help="llama-bench repetitions")
    args = parser.parse_args()
    for tool in ("llama-bench", "llama-quantize", "llama-completion"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH")
    args.work.mkdir(parents=True, exist_ok=True)
    os.environ["HOME"] = tempfile.mkdtemp(prefix="home-", dir=args.work)  # nothing kept: the probe runs
    import quenrith

    make = [sys.executable, str(HERE / "make_bench_model.py")]
    models = {kind: ensure(args.work / f"{kind}-f16.gguf", *make, "{out}", "--kind", kind)
              for kind in ("llama", "sliding-window")}
    figures = ensure(args.work / "llama-7b-figures.gguf", *make, "{out}", "--kind", "llama-7b-metadata")
    failures = []
    probe_section(quenrith, models["llama"], failures)
    for kind, source in models.items():
        model_section(quenrith, kind, source, args.work, args.repetitions, failures)
    gpu_section(quenrith, figures, failures)
    return print_verdicts(failures, UNJUDGED, "outside the range", "no verdict, timed beside other work",
                          "all figures in range")


if __name__ == "__main__":
    sys.exit(main())
