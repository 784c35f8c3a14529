"""Every module function's calling surface, one table each: the signature and the layout of its
docstring, and the TypeError texts of wrong arguments, which come before any work. (A result
object comes only from `optimize`, so export_ollama's bundle is exercised by the C++ tests; here
it shows only its surface.)"""

import inspect
from pathlib import Path

import pytest

import brimlow
import quenrith

SECTIONS = ("Parameters\n----------", "Returns\n-------", "Raises\n------\nRuntimeError")
RAISES = "Raises\n------\nRuntimeError"


SIGNATURES = [
    (quenrith, "analyze_model", "(model_path)",
     "Inspect a model file and return its IR metadata as a Python dictionary.", SECTIONS),
    (quenrith, "optimize", "(model_path, format, gpu=None, max_latency_ms=None, output_path=None, use_cache=True)",
     "Run the full optimization pipeline for the given model.\n",
     SECTIONS + ("llama-quantize", "{stem}-optimized.gguf", '"4090"', '"RTX 3090"', '"a100"', "KeyboardInterrupt")),
    # The earlier edition has no result cache, so no use_cache either.
    (brimlow, "optimize", "(model_path, format, gpu=None, max_latency_ms=None, output_path=None)",
     "Run the full optimization pipeline for the given model.\n", SECTIONS),
    (quenrith, "export_ollama", "(result, output_dir, notes=None)",
     "Export an optimized model as an Ollama-compatible bundle.\n", SECTIONS),
    (quenrith, "profile_hardware", "()",
     "Detect and return the current machine's hardware profile.\n\nEquivalent to `HardwareProfile.detect()`.",
     (RAISES,)),
    (quenrith, "convert_gguf_to_onnx", "(input_path, output_path)", "Convert a GGUF model file to ONNX format.\n",
     SECTIONS),
    (quenrith, "convert_onnx_to_gguf", "(input_path, output_path)", "Convert an ONNX model file to GGUF format.\n",
     SECTIONS),
]


@pytest.mark.parametrize("function, signature, summary, texts", [
    pytest.param(getattr(module, name), signature, summary, texts, id=f"{module.__name__}.{name}")
    for module, name, signature, summary, texts in SIGNATURES
])
def test_signature_and_docstring_layout(function, signature, summary, texts):
    assert function.__text_signature__ == signature
    assert str(inspect.signature(function)) == signature
    assert function.__doc__.startswith(summary)
    for text in texts:
        assert text in function.__doc__, text


def conversion_cases(name):
    return [
        ((), {}, f"{name}() missing 2 required positional arguments: 'input_path' and 'output_path'"),
        (("a",), {}, f"{name}() missing 1 required positional argument: 'output_path'"),
        (("a", "b", "c"), {}, f"{name}() takes 2 positional arguments but 3 were given"),
        (("a", "b"), {"input": "c"}, f"{name}() got an unexpected keyword argument 'input'"),
        ((b"a", "b"), {}, "argument 'input_path': 'bytes' object cannot be converted to 'str'"),
        (("a",), {"output_path": Path("b")}, "argument 'output_path': 'PosixPath' object cannot be converted to 'str'"),
    ]


ARGUMENT_ERRORS = {
    (quenrith, "analyze_model"): [
        ((), {}, "analyze_model() missing 1 required positional argument: 'model_path'"),
        (("a.gguf", "b"), {}, "analyze_model() takes 1 positional argument but 2 were given"),
        ((), {"path": "a.gguf"}, "analyze_model() got an unexpected keyword argument 'path'"),
        (("a.gguf",), {"model_path": "a.gguf"}, "analyze_model() got multiple values for argument 'model_path'"),
        ((1,), {}, "argument 'model_path': 'int' object cannot be converted to 'str'"),
        ((b"a.gguf",), {}, "argument 'model_path': 'bytes' object cannot be converted to 'str'"),
        ((None,), {}, "argument 'model_path': 'NoneType' object cannot be converted to 'str'"),
        ((), {"model_path": 2.5}, "argument 'model_path': 'float' object cannot be converted to 'str'"),
    ],
    (quenrith, "optimize"): [
        (("m.gguf",), {}, "optimize() missing 1 required positional argument: 'format'"),
        ((), {}, "optimize() missing 2 required positional arguments: 'model_path' and 'format'"),
        (("m.gguf", "gguf", None, None, None, True, 1), {},
         "optimize() takes from 2 to 6 positional arguments but 7 were given"),
        (("m.gguf", "gguf"), {"latency": 5}, "optimize() got an unexpected keyword argument 'latency'"),
        (("m.gguf", "gguf", "4090"), {"gpu": "4090"}, "optimize() got multiple values for argument 'gpu'"),
        ((1, "gguf"), {}, "argument 'model_path': 'int' object cannot be converted to 'str'"),
        (("m.gguf", b"gguf"), {}, "argument 'format': 'bytes' object cannot be converted to 'str'"),
        (("m.gguf", "gguf"), {"gpu": 4090}, "argument 'gpu': 'int' object cannot be converted to 'str'"),
        (("m.gguf", "gguf"), {"max_latency_ms": "5"},
         "argument 'max_latency_ms': 'str' object cannot be converted to 'float'"),
        (("m.gguf", "gguf"), {"output_path": 3}, "argument 'output_path': 'int' object cannot be converted to 'str'"),
        (("m.gguf", "gguf"), {"use_cache": None},
         "argument 'use_cache': 'NoneType' object cannot be converted to 'bool'"),
        (("m.gguf", "gguf"), {"use_cache": 1}, "argument 'use_cache': 'int' object cannot be converted to 'bool'"),
        # The format word is checked after every argument, so a type error wins over it.
        (("m.gguf", "pytorch"), {"use_cache": 0},
         "argument 'use_cache': 'int' object cannot be converted to 'bool'"),
    ],
    # The sample model itself, in the working directory: the argument error still comes first.
    (brimlow, "optimize"): [
        (("tiny-llama.gguf", "gguf"), {"use_cache": False},
         "optimize() got an unexpected keyword argument 'use_cache'"),
        (("tiny-llama.gguf", "gguf", None, None, None, True), {},
         "optimize() takes from 2 to 5 positional arguments but 6 were given"),
    ],
    (quenrith, "export_ollama"): [
        (("model.gguf", "out"), {}, "argument 'result': 'str' object cannot be converted to 'OptimizationResult'"),
        ((None, "out"), {}, "argument 'result': 'NoneType' object cannot be converted to 'OptimizationResult'"),
        ((), {"result": {"threads": 8}, "output_dir": "out"},
         "argument 'result': 'dict' object cannot be converted to 'OptimizationResult'"),
        ((quenrith.profile_hardware(), "out"), {},
         "argument 'result': 'HardwareProfile' object cannot be converted to 'OptimizationResult'"),
        ((), {}, "export_ollama() missing 2 required positional arguments: 'result' and 'output_dir'"),
        (("model.gguf",), {}, "export_ollama() missing 1 required positional argument: 'output_dir'"),
        (("a", "out", None, "extra"), {}, "export_ollama() takes from 2 to 3 positional arguments but 4 were given"),
        (("a",), {"output_dir": "out", "format": "gguf"},
         "export_ollama() got an unexpected keyword argument 'format'"),
        (("a", "out"), {"result": "a"}, "export_ollama() got multiple values for argument 'result'"),
    ],
    (quenrith, "profile_hardware"): [
        ((1,), {}, "profile_hardware() takes 0 positional arguments but 1 was given"),
        ((), {"gpu": "4090"}, "profile_hardware() got an unexpected keyword argument 'gpu'"),
    ],
    (quenrith, "convert_gguf_to_onnx"): conversion_cases("convert_gguf_to_onnx"),
    (quenrith, "convert_onnx_to_gguf"): conversion_cases("convert_onnx_to_gguf"),
}


@pytest.mark.parametrize("function, args, kwargs, message", [
    pytest.param(getattr(module, name), args, kwargs, message, id=f"{module.__name__}.{name}-{number}")
    for (module, name), cases in ARGUMENT_ERRORS.items()
    for number, (args, kwargs, message) in enumerate(cases)
])
def test_argument_errors_are_type_errors_before_any_work(world, capfd, function, args, kwargs, message):
    # The world's PATH is empty and its HOME new: any work would print its stages, write the cache
    # or a file beside the model, or report a missing tool.
    with pytest.raises(TypeError) as raised:
        function(*args, **kwargs)
    assert str(raised.value) == message
    assert capfd.readouterr() == ("", "")
    assert list(world.work.iterdir()) == [world.model]
    assert list(world.home.iterdir()) == []
