#!/usr/bin/env python3
"""A model split across two machines through llama.cpp's RPC backend: plan's predictions against
llama-bench --rpc, the predicted-best placement against llama.cpp's default, and what the RPC
path adds per token against the same model on this machine alone.

    python3 bench/rpc_bench.py [--work DIR] [--repetitions N] [--threads N] [--wait SECONDS]

Needs the built package (`pip install .`), llama-bench, llama-quantize and rpc-server (set-up
builds llama.cpp with its RPC backend) on PATH, and the gguf package. On this machine, two
rpc-servers on 127.0.0.1, each with half the cores (`--threads`, default: half of them) and given
part of the memory (plan's `rpc_memory`, as two small machines would be), and a generated model
(bench/make_bench_model.py --kind llama, about 300 million parameters, as a Q8_0 copy of about
330 MB) too large for either server's share alone:

- plan: `quenrith.plan(model, rpc=..., rpc_memory=..., local_memory=0)`: each server's round
  trip and throughput as measured, llama.cpp's default placement (-ngl all, shares by free
  memory) and the placement predicted fastest, with predicted decoding and prompt speeds;
- measured: `llama-bench --rpc` at both placements, `--repetitions` runs each after a warm-up
  (the median), and the same model on this machine alone with the same threads per process;
- goals: plan's decoding speed over the measured one between 0.67 and 1.5 at both placements;
  the predicted-best placement no slower than the default by more than the runs' spread.

Waits for a quiet machine before each timing; figures taken beside other work get no verdict
(exit 2). Exits 1 when a goal is missed.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from quiet_machine import no_verdict, print_verdicts, wait_for_quiet  # noqa: E402

PROMPT_TOKENS = 64
GEN_TOKENS = 32
SERVER_MEMORY_GIB = 0.5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_servers(count, threads, work):
    servers = []
    for i in range(count):
        port = free_port()
        log = open(work / f"rpc-server-{i}.log", "w")
        process = subprocess.Popen(["rpc-server", "-H", "127.0.0.1", "-p", str(port), "-t", str(threads)],
                                   stdout=log, stderr=subprocess.STDOUT)
        servers.append((process, f"127.0.0.1:{port}"))
    deadline = time.monotonic() + 30
    for process, endpoint in servers:
        host, port = endpoint.split(":")
        while True:
            try:
                socket.create_connection((host, int(port)), timeout=1).close()
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    sys.exit(f"rpc-server on {endpoint} did not start; see {work}")
                time.sleep(0.2)
    return servers


def bench(model, threads, repetitions, extra):
    """llama-bench's median decoding and prompt rates (it warms up before its timed runs)."""
    args = ["llama-bench", "-m", str(model), "-t", str(threads), "-p", str(PROMPT_TOKENS), "-n", str(GEN_TOKENS),
            "-r", str(repetitions), "-o", "json"] + extra
    done = subprocess.run(args, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        sys.exit(f"llama-bench failed: {' '.join(args)}\n{done.stderr[-2000:]}")
    tests = json.loads(done.stdout)
    figures = {}
    for test in tests:
        kind = "decode" if test["n_gen"] > 0 else "prompt"
        samples = test["samples_ts"]
        figures[kind] = (statistics.median(samples), min(samples), max(samples))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=Path, default=None)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--wait", type=float, default=120.0)
    options = parser.parse_args()
    for tool in ("llama-bench", "llama-quantize", "rpc-server"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            sys.exit(f"{tool} is not on PATH")
    work = options.work or Path(tempfile.mkdtemp(prefix="rpc-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    os.environ["HOME"] = tempfile.mkdtemp(prefix="home-", dir=work)
    import quenrith

    source = work / "llama-f16.gguf"
    model = work / "llama-q8_0.gguf"
    if not model.exists():
        subprocess.run([sys.executable, str(HERE / "make_bench_model.py"), str(source), "--kind", "llama"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["llama-quantize", str(source), str(model), "q8_0"], check=True, capture_output=True)
        source.unlink()
    brand = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 "unknown")
    print(f"processor: {brand}, {os.cpu_count()} cores; two rpc-servers on 127.0.0.1 with {options.threads} "
          f"threads each, {SERVER_MEMORY_GIB} GiB each for the model; {model.name} "
          f"({model.stat().st_size / 1e6:.0f} MB); {PROMPT_TOKENS} prompt tokens, {GEN_TOKENS} generated")

    servers = start_servers(2, options.threads, work)
    missed, unjudged = [], []
    try:
        rpc = ",".join(endpoint for _, endpoint in servers)
        plan = quenrith.plan(str(model), rpc=rpc, rpc_memory=SERVER_MEMORY_GIB, local_memory=0,
                             prompt_tokens=PROMPT_TOKENS)
        split = plan["split"]
        for machine in split["machines"]:
            if not machine["local"]:
                print(f"  {machine['name']}: round trip {machine['round_trip_ms']:.3f} ms, "
                      f"{machine['throughput_mb_per_s']:,.0f} MB/s, {machine['memory_for_layers_mib']:.0f} MiB for "
                      f"layers")
        row = next(r for r in split["rows"] if r["quantization"] == "Q8_0")
        placements = {"llama.cpp's default": row["llama_default"], "predicted best": row["best"]}
        if row["best"] is None:
            print(f"  plan: no placement fits ({row['unknown']})")
            missed.append("a placement that fits")
            return print_verdicts(missed, unjudged)
        one_more = row["one_more_machine"]
        print(f"  one more machine like the slowest: "
              f"{'-' if one_more is None else format(one_more['decode_tokens_per_sec'], '.1f')} tok/s predicted")

        busy = [wait_for_quiet(options.wait)]
        local = bench(model, options.threads, options.repetitions, ["-ngl", "0"])
        print(f"\n  this machine alone ({options.threads} threads): decode {local['decode'][0]:.1f} tok/s, "
              f"prompt {local['prompt'][0]:.1f} tok/s")
        measured = {}
        for name, placed in placements.items():
            busy.append(wait_for_quiet(options.wait))
            extra = ["--rpc", rpc, "-ngl", str(placed["gpu_layers"])]
            if name != "llama.cpp's default":
                extra += ["-ts", placed["tensor_split"].replace(",", "/")]
            figures = bench(model, options.threads, options.repetitions, extra)
            measured[name] = figures
            decode, slowest, fastest = figures["decode"]
            ratio = placed["decode_tokens_per_sec"] / decode
            layers = ", ".join(f"{m['layers']} on {m['machine']}" for m in placed["machines"] if m["layers"])
            print(f"  {name} (-ngl {placed['gpu_layers']}, shares {placed['tensor_split'] or 'by free memory'}: "
                  f"{layers}): decode {decode:.1f} tok/s (runs {slowest:.1f}-{fastest:.1f}), predicted "
                  f"{placed['decode_tokens_per_sec']:.1f} (ratio {ratio:.2f}), network {placed['network_ms_per_token']:.3f} "
                  f"ms/token predicted; prompt {figures['prompt'][0]:.1f} tok/s, predicted "
                  f"{placed['prompt_tokens_per_sec'] or 0:.1f}; fits the memory given: {placed['fits']}")
            added_ms = 1000.0 / decode - 1000.0 / local["decode"][0]
            print(f"    the RPC path adds {added_ms:.2f} ms per generated token against this machine alone")
            if not 0.67 <= ratio <= 1.5:
                missed.append(f"{name}: predicted over measured {ratio:.2f}")
        best, default = measured["predicted best"]["decode"], measured["llama.cpp's default"]["decode"]
        if best[2] < default[1]:
            missed.append("the predicted-best placement is slower than the default beyond the spread")
        if verdict := no_verdict(busy):
            print(f"  {verdict}")
            unjudged.append("rpc")
            missed = []
    finally:
        for process, _ in servers:
            process.terminate()
        for process, _ in servers:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
    return print_verdicts(missed, unjudged)


if __name__ == "__main__":
    sys.exit(main())
