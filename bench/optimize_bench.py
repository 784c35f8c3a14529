#!/usr/bin/env python3
"""optimize() of the bundled sample model inside one process: use_cache=False, no latency
ceiling, no tool on PATH, so the answer is Stage 4's estimate (hardware profile, model header,
Stages 1 to 4, the re-quantisation attempt). Interpreter start-up and import are excluded.
Prints the median and best of many calls; the target is under 20 ms, judged only when no other
work kept the machine busy before or after the calls (else exit status 2).

    python3 bench/optimize_bench.py [MODEL]
"""

import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import quenrith
from quiet_machine import busy_cores, no_verdict, wait_for_quiet

RUNS = 200
TARGET_MS = 20.0


def main():
    model = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parents[1] / "samples" / "tiny-llama.gguf")
    with tempfile.TemporaryDirectory() as empty:
        os.environ["PATH"] = empty  # no inference, GPU or quantisation tool
        # Progress lines go to a discarded stderr, as they would to a terminal nobody reads.
        saved = os.dup(2)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        try:
            quenrith.optimize(model, "gguf", use_cache=False)  # warm the page cache
            busy = [wait_for_quiet()]
            times = []
            for _ in range(RUNS):
                start = time.perf_counter()
                quenrith.optimize(model, "gguf", use_cache=False)
                times.append((time.perf_counter() - start) * 1000)
            busy.append(busy_cores())
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            os.close(devnull)
    median = statistics.median(times)
    unjudged = no_verdict(busy)
    verdict = unjudged or ("OK" if median < TARGET_MS else "SLOW")
    print(f"optimize(sample, use_cache=False), in-process: median {median:.3f} ms, best {min(times):.3f} ms, "
          f"worst {max(times):.3f} ms over {RUNS} calls (target < {TARGET_MS:.0f} ms) {verdict}")
    return 2 if unjudged else 0 if median < TARGET_MS else 1


if __name__ == "__main__":
    sys.exit(main())
