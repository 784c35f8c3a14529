"""The extension module itself: docstring, registration, calling conventions, error mapping. (Each
function's signature, docstring layout and argument errors: test_module_functions.py.)"""

import pytest

import quenrith
from quenrith import _quenrith


def test_module_docstring():
    assert _quenrith.__doc__ == (
        "Quenrith's native extension module.\n"
        "\n"
        "Exposes hardware profiling, optimization, and Ollama export to Python.\n"
        "Imported as `from quenrith._quenrith import ...` (or via `quenrith`'s\n"
        "re-exports in `__init__.py`)."
    )


def test_package_reexports_the_module_functions():
    public = [name for name in vars(_quenrith) if not name.startswith("_")]
    assert public, "the module registers nothing"
    for name in public:
        assert getattr(quenrith, name) is getattr(_quenrith, name)
    assert set(quenrith.__all__) == set(public)


def test_second_import_returns_the_same_module():
    import importlib
    assert importlib.import_module("quenrith._quenrith") is _quenrith


def test_keyword_argument_works(sample_model):
    assert _quenrith.analyze_model(model_path=str(sample_model))["format"] == "gguf"


def test_errors_become_runtime_error_with_the_cause_chain(tmp_path):
    missing = tmp_path / "absent.gguf"
    with pytest.raises(RuntimeError) as raised:
        _quenrith.analyze_model(str(missing))
    assert str(raised.value) == f"open GGUF file: {missing}: No such file or directory"
    assert type(raised.value) is RuntimeError


def test_unknown_extension_message(tmp_path):
    path = tmp_path / "model.bin"
    path.write_bytes(b"GGUF")
    with pytest.raises(RuntimeError, match=r"^unrecognised model file extension '\.bin'; expected '\.gguf' or '\.onnx'$"):
        _quenrith.analyze_model(str(path))
