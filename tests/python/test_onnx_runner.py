"""onnx_runner.py against the real ONNX Runtime, on small models built with the onnx package."""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import TensorProto

import onnx_models

RUNNER = Path(__file__).resolve().parents[2] / "python" / "quenrith" / "onnx_runner.py"
REPLY_KEYS = ["tokens_per_sec", "latency_ms", "peak_memory_mb"]

ort = pytest.importorskip("onnxruntime")


def run_runner(args=(), request=None, env=None):
    """Runs the runner as the adapter does: python3, request on standard input."""
    return subprocess.run(
        [sys.executable, str(RUNNER), *args],
        input=request if request is None or isinstance(request, bytes) else json.dumps(request).encode(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        timeout=120,
    )


def request_for(model_path, batch_size=2, threads=1, provider="CPUExecutionProvider"):
    return {"batch_size": batch_size, "execution_provider": provider, "model_path": str(model_path),
            "prompt_tokens": 50, "threads": threads}


def the_reply(completed):
    """The single reply line of a run, which must end with status 0."""
    assert completed.returncode == 0, completed.stderr.decode()
    text = completed.stdout.decode()
    assert text.endswith("\n") and text.count("\n") == 1, text
    return json.loads(text, object_pairs_hook=list)


@pytest.fixture
def saved(tmp_path):
    def save(model, name):
        path = tmp_path / name
        path.write_bytes(model.SerializeToString())
        return path
    return save


@pytest.fixture(scope="module")
def runner_module():
    spec = importlib.util.spec_from_file_location("onnx_runner", RUNNER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_check_exits_zero_when_onnxruntime_imports():
    completed = run_runner(["--check"])
    assert completed.returncode == 0, completed.stderr.decode()
    assert completed.stdout == b""


def test_check_exits_one_when_onnxruntime_does_not_import(tmp_path):
    broken = tmp_path / "onnxruntime"
    broken.mkdir()
    (broken / "__init__.py").write_text("raise ImportError('libonnxruntime.so: cannot open shared object file')\n")
    completed = run_runner(["--check"], env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert completed.returncode == 1
    assert b"cannot open shared object file" in completed.stderr


@pytest.mark.parametrize("kind, batch_size, tokens_per_run, positions", [
    ("decoder", 2, 2 * 50, 50),
    ("decoder", 1, 50, 50),
    ("decoder_with_positions", 3, 3 * 50, 50),
    ("classifier", 4, 4, 1),  # no token ids: samples per run, and a run is one step
])
def test_benchmark_reply(saved, kind, batch_size, tokens_per_run, positions):
    path = saved(onnx_models.KINDS[kind](), f"{kind}.onnx")
    completed = run_runner(request=request_for(path, batch_size=batch_size))
    assert b" " not in completed.stdout, "the reply is compact"
    reply = the_reply(completed)
    assert [key for key, _ in reply] == REPLY_KEYS
    figures = dict(reply)
    assert isinstance(figures["tokens_per_sec"], float) and figures["tokens_per_sec"] > 0
    assert isinstance(figures["latency_ms"], float) and figures["latency_ms"] > 0
    assert isinstance(figures["peak_memory_mb"], int) and figures["peak_memory_mb"] > 0
    # The rate counts every token of the batch; the latency is per token of one sequence, so a run
    # takes latency × positions, and in that time the batch's tokens_per_run are processed.
    run_seconds = figures["latency_ms"] * positions / 1000
    assert figures["tokens_per_sec"] * run_seconds == pytest.approx(tokens_per_run)


def test_inputs_are_made_from_the_session_metadata(runner_module, saved):
    model = onnx_models.echo([
        ("input_ids", TensorProto.INT64, ["batch", "sequence"]),
        ("attention_mask", TensorProto.INT64, ["batch", "sequence"]),
        ("position_ids", TensorProto.INT32, ["batch", "sequence"]),
        ("token_type_ids", TensorProto.INT64, ["batch", "sequence"]),
        ("past_key_values.0.key", TensorProto.FLOAT, ["batch", 2, "past_sequence_length", 4]),
        ("total_mask", TensorProto.INT64, ["batch", "past_sequence_length + 1"]),
        ("features", TensorProto.FLOAT16, [None, 3]),
        ("flags", TensorProto.BOOL, [2]),
    ])
    session = ort.InferenceSession(str(saved(model, "echo.onnx")), providers=["CPUExecutionProvider"])
    feeds, tokens_per_run = runner_module.make_inputs(session, 2, 5)

    ids = feeds["input_ids"]
    assert ids.dtype == np.int64 and ids.shape == (2, 5)
    assert ids.min() >= 1 and ids.max() <= 7
    assert feeds["attention_mask"].dtype == np.int64 and (feeds["attention_mask"] == 1).all()
    assert feeds["position_ids"].dtype == np.int32
    assert (feeds["position_ids"] == np.array([[0, 1, 2, 3, 4]] * 2)).all()
    assert feeds["token_type_ids"].shape == (2, 5) and not feeds["token_type_ids"].any()
    assert feeds["past_key_values.0.key"].dtype == np.float32 and feeds["past_key_values.0.key"].shape == (2, 2, 0, 4)
    assert feeds["total_mask"].shape == (2, 5) and (feeds["total_mask"] == 1).all()
    assert feeds["features"].dtype == np.float16 and feeds["features"].shape == (2, 3)
    assert feeds["flags"].dtype == np.bool_ and feeds["flags"].shape == (2,)
    assert tokens_per_run == 10
    outputs = session.run(None, feeds)  # the feeds are what the session accepts
    assert [output.shape for output in outputs] == [feed.shape for feed in feeds.values()]


def error_cases(tmp_path, saved):
    decoder = saved(onnx_models.decoder(), "decoder.onnx")
    corrupt = tmp_path / "corrupt.onnx"
    corrupt.write_bytes(b"\x08\x07garbage that is no model")
    strings = saved(onnx_models.echo([("text", TensorProto.STRING, [1])]), "strings.onnx")
    return [
        (b"not json", "request is not JSON"),
        (b"[1, 2]", "request is not a JSON object"),
        ({**request_for(decoder), "batch_size": 0}, "request field batch_size must be an integer >= 1"),
        ({**request_for(decoder), "batch_size": "2"}, "request field batch_size must be an integer >= 1"),
        ({**request_for(decoder), "batch_size": True}, "request field batch_size must be an integer >= 1"),
        ({**request_for(decoder), "threads": -1}, "request field threads must be an integer >= 0"),
        ({**request_for(decoder), "prompt_tokens": 2.5}, "request field prompt_tokens must be an integer >= 1"),
        ({k: v for k, v in request_for(decoder).items() if k != "model_path"},
         "request field model_path must be a non-empty string"),
        ({**request_for(decoder), "execution_provider": "TpuExecutionProvider"},
         "request field execution_provider must be one of CPUExecutionProvider, CUDAExecutionProvider"),
        (request_for(tmp_path / "missing.onnx"), f"model file not found: {tmp_path / 'missing.onnx'}"),
        (request_for(corrupt), "InvalidProtobuf"),
        (request_for(strings), "unsupported input type tensor(string)"),
    ]


def test_every_failure_is_an_error_reply(tmp_path, saved):
    for request, expected in error_cases(tmp_path, saved):
        completed = run_runner(request=request if isinstance(request, bytes) else json.dumps(request).encode())
        reply = the_reply(completed)
        assert [key for key, _ in reply] == ["error"], reply
        assert expected in reply[0][1], (request, reply)
        assert b"Traceback" not in completed.stdout


@pytest.mark.skipif("CUDAExecutionProvider" in ort.get_available_providers(), reason="CUDA is available here")
def test_unavailable_provider_is_refused_rather_than_replaced(saved):
    path = saved(onnx_models.decoder(), "decoder.onnx")
    reply = dict(the_reply(run_runner(request=request_for(path, provider="CUDAExecutionProvider"))))
    assert reply["error"].startswith("execution provider CUDAExecutionProvider is not available (available: ")
    assert "CPUExecutionProvider" in reply["error"]


def test_library_output_on_standard_output_is_moved_to_standard_error(tmp_path):
    """A stand-in onnxruntime that prints, from Python and at the descriptor level, while the
    benchmark runs: the reply stays the only text on standard output."""
    package = tmp_path / "onnxruntime"
    package.mkdir()
    (package / "__init__.py").write_text(
        "import os\n"
        "import numpy as np\n"
        "print('python noise')\n"
        "os.write(1, b'native noise\\n')\n"
        "def set_default_logger_severity(level): pass\n"
        "def get_available_providers(): return ['CPUExecutionProvider']\n"
        "class SessionOptions: pass\n"
        "class _Input:\n"
        "    name, type, shape = 'input_ids', 'tensor(int64)', ['batch', 'sequence']\n"
        "class InferenceSession:\n"
        "    def __init__(self, path, sess_options, providers): print('loading', path)\n"
        "    def get_inputs(self): return [_Input()]\n"
        "    def run(self, outputs, feeds):\n"
        "        os.write(1, b'run\\n')\n"
        "        return [feeds['input_ids']]\n"
    )
    model = tmp_path / "m.onnx"
    model.write_bytes(b"stand-in")
    completed = run_runner(request=request_for(model), env={**os.environ, "PYTHONPATH": str(tmp_path)})
    reply = the_reply(completed)
    assert [key for key, _ in reply] == REPLY_KEYS
    assert b"python noise" in completed.stderr and b"native noise" in completed.stderr and b"run\n" in completed.stderr


def test_unknown_arguments_are_refused():
    completed = run_runner(["--bench"])
    assert completed.returncode == 2
    assert completed.stdout == b""
