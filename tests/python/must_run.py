"""What a test does when this machine cannot show what it checks: on a developer's machine it
skips, saying why; under QUENRITH_REQUIRE_REAL_TOOLS=1 (CI) it fails, so that no check passes
unseen. Timings that other work disturbs wait for a quiet machine, for a bounded time."""

import os
import sys
import time
from pathlib import Path

import pytest

# How busy the machine is, read as the benchmarks read it.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from quiet_machine import QUIET_BUSY_CORES as DISTURBING_BUSY_CORES, busy_cores  # noqa: E402

REQUIRED = os.environ.get("QUENRITH_REQUIRE_REAL_TOOLS") == "1"


def unavailable(reason):
    """A skip, or a failure under QUENRITH_REQUIRE_REAL_TOOLS=1."""
    if REQUIRED:
        pytest.fail(reason + "; QUENRITH_REQUIRE_REAL_TOOLS=1 forbids skipping", pytrace=False)
    pytest.skip(reason)


def wait_for_quiet(limit_s=120.0):
    """True once the machine is quiet, False when it stayed busy for `limit_s`."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if busy_cores() < DISTURBING_BUSY_CORES:
            return True
    return False


def on_a_quiet_machine(run, disturbed, what, attempts=3, limit_s=120.0):
    """`run()`'s result once `disturbed(result)` is false, each attempt after waiting for a quiet
    machine; unavailable() when other work disturbed every attempt."""
    for _ in range(attempts):
        if not wait_for_quiet(limit_s):
            break
        result = run()
        if not disturbed(result):
            return result
    unavailable(f"other work kept this machine busy through every attempt at {what}")
