import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def sample_model():
    """The bundled sample model, written by dev/setup.sh (or here, when missing)."""
    path = REPO / "samples" / "tiny-llama.gguf"
    if not path.exists():
        import subprocess
        subprocess.run([sys.executable, str(REPO / "samples" / "make_sample_model.py"), str(path)], check=True)
    return path
