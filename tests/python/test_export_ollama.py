"""export_ollama's Python surface. A result object comes only from `optimize`, so the bundle
itself is exercised by the C++ tests (export/ and the embedded-interpreter binding tests); here
the signature, the docstring and the argument errors, which must leave the disk untouched."""

import inspect

import pytest

import quenrith


def test_signature_and_docstring():
    assert str(inspect.signature(quenrith.export_ollama)) == "(result, output_dir)"
    doc = quenrith.export_ollama.__doc__
    assert doc.startswith("Export an optimized model as an Ollama-compatible bundle.\n")
    for section in ("Parameters\n----------", "Returns\n-------", "Raises\n------\nRuntimeError"):
        assert section in doc


@pytest.mark.parametrize("args, kwargs, message", [
    (("model.gguf", "out"), {}, "argument 'result': 'str' object cannot be converted to 'OptimizationResult'"),
    ((None, "out"), {}, "argument 'result': 'NoneType' object cannot be converted to 'OptimizationResult'"),
    ((), {"result": {"threads": 8}, "output_dir": "out"},
     "argument 'result': 'dict' object cannot be converted to 'OptimizationResult'"),
    ((quenrith.profile_hardware(), "out"), {},
     "argument 'result': 'HardwareProfile' object cannot be converted to 'OptimizationResult'"),
    ((), {}, "export_ollama() missing 2 required positional arguments: 'result' and 'output_dir'"),
    (("model.gguf",), {}, "export_ollama() missing 1 required positional argument: 'output_dir'"),
    (("a", "out", "extra"), {}, "export_ollama() takes 2 positional arguments but 3 were given"),
    (("a",), {"output_dir": "out", "format": "gguf"}, "export_ollama() got an unexpected keyword argument 'format'"),
    (("a", "out"), {"result": "a"}, "export_ollama() got multiple values for argument 'result'"),
])
def test_argument_errors_are_type_errors_before_any_work(tmp_path, monkeypatch, args, kwargs, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as raised:
        quenrith.export_ollama(*args, **kwargs)
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []
