import shutil
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

REPO = Path(__file__).resolve().parents[2]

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


@pytest.fixture
def world(tmp_path, monkeypatch, sample_model):
    w = World(tmp_path, sample_model)
    for d in (w.bin, w.home, w.work):
        d.mkdir()
    monkeypatch.setenv("PATH", str(w.bin))
    monkeypatch.setenv("HOME", str(w.home))
    # Neither a benchmark time limit nor a source checkout of the developer's reaches a test.
    monkeypatch.delenv("QUENRITH_BENCH_TIMEOUT_S", raising=False)
    monkeypatch.delenv("QUENRITH_DEV_ROOT", raising=False)
    monkeypatch.chdir(w.work)
    shutil.copy2(sample_model, w.model)
    return w
