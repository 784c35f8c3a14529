import os
import shutil
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from machine_records import machine_record, seed_home  # noqa: E402 (the path above finds it)

REPO = Path(__file__).resolve().parents[2]
# Where the real tools are, before any test narrows PATH to its stand-ins.
SESSION_PATH = os.environ["PATH"]

# The stand-in machines the tests measure have two cores (a third thread slows them down), as the
# machines this suite is sized for have: on a larger machine the run keeps to two of its CPUs, so
# that the thread counts a grid tries and the figures the stand-ins give for them stay the same.
TEST_CPUS = 2
_allowed = sorted(os.sched_getaffinity(0))
if len(_allowed) > TEST_CPUS:
    os.sched_setaffinity(0, _allowed[:TEST_CPUS])

# Started in the background by a shell without job control, the run inherits an ignored SIGINT,
# and so would every child that the tests press Ctrl-C on: they get Python's own handler back.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def sample_model():
    """The bundled sample model, written by dev/setup.sh (or here, when missing)."""
    path = REPO / "samples" / "tiny-llama.gguf"
    if not path.exists():
        import subprocess
        subprocess.run([sys.executable, str(REPO / "samples" / "make_sample_model.py"), str(path)], check=True)
    return path


class World:
    """Where a test of either edition runs: `bin` (the whole PATH, so only the stand-ins a test
    installs exist), `home` (HOME, empty at the start), `work` (the working directory) holding
    `model`, a copy of the sample model, and `cache`, where the result cache would go."""

    def __init__(self, root, model):
        self.bin, self.home, self.work = root / "bin", root / "home", root / "work"
        self.model = self.work / model.name
        self.cache = self.home / ".brimlow" / "cache"


def pytest_configure(config):
    config.addinivalue_line("markers", "known_machine: the world's home starts with this machine's record "
                                       "(bandwidth and clock) measured once for the session")
    config.addinivalue_line("markers", "fresh_machine: the home starts with no machine record, so that the "
                                       "test's call measures the bandwidth and clock itself")


@pytest.fixture(scope="session")
def measured_machine(tmp_path_factory, sample_model):
    """The bandwidth and clock of this machine, measured once for the session: every call in a
    new home would measure them again, a second each."""
    return machine_record(tmp_path_factory.mktemp("machine"), sample_model, str(tmp_path_factory.mktemp("no-tools")))


@pytest.fixture(scope="session")
def probed_machine(tmp_path_factory, sample_model):
    """The same with the real llama-bench's kernel probe, which takes seconds more."""
    return machine_record(tmp_path_factory.mktemp("probed-machine"), sample_model, SESSION_PATH)


@pytest.fixture
def world(tmp_path, monkeypatch, sample_model, request):
    w = World(tmp_path, sample_model)
    for d in (w.bin, w.home, w.work):
        d.mkdir()
    if request.node.get_closest_marker("known_machine") and not request.node.get_closest_marker("fresh_machine"):
        seed_home(w.home, request.getfixturevalue("measured_machine"))
    monkeypatch.setenv("PATH", str(w.bin))
    monkeypatch.setenv("HOME", str(w.home))
    # Neither a benchmark time limit nor a source checkout of the developer's reaches a test.
    monkeypatch.delenv("QUENRITH_BENCH_TIMEOUT_S", raising=False)
    monkeypatch.delenv("QUENRITH_DEV_ROOT", raising=False)
    monkeypatch.chdir(w.work)
    shutil.copy2(sample_model, w.model)
    return w
