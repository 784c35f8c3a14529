"""GGUF <-> ONNX conversion: real conversions through the installed package's converter scripts,
their call-and-reply protocol, and the entry points' failures with stand-in interpreters."""

import importlib.util
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

gguf = pytest.importorskip("gguf")
onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

import gguf_bytes  # noqa: E402
import onnx_models  # noqa: E402
import quenrith  # noqa: E402
import stand_ins  # noqa: E402

PACKAGE_DIR = Path(quenrith.__file__).resolve().parent
GGUF_TO_ONNX = PACKAGE_DIR / "gguf_to_onnx_runner.py"
ONNX_TO_GGUF = PACKAGE_DIR / "onnx_to_gguf_runner.py"
NOT_INSTALLED = ("required binary 'python3' was not found in PATH \u2014 "
                 "install Python 3 from https://www.python.org/downloads/")


@pytest.fixture(autouse=True)
def outside_any_checkout(tmp_path, monkeypatch):
    """Every test works in a scratch directory with no source checkout above it, so the scripts
    can only be found the way an installed package finds them: beside its extension module."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.delenv("QUENRITH_DEV_ROOT", raising=False)
    return work


def gguf_contents(path):
    """Everything a GGUF file says: each metadata entry's key, types and raw value bytes, and
    each tensor's name, type, dimensions and data bytes."""
    reader = gguf.GGUFReader(path)
    fields = [(name, [int(t) for t in field.types], [part.tobytes() for part in field.parts])
              for name, field in reader.fields.items() if not name.startswith("GGUF.")]
    tensors = [(t.name, t.tensor_type.name, t.shape.tolist(), t.data.tobytes()) for t in reader.tensors]
    return fields, tensors, reader.alignment


def field_value(path, key):
    field = gguf.GGUFReader(path).fields[key]
    return field.contents(), gguf.GGUFValueType(field.types[0]).name


def write_gguf(path, build, alignment=None):
    writer = gguf.GGUFWriter(str(path), "llama")
    if alignment:
        writer.add_custom_alignment(alignment)
    build(writer)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return str(path)


def random_bits(dtype, shape, seed):
    """Arbitrary bit patterns (NaNs with payloads, subnormals, infinities) of a float type."""
    count = int(np.prod(shape))
    raw = np.random.default_rng(seed).integers(0, 256, size=count * np.dtype(dtype).itemsize, dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


# --- packaging ----------------------------------------------------------------------------------

def test_scripts_ship_beside_the_installed_extension_module():
    assert any(PACKAGE_DIR.glob("_quenrith*.so"))
    for name in ("gguf_to_onnx_runner.py", "onnx_to_gguf_runner.py", "_conversion.py", "_reply.py", "onnx_runner.py"):
        assert (PACKAGE_DIR / name).is_file(), name


# --- real conversions ---------------------------------------------------------------------------

def test_sample_model_round_trips_with_the_same_tensors_and_metadata(sample_model):
    written = quenrith.convert_gguf_to_onnx(str(sample_model), "tiny.onnx")
    assert written == "tiny.onnx"
    model = onnx.load(written)
    onnx.checker.check_model(model, full_check=True)
    reader = gguf.GGUFReader(sample_model)
    assert [(i.name, list(i.dims), i.data_type) for i in model.graph.initializer] == [
        (t.name, list(reversed(t.shape.tolist())), TensorProto.FLOAT) for t in reader.tensors]
    keys = [p.key for p in model.metadata_props]
    assert keys == ["gguf:" + name for name in reader.fields if not name.startswith("GGUF.")]
    assert json.loads(dict((p.key, p.value) for p in model.metadata_props)["gguf:general.architecture"]) == {
        "type": "STRING", "value": "llama"}

    back = quenrith.convert_onnx_to_gguf(written, "back.gguf")
    assert back == "back.gguf"
    assert gguf_contents(back) == gguf_contents(sample_model)
    assert quenrith.analyze_model(back) == quenrith.analyze_model(str(sample_model))


def test_f32_and_f16_tensors_and_custom_alignment_round_trip_bit_for_bit(tmp_path):
    def build(writer):
        writer.add_name("mixed")
        writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
        writer.add_tensor("embd", random_bits(np.float16, (7, 16), 1))
        writer.add_tensor("norm", random_bits(np.float32, (16,), 2))
        writer.add_tensor("cube", random_bits(np.float16, (2, 3, 5), 3))
        writer.add_tensor("four", random_bits(np.float32, (2, 1, 3, 4), 4))
        writer.add_tensor("odd", random_bits(np.float32, (1, 3), 5))
    source = write_gguf(tmp_path / "mixed.gguf", build, alignment=64)

    onnx_path = quenrith.convert_gguf_to_onnx(source, "mixed.onnx")
    model = onnx.load(onnx_path)
    onnx.checker.check_model(model, full_check=True)
    assert {i.name: i.data_type for i in model.graph.initializer} == {
        "embd": TensorProto.FLOAT16, "norm": TensorProto.FLOAT, "cube": TensorProto.FLOAT16,
        "four": TensorProto.FLOAT, "odd": TensorProto.FLOAT}
    back = quenrith.convert_onnx_to_gguf(onnx_path, "back.gguf")
    assert gguf_contents(back) == gguf_contents(source)
    assert gguf_contents(back)[2] == 64


def test_every_metadata_type_round_trips_exactly(tmp_path):
    g = gguf_bytes
    entries = [
        ("general.architecture", g.STRING, "llama"),
        ("t.u8", g.UINT8, 255), ("t.i8", g.INT8, -128), ("t.u16", g.UINT16, 65535), ("t.i16", g.INT16, -32768),
        ("t.u32", g.UINT32, 2**32 - 1), ("t.i32", g.INT32, -(2**31)), ("t.u64", g.UINT64, 2**64 - 1),
        ("t.i64", g.INT64, -(2**63)), ("t.f32", g.FLOAT32, 0.1), ("t.f32.nan", g.FLOAT32, math.nan),
        ("t.f32.inf", g.FLOAT32, -math.inf), ("t.f32.negzero", g.FLOAT32, -0.0), ("t.f64", g.FLOAT64, 1e-300),
        ("t.bool", g.BOOL, True), ("t.text", g.STRING, "caf\u00e9 \u2014 \"quoted\"\n\\"),
        ("t.bytes", g.STRING, b"not utf-8: \xff\xfe"), ("t.empty", g.STRING, ""),
        ("t.strings", g.ARRAY, (g.STRING, ["<s>", "\u2581the", b"\xc3"])),
        ("t.floats", g.ARRAY, (g.FLOAT32, [0.5, -1.25, 3.4e38])), ("t.bools", g.ARRAY, (g.BOOL, [True, False])),
        ("t.i64s", g.ARRAY, (g.INT64, [-(2**63), 2**63 - 1])), ("t.u8s", g.ARRAY, (g.UINT8, [0, 255])),
        ("t.no.ints", g.ARRAY, (g.INT32, [])), ("t.no.strings", g.ARRAY, (g.STRING, [])),
    ]
    source = tmp_path / "meta.gguf"
    source.write_bytes(g.gguf(entries))

    back = quenrith.convert_onnx_to_gguf(quenrith.convert_gguf_to_onnx(str(source), "meta.onnx"), "back.gguf")
    assert gguf_contents(back) == gguf_contents(str(source))


def test_quantised_tensors_become_float32_and_the_file_type_follows(tmp_path):
    rng = np.random.default_rng(11)
    q8 = gguf.quants.quantize(rng.standard_normal((4, 64)).astype(np.float32), gguf.GGMLQuantizationType.Q8_0)
    q4 = gguf.quants.quantize(rng.standard_normal((2, 32)).astype(np.float32), gguf.GGMLQuantizationType.Q4_0)
    # No quantiser for K-quants in the package: arbitrary blocks dequantise just the same.
    q4k = rng.integers(0, 256, size=(3, 144), dtype=np.uint8)
    half = random_bits(np.float16, (2, 8), 6)

    def build(writer):
        writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q8_0)
        writer.add_tensor("q8", q8, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
        writer.add_tensor("q4", q4, raw_dtype=gguf.GGMLQuantizationType.Q4_0)
        writer.add_tensor("q4k", q4k, raw_dtype=gguf.GGMLQuantizationType.Q4_K)
        writer.add_tensor("half", half)
    source = write_gguf(tmp_path / "quant.gguf", build)

    model = onnx.load(quenrith.convert_gguf_to_onnx(source, "quant.onnx"))
    onnx.checker.check_model(model, full_check=True)
    arrays = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    expected = {
        "q8": gguf.quants.dequantize(q8, gguf.GGMLQuantizationType.Q8_0),
        "q4": gguf.quants.dequantize(q4, gguf.GGMLQuantizationType.Q4_0),
        "q4k": gguf.quants.dequantize(q4k, gguf.GGMLQuantizationType.Q4_K),
        "half": half,
    }
    assert {name: (a.dtype.name, a.shape) for name, a in arrays.items()} == {
        "q8": ("float32", (4, 64)), "q4": ("float32", (2, 32)), "q4k": ("float32", (3, 256)),
        "half": ("float16", (2, 8))}
    for name, values in expected.items():
        assert arrays[name].tobytes() == values.tobytes(), name

    back = quenrith.convert_onnx_to_gguf("quant.onnx", "back.gguf")
    assert [t[:2] for t in gguf_contents(back)[1]] == [("q8", "F32"), ("q4", "F32"), ("q4k", "F32"), ("half", "F16")]
    assert field_value(back, "general.file_type") == (int(gguf.LlamaFileType.MOSTLY_F16), "UINT32")


@pytest.mark.parametrize("dtype, type_name", [(np.int32, "I32"), (np.int8, "I8"), (np.float64, "F64")])
def test_a_tensor_type_without_float_conversion_is_a_clear_error(tmp_path, dtype, type_name):
    source = write_gguf(tmp_path / "ids.gguf", lambda w: (w.add_tensor("w", np.zeros((2, 2), np.float32)),
                                                        w.add_tensor("ids", np.arange(4, dtype=dtype))))
    with pytest.raises(RuntimeError) as raised:
        quenrith.convert_gguf_to_onnx(source, "ids.onnx")
    assert str(raised.value) == (f"tensor 'ids' has type {type_name}, which cannot be converted to ONNX "
                                 "(only F32, F16 and quantised types that the gguf package can dequantise are)")
    assert sorted(p.name for p in Path.cwd().iterdir()) == []


def test_nested_metadata_arrays_are_a_clear_error(tmp_path):
    g = gguf_bytes
    source = tmp_path / "nested.gguf"
    source.write_bytes(g.gguf([("t.nested", g.ARRAY, (g.ARRAY, [(g.UINT8, [1])]))]))
    with pytest.raises(RuntimeError, match=r"^metadata 't\.nested' is an array of arrays, which cannot be converted$"):
        quenrith.convert_gguf_to_onnx(str(source), "nested.onnx")


def float_model():
    """A small graph built with the onnx package: float32 and float16 initializers (one stored
    as raw bytes, one as typed values, one scalar, one of four dimensions) and foreign
    metadata_props."""
    w32 = np.random.default_rng(3).standard_normal((8, 32)).astype(np.float32)
    w16 = np.random.default_rng(4).standard_normal((32,)).astype(np.float16)
    initializers = [
        numpy_helper.from_array(w32, "proj"),
        helper.make_tensor("bias", TensorProto.FLOAT16, [32], w16.tolist()),
        helper.make_tensor("scale", TensorProto.FLOAT, [], [0.5]),
        numpy_helper.from_array(np.ones((1, 2, 1, 2), np.float32), "four"),
    ]
    nodes = [helper.make_node("MatMul", ["x", "proj"], ["y"]), helper.make_node("Mul", ["y", "scale"], ["out"])]
    graph = helper.make_graph(nodes, "tiny", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 32])], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    helper.set_model_props(model, {"author": "someone", "note": "caf\u00e9"})
    onnx.checker.check_model(model)
    return model


def test_onnx_built_model_becomes_gguf_that_analyze_model_reads(tmp_path):
    model = float_model()
    onnx.save(model, tmp_path / "tiny.onnx")
    written = quenrith.convert_onnx_to_gguf(str(tmp_path / "tiny.onnx"), "tiny.gguf")
    arrays = [(i.name, numpy_helper.to_array(i)) for i in model.graph.initializer]
    total = sum(a.size for _, a in arrays)

    fields, tensors, _ = gguf_contents(written)
    assert tensors == [(name, "F16" if a.dtype == np.float16 else "F32", list(reversed(a.shape)), a.tobytes())
                       for name, a in arrays]
    assert [(name, field_value(written, name)) for name, _, _ in fields] == [
        ("general.architecture", ("onnx", "STRING")),
        ("general.parameter_count", (total, "UINT64")),
        ("onnx.metadata_props.author", ("someone", "STRING")),
        ("onnx.metadata_props.note", ("caf\u00e9", "STRING")),
    ]
    description = quenrith.analyze_model(written)
    assert (description["format"], description["architecture"], description["param_count"]) == ("gguf", "onnx", total)

    again = onnx.load(quenrith.convert_gguf_to_onnx(written, "again.onnx"))
    assert [(i.name, numpy_helper.to_array(i).tobytes(), list(i.dims)) for i in again.graph.initializer] == [
        (name, a.tobytes(), list(a.shape)) for name, a in arrays]


def test_onnx_model_with_external_data_is_read(tmp_path):
    model = float_model()
    onnx.save(model, tmp_path / "ext.onnx", save_as_external_data=True, all_tensors_to_one_file=True,
              location="ext.weights", size_threshold=0)
    written = quenrith.convert_onnx_to_gguf(str(tmp_path / "ext.onnx"), "ext.gguf")
    assert [t[3] for t in gguf_contents(written)[1]] == [numpy_helper.to_array(i).tobytes()
                                                        for i in float_model().graph.initializer]


def test_large_models_keep_their_tensors_in_an_external_data_file(sample_model, tmp_path):
    # The threshold of the real script is 1.5 GiB; its convert function takes another one.
    spec = importlib.util.spec_from_file_location("gguf_to_onnx_runner", GGUF_TO_ONNX)
    runner = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(runner)
    pending = sys.modules["_conversion"].PendingOutput("large.onnx")
    runner.convert(str(sample_model), pending, external_data_bytes=0)
    pending.commit()

    assert Path("large.onnx.data").stat().st_size > Path("large.onnx").stat().st_size
    onnx.checker.check_model("large.onnx", full_check=True)
    back = quenrith.convert_onnx_to_gguf("large.onnx", "back.gguf")
    assert gguf_contents(back) == gguf_contents(sample_model)


@pytest.mark.parametrize("initializer, message", [
    (helper.make_tensor("axis", TensorProto.INT64, [1], [2]),
     "initializer 'axis' has element type INT64, which cannot be converted to GGUF (only float32 and float16 are)"),
    (helper.make_tensor("wide", TensorProto.DOUBLE, [2], [1.0, 2.0]),
     "initializer 'wide' has element type DOUBLE, which cannot be converted to GGUF (only float32 and float16 are)"),
    (numpy_helper.from_array(np.zeros((1, 1, 1, 1, 2), np.float32), "five"),
     "initializer 'five' has 5 dimensions; GGUF tensors have at most 4"),
])
def test_onnx_initializers_gguf_cannot_hold_are_a_clear_error(tmp_path, initializer, message):
    model = float_model()
    model.graph.initializer.append(initializer)
    onnx.save(model, tmp_path / "bad.onnx")
    with pytest.raises(RuntimeError) as raised:
        quenrith.convert_onnx_to_gguf(str(tmp_path / "bad.onnx"), "bad.gguf")
    assert str(raised.value) == message
    assert list(Path.cwd().iterdir()) == []


def test_the_decoder_test_model_names_its_integer_initializer(tmp_path):
    onnx.save(onnx_models.decoder(), tmp_path / "decoder.onnx")
    with pytest.raises(RuntimeError, match=r"^initializer 'axis' has element type INT64, "):
        quenrith.convert_onnx_to_gguf(str(tmp_path / "decoder.onnx"), "decoder.gguf")


def test_bad_input_and_unwritable_output_are_error_replies(sample_model, tmp_path):
    onnx.save(float_model(), "good.onnx")
    Path("empty.onnx").write_bytes(b"")
    Path("text.gguf").write_text("hello")
    Path("a-directory").mkdir()
    sample = str(sample_model)
    cases = [
        (quenrith.convert_gguf_to_onnx, "missing.gguf", "m.onnx",
         "cannot read 'missing.gguf': No such file or directory"),
        (quenrith.convert_gguf_to_onnx, "a-directory", "m.onnx", "cannot read 'a-directory': Is a directory"),
        (quenrith.convert_gguf_to_onnx, "good.onnx", "m.onnx",
         "'good.onnx' is not a GGUF file (it does not start with the GGUF magic)"),
        (quenrith.convert_gguf_to_onnx, "text.gguf", "m.onnx",
         "'text.gguf' is not a GGUF file (it does not start with the GGUF magic)"),
        (quenrith.convert_gguf_to_onnx, sample, "no/such/dir/m.onnx",
         "cannot write 'no/such/dir/m.onnx': No such file or directory"),
        (quenrith.convert_gguf_to_onnx, sample, "a-directory", "cannot write 'a-directory': Is a directory"),
        (quenrith.convert_onnx_to_gguf, "missing.onnx", "m.gguf",
         "cannot read 'missing.onnx': No such file or directory"),
        (quenrith.convert_onnx_to_gguf, "empty.onnx", "m.gguf", "'empty.onnx' is not an ONNX model: it has no graph"),
        (quenrith.convert_onnx_to_gguf, sample, "m.gguf", f"'{sample}' is not a readable ONNX model: "),
        (quenrith.convert_onnx_to_gguf, "good.onnx", "no/such/dir/m.gguf",
         "cannot write 'no/such/dir/m.gguf': No such file or directory"),
    ]
    before = sorted(Path.cwd().iterdir())
    for conversion, source, target, message in cases:
        with pytest.raises(RuntimeError) as raised:
            conversion(source, target)
        text = str(raised.value)
        assert text == message or (message.endswith(": ") and text.startswith(message)), text
        assert "Traceback" not in text
        assert sorted(Path.cwd().iterdir()) == before, "a failed conversion leaves no file behind"


# --- the call-and-reply protocol ----------------------------------------------------------------

def run_script(script, request, env=None):
    completed = subprocess.run([sys.executable, str(script)], input=request, capture_output=True, env=env,
                               timeout=120)
    lines = completed.stdout.decode().splitlines()
    assert len(lines) == 1, completed.stdout
    return completed.returncode, json.loads(lines[0], object_pairs_hook=list), completed.stderr.decode()


@pytest.mark.parametrize("script", [GGUF_TO_ONNX, ONNX_TO_GGUF])
@pytest.mark.parametrize("request_bytes, message", [
    (b"", "request is not JSON: Expecting value: line 1 column 1 (char 0)"),
    (b"[1, 2]", "request is not a JSON object"),
    (b'{"output_path": "x"}', "request field input_path must be a non-empty string"),
    (b'{"input_path": "a", "output_path": 7}', "request field output_path must be a non-empty string"),
])
def test_malformed_requests_get_an_error_reply(script, request_bytes, message):
    status, reply, _ = run_script(script, request_bytes)
    assert (status, reply) == (1, [("error", message)])


@pytest.mark.parametrize("fake_body, message", [
    ("import os\nos.write(1, b'native noise\\n')\nprint('python noise')\nraise ImportError('gguf is broken here')",
     "model conversion needs the gguf, onnx and numpy packages (pip install 'quenrith[convert]'): "
     "gguf is broken here"),
    ("print('python noise')\nraise RuntimeError('exploded on import')", "RuntimeError: exploded on import"),
])
def test_library_failures_and_noise_never_reach_standard_output(tmp_path, sample_model, fake_body, message):
    fake = tmp_path / "fake" / "gguf"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text(fake_body)
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(fake.parent)}
    request = json.dumps({"input_path": str(sample_model), "output_path": "x.onnx"}).encode()
    status, reply, stderr = run_script(GGUF_TO_ONNX, request, env)
    assert (status, reply) == (1, [("error", message)])
    assert "python noise" in stderr
    assert "Traceback" not in json.dumps(reply)


def test_success_reply_names_the_output_path(sample_model):
    request = json.dumps({"input_path": str(sample_model), "output_path": "r\u00e9ply.onnx"}).encode()
    status, reply, _ = run_script(GGUF_TO_ONNX, request)
    assert (status, reply) == (0, [("output_path", "r\u00e9ply.onnx")])
    assert Path("r\u00e9ply.onnx").is_file()


# --- the entry points with stand-in interpreters ------------------------------------------------

@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    """A directory that is the whole PATH."""
    directory = tmp_path / "bin"
    directory.mkdir()
    monkeypatch.setenv("PATH", str(directory))
    return directory


@pytest.mark.parametrize("conversion", [quenrith.convert_gguf_to_onnx, quenrith.convert_onnx_to_gguf])
def test_no_python3_on_path_is_the_not_installed_error(bin_dir, conversion):
    with pytest.raises(RuntimeError) as raised:
        conversion("in", "out")
    assert str(raised.value) == NOT_INSTALLED


def python_stand_in(bin_dir, reply, stderr="", status=0):
    """A python3 that records its arguments and request and answers with `reply`."""
    (bin_dir / "reply").write_text(reply)
    (bin_dir / "err").write_text(stderr)
    stand_ins.tool(bin_dir, "python3",
                   f"printf '%s\\n' \"$@\" > '{bin_dir}/args'\ncat > '{bin_dir}/request'\n"
                   f"cat '{bin_dir}/reply'\ncat '{bin_dir}/err' >&2\nexit {status}\n")


@pytest.mark.parametrize("conversion, script", [
    (quenrith.convert_gguf_to_onnx, GGUF_TO_ONNX),
    (quenrith.convert_onnx_to_gguf, ONNX_TO_GGUF),
])
def test_the_installed_script_runs_and_the_reported_path_is_returned(bin_dir, conversion, script):
    python_stand_in(bin_dir, '{"output_path":"/elsewhere/written.file"}', status=3)
    assert conversion("in put.x", "out.y") == "/elsewhere/written.file"
    assert (bin_dir / "args").read_text() == f"{script}\n"
    assert (bin_dir / "request").read_text() == '{"input_path":"in put.x","output_path":"out.y"}'


@pytest.mark.parametrize("reply, stderr, message", [
    ("", "Traceback (most recent call last):\n  boom\n", "conversion process returned invalid output "
     "(stderr: Traceback (most recent call last):\n  boom)"),
    ("progress 50%\n{\"output_path\":\"x\"}", "", "conversion process returned invalid output (stderr: )"),
    ("{}", "", "conversion succeeded but no output_path was returned"),
    ('{"output_path":"x","error":"tensor q has type Q8_K"}', "", "tensor q has type Q8_K"),
])
def test_entry_points_pass_the_conversion_messages_on(bin_dir, reply, stderr, message):
    python_stand_in(bin_dir, reply, stderr)
    with pytest.raises(RuntimeError) as raised:
        quenrith.convert_gguf_to_onnx("in.gguf", "out.onnx")
    assert str(raised.value) == message
