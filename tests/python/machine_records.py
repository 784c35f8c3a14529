"""This machine's record (bandwidth, clock, llama.cpp's kernels) as a first plan keeps it, taken
once for a test session and planted in the homes of tests that do not check how it is made."""

import os
import subprocess
import sys

MACHINE_PLAN = "import sys, quenrith; quenrith.plan(sys.argv[1], gpu='cpu')"


def machine_record(home, sample_model, path):
    """The machine record (bandwidth, clock, and the kernel probe when `path` has llama-bench)
    that a first plan on this machine keeps in `home`: (file name, contents), or None when the
    plan kept none (a busy machine)."""
    home.mkdir(exist_ok=True)
    env = dict(os.environ, HOME=str(home), PATH=path)
    subprocess.run([sys.executable, "-c", MACHINE_PLAN, str(sample_model)], env=env, capture_output=True, check=True)
    kept = list((home / ".brimlow" / "cache").glob("bandwidth-*.json"))
    return (kept[0].name, kept[0].read_text()) if kept else None


def seed_home(home, record):
    """Puts a machine record taken earlier in this session in `home`'s cache."""
    if record is None:
        return
    name, text = record
    cache = home / ".brimlow" / "cache"
    cache.mkdir(parents=True, exist_ok=True)
    (cache / name).write_text(text)
