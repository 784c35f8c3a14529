"""plan(): each quantisation's memory and predicted decoding speed, from the model's bytes and
the memory bandwidths; and `python3 -m quenrith plan`. The processor's bandwidth is measured for
real (a fraction of a second) into the world's own home."""

import json
import random
import subprocess
import sys
import time

import pytest

import gguf_bytes
import stand_ins
from must_run import on_a_quiet_machine
from quenrith import analyze_model, measure, plan

# Its calls start on a machine whose bandwidth and clock are known (measured once for the session).
pytestmark = pytest.mark.known_machine

QUANTS = ["F16", "Q8_0", "Q4_K_M", "Q4_0"]
# The copies llama-quantize makes with an importance matrix, finest first, after the plain kinds.
MATRIX_COPIES = ["Q4_K_M+imatrix", "Q4_K_S+imatrix", "IQ4_NL", "IQ4_XS", "Q3_K_M+imatrix", "IQ3_M"]
NEEDS_MATRIX = "needs an importance matrix (one pass over a text)"
BITS = {"F16": 16.0, "Q8_0": 8.5, "Q4_K_M": 4.85, "Q4_0": 4.5, "Q4_K_M+imatrix": 4.85, "Q4_K_S+imatrix": 4.63,
        "IQ4_NL": 4.61, "IQ4_XS": 4.38, "Q3_K_M+imatrix": 3.91, "IQ3_M": 3.74}


def metadata_model(path, params, blocks=32, width=4096, heads=32, kv_heads=8, context=131072):
    """A metadata-only llama file: the figures plan reads, no tensors."""
    path.write_bytes(gguf_bytes.gguf([
        ("general.architecture", gguf_bytes.STRING, "llama"),
        ("general.parameter_count", gguf_bytes.UINT64, params),
        ("llama.block_count", gguf_bytes.UINT32, blocks),
        ("llama.embedding_length", gguf_bytes.UINT32, width),
        ("llama.attention.head_count", gguf_bytes.UINT32, heads),
        ("llama.attention.head_count_kv", gguf_bytes.UINT32, kv_heads),
        ("llama.context_length", gguf_bytes.UINT32, context),
    ]))
    return path


def rows_by_quant(report):
    return {row["quantization"]: row for row in report["rows"]}


def test_every_quantisation_of_the_sample_on_this_machine(world, capfd):
    report = plan(str(world.model))
    described = analyze_model(str(world.model))
    assert report["param_count"] == described["param_count"]
    assert report["block_count"] == described["layer_count"] == 2
    assert report["context_length"] == described["context_length"]
    assert [row["quantization"] for row in report["rows"]] == QUANTS + MATRIX_COPIES
    rows = rows_by_quant(report)
    for quant, row in rows.items():
        assert row["runtime"] == "LlamaCpp"
        assert row["importance_matrix"] == (NEEDS_MATRIX if quant in MATRIX_COPIES else None), quant
        # The F32 sample's tensors at the types of each mix, not its parameter count at flat bits.
        assert row["weights_source"] == "the file's tensors at llama-quantize's mix"
        assert row["total_mib"] == pytest.approx(row["weights_mib"] + row["kv_cache_mib"] + row["overhead_mib"])
        # Without llama-bench the instruction-set table's prompt figures predict prompts, on any
        # processor with a vector set.
        assert (row["prompt_tokens_per_sec"] is None) == (report["kernels"]["instruction_set"] == "generic")
    # F16 halves every matrix and keeps the 1-D norms at F32.
    import gguf
    tensors = gguf.GGUFReader(str(world.model)).tensors
    f16 = sum(int(t.n_elements) * (2 if len(t.shape) > 1 else 4) for t in tensors)
    assert rows["F16"]["weights_mib"] * 2**20 == f16
    assert rows["F16"]["weights_mib"] > rows["Q8_0"]["weights_mib"] > rows["Q4_0"]["weights_mib"]
    # Fewer bytes per token, more tokens per second (the two 4-bit kinds differ in their kernels'
    # cycles more than in their bytes).
    speed = {q: rows[q]["tokens_per_sec"] for q in QUANTS}
    assert speed["F16"] < speed["Q8_0"] < min(speed["Q4_K_M"], speed["Q4_0"])
    # A matrix twin is its plain kind's mix: the same bytes and speed. The i-quants are smaller
    # (on rows of 64 most of their tensors fall back to IQ4_NL, so the sample orders them no further).
    twin = rows["Q4_K_M+imatrix"]
    for key in ("weights_mib", "total_mib", "cpu_bytes_per_token", "tokens_per_sec", "prompt_tokens_per_sec"):
        assert twin[key] == rows["Q4_K_M"][key], key
    for quant in ("IQ4_NL", "IQ4_XS", "IQ3_M"):
        assert rows[quant]["weights_mib"] < rows["Q4_K_M"]["weights_mib"], quant
    assert report["machine"]["cpu_gb_per_s"] > 0
    assert "Memory bandwidth:" in capfd.readouterr().err


def test_a_file_without_tensor_infos_is_sized_by_its_parameter_count(world):
    report = plan(str(metadata_model(world.work / "a.gguf", 1_000_000_000, context=64)), gpu="cpu")
    for row in report["rows"]:
        assert row["weights_source"] == "the parameter count at the quantisation's bits per weight"
        assert row["weights_mib"] == pytest.approx(1_000_000_000 * BITS[row["quantization"]] / 8 / 2**20)
    assert ("the file's tensor infos are absent or unreadable: the weights are sized by the parameter count at "
            "each quantisation's bits per weight") in report["notes"]


@pytest.mark.fresh_machine
def test_the_bandwidth_is_measured_once_per_machine_and_again_on_request(world):
    first = plan(str(world.model))
    assert first["machine"]["cpu_bandwidth_source"] == "measured now"
    [kept] = world.cache.glob("bandwidth-*.json")
    record = json.loads(kept.read_text())
    assert record["cpu_gb_per_s"] == first["machine"]["cpu_gb_per_s"]
    second = plan(str(world.model))
    assert second["machine"]["cpu_bandwidth_source"] == f"measured {record['measured_at']}"
    assert second["machine"]["cpu_gb_per_s"] == first["machine"]["cpu_gb_per_s"]
    again = plan(str(world.model), remeasure=True)
    assert again["machine"]["cpu_bandwidth_source"] == "measured now"


CALIBRATION = {"runtime": "LlamaCpp", "efficiency": 0.9, "ratio": 0.9, "quantization": "Q8_0",
               "measured_tokens_per_sec": 18.0, "predicted_tokens_per_sec": 20.0, "measured_at": "2025-01-01T00:00:00Z"}


@pytest.mark.parametrize("planted", [
    {"cpu_gb_per_s": 1e300},
    {"cpu_gb_per_s": 1e-300},
    {"single_core_gb_per_s": -5.0},
    {"core_ghz": 1e-300},
    {"core_ghz": 1e300},
    {"calibrations": [dict(CALIBRATION, efficiency=1e300)]},
    {"calibrations": [dict(CALIBRATION, efficiency=1e-300)]},
    {"calibrations": [dict(CALIBRATION, measured_tokens_per_sec=-5.0)]},
], ids=lambda planted: json.dumps(planted)[:60])
def test_a_kept_figure_no_machine_gives_is_measured_again_and_never_used(world, planted):
    plan(str(world.model))
    [kept] = world.cache.glob("bandwidth-*.json")
    record = json.loads(kept.read_text())
    # The same record with a plausible calibration is believed as it stands.
    kept.write_text(json.dumps(dict(record, calibrations=[CALIBRATION])))
    believed = plan(str(world.model))
    assert believed["machine"]["cpu_bandwidth_source"] == f"measured {record['measured_at']}"
    assert believed["efficiency"]["cpu_source"].startswith("calibrated 2025-01-01T00:00:00Z")

    kept.write_text(json.dumps({**record, "calibrations": [CALIBRATION], **planted}))
    report = plan(str(world.model))
    assert report["machine"]["cpu_bandwidth_source"] == "measured now"
    assert 0.1 <= report["machine"]["cpu_gb_per_s"] <= 1e5
    assert report["efficiency"]["cpu_source"].startswith("default")
    for row in report["rows"]:
        assert 0.001 <= row["tokens_per_sec"] <= 1e6
    remeasured = json.loads(kept.read_text())
    assert remeasured["calibrations"] == [] and remeasured["cpu_gb_per_s"] == report["machine"]["cpu_gb_per_s"]


def test_twice_the_parameters_half_the_speed(world):
    small = plan(str(metadata_model(world.work / "a.gguf", 1_000_000_000, context=64)), gpu="cpu")
    large = plan(str(metadata_model(world.work / "b.gguf", 2_000_000_000, context=64)), gpu="cpu")
    for quant in QUANTS:
        ratio = rows_by_quant(small)[quant]["tokens_per_sec"] / rows_by_quant(large)[quant]["tokens_per_sec"]
        assert ratio == pytest.approx(2.0, rel=0.02), quant


def test_a_named_gpu_gets_at_most_the_models_blocks_and_its_published_bandwidth(world):
    report = plan(str(world.model), gpu="RTX 3080")
    gpu = report["machine"]["gpu"]
    assert gpu == {"name": "NVIDIA GeForce RTX 3080", "vram_mb": 10240, "named": True, "gb_per_s": 760.0}
    for row in report["rows"]:
        assert row["gpu_layers"] == 2  # the sample has two blocks
        assert row["fits_vram"] is True
        assert row["cpu_bytes_per_token"] == 0
        assert row["tokens_per_sec"] > 0


def test_llama_8b_on_a_3080(world):
    model = metadata_model(world.work / "llama-8b.gguf", 8_030_000_000)
    rows = rows_by_quant(plan(str(model), gpu="3080", context_length=128))
    assert rows["Q4_K_M"]["gpu_layers"] == 32 and rows["Q4_K_M"]["fits_vram"]
    # Half of the 16 GB of F16 weights does not fit into 10 GB: some blocks stay on the processor.
    assert 0 < rows["F16"]["gpu_layers"] < 32 and rows["F16"]["fits_vram"] is False
    assert rows["F16"]["cpu_bytes_per_token"] > 0


def test_the_kv_cache_grows_with_the_context(world):
    model = metadata_model(world.work / "m.gguf", 1_000_000_000)
    short = rows_by_quant(plan(str(model), context_length=1024, gpu="cpu"))["Q4_0"]
    long = rows_by_quant(plan(str(model), context_length=4096, gpu="cpu"))["Q4_0"]
    assert long["kv_cache_mib"] == pytest.approx(4 * short["kv_cache_mib"])
    assert long["kv_cache_mib"] == pytest.approx(2 * 32 * 8 * 128 * 4096 * 2 / 2**20)
    assert long["tokens_per_sec"] < short["tokens_per_sec"]
    assert plan(str(model), gpu="cpu")["context_length"] == 4096  # the model's 131072, capped


def test_a_detected_gpu_outside_the_table_has_no_bandwidth_and_says_so(world):
    stand_ins.tool(world.bin, "nvidia-smi", "printf 'NVIDIA Quadro Z9, 49152, 8.6\\n'\n")
    report = plan(str(world.model))
    assert report["machine"]["gpu"]["gb_per_s"] is None and not report["machine"]["gpu"]["named"]
    assert any("Quadro Z9" in note and "unknown" in note for note in report["notes"])
    for row in report["rows"]:
        assert row["gpu_layers"] == 2
        assert row["tokens_per_sec"] is None
        assert "GPU" in row["unknown"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"gpu": "voodoo5"}, RuntimeError, "Unknown GPU model: 'voodoo5'"),
    ({"context_length": 0}, ValueError, "context_length must be between 1"),
    ({"context_length": "4096"}, TypeError, "context_length"),
    ({"format": "safetensors"}, RuntimeError, "unknown model format"),
])
def test_bad_arguments(world, kwargs, error, text):
    with pytest.raises(error) as raised:
        plan(str(world.model), **kwargs)
    assert text in str(raised.value)


def test_a_missing_model_is_refused(world):
    with pytest.raises(RuntimeError) as raised:
        plan(str(world.work / "absent.gguf"))
    assert "cannot open model file" in str(raised.value)


HEADER_AND_ONE_ENTRY = gguf_bytes.gguf([("general.architecture", gguf_bytes.STRING, "llama")])


@pytest.mark.parametrize("name, data", [
    pytest.param("noise.gguf", random.Random(1).randbytes(512), id="random bytes"),
    pytest.param("empty.gguf", b"", id="an empty file"),
    pytest.param("cut.gguf", HEADER_AND_ONE_ENTRY[:10], id="a truncated header"),
    pytest.param("cut-entry.gguf", HEADER_AND_ONE_ENTRY[:-2], id="a truncated entry"),
    pytest.param("archive.gguf", b"PK\x03\x04" + bytes(60), id="another kind of file"),
    pytest.param("noise.onnx", random.Random(2).randbytes(512), id="random bytes called ONNX"),
])
def test_plan_refuses_what_analyze_refuses_with_its_message(world, name, data):
    path = world.work / name
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as analyzed:
        analyze_model(str(path))
    with pytest.raises(RuntimeError) as planned:
        plan(str(path), gpu="cpu")
    assert str(planned.value) == str(analyzed.value)
    done = run_cli(world, "plan", path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.endswith(f"error: {analyzed.value}\n"), done.stderr


def test_a_format_that_contradicts_the_file_is_refused(world):
    import onnx_models
    onnx_model = world.work / "decoder.onnx"
    onnx_model.write_bytes(onnx_models.decoder().SerializeToString())
    with pytest.raises(RuntimeError) as raised:
        plan(str(world.model), "onnx", gpu="cpu")
    assert str(raised.value) == f"{world.model} is a GGUF file (it begins with 'GGUF'), not ONNX"
    done = run_cli(world, "plan", world.model, "--format", "onnx")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.endswith(f"error: {raised.value}\n")
    # An ONNX model taken for GGUF fails as analyze fails on it under a GGUF name.
    renamed = world.work / "decoder.gguf"
    renamed.write_bytes(onnx_model.read_bytes())
    with pytest.raises(RuntimeError) as analyzed:
        analyze_model(str(renamed))
    with pytest.raises(RuntimeError) as planned:
        plan(str(onnx_model), "gguf", gpu="cpu")
    assert str(planned.value) == str(analyzed.value)
    assert str(planned.value).startswith("not a GGUF file (bad magic: ")


def test_the_format_named_reads_the_model_whatever_its_name(world):
    """The caller's format decides the reader, as it decides the runtime: a GGUF model in a
    file named otherwise gets its figures, not a table of unknowns."""
    other = world.work / "model.bin"
    other.write_bytes(world.model.read_bytes())
    report = plan(str(other), "GGUF", gpu="cpu")
    assert report["param_count"] == analyze_model(str(world.model))["param_count"]
    assert all(row["tokens_per_sec"] is not None for row in report["rows"])


# Metadata no model has: the figure it would give is unknown, and a note names the key and why.
# Each case: the metadata_model keyword arguments and entries put in place of its own, what
# analyze_model shows, and the note.
LLAMA_8B = {"param_count": 8_030_000_000, "context_length": 131072, "layer_count": 32, "hidden_size": 4096,
            "attention_head_count": 32, "attention_head_count_kv": 8}
ABSURD = [
    pytest.param({"llama.block_count": (gguf_bytes.INT32, -5)}, {"layer_count": None},
                 "llama.block_count is -5, below zero: ignored", id="a negative block count"),
    pytest.param({"llama.embedding_length": (gguf_bytes.INT32, -64)}, {"hidden_size": None},
                 "llama.embedding_length is -64, below zero: ignored", id="a negative width"),
    pytest.param({"llama.block_count": (gguf_bytes.UINT64, 2**63), "general.parameter_count": None},
                 {"layer_count": None, "param_count": None},
                 "llama.block_count is 9223372036854775808, more than any model has (at most 1024): ignored",
                 id="2^63 blocks"),
    pytest.param({"llama.context_length": (gguf_bytes.UINT64, 2**64 - 1)}, {"context_length": None},
                 "llama.context_length is 18446744073709551615, more than any model has (at most 134217728): "
                 "ignored", id="a context of 2^64-1"),
    pytest.param({"llama.attention.head_count_kv": (gguf_bytes.UINT32, 64)},
                 {"attention_head_count": None, "attention_head_count_kv": None},
                 "llama.attention.head_count_kv is 64, more than the 32 of llama.attention.head_count: "
                 "both head counts ignored", id="more KV heads than heads"),
    pytest.param({"llama.attention.head_count": (gguf_bytes.INT64, -32)},
                 {"attention_head_count": None},
                 "llama.attention.head_count is -32, below zero: ignored", id="a negative head count"),
    pytest.param({"general.parameter_count": (gguf_bytes.UINT64, 2**64 - 1)}, {"param_count": 12 * 32 * 4096**2},
                 "general.parameter_count is 18446744073709551615, more than any model has "
                 "(at most 1000000000000000): ignored", id="a parameter count beyond any model's"),
    pytest.param({"general.parameter_count": (gguf_bytes.INT32, -1)}, {"param_count": 12 * 32 * 4096**2},
                 "general.parameter_count is -1, below zero: ignored", id="a negative parameter count"),
]


def llama_8b_but(changes):
    entries = [
        ("general.architecture", gguf_bytes.STRING, "llama"),
        ("general.parameter_count", gguf_bytes.UINT64, 8_030_000_000),
        ("llama.block_count", gguf_bytes.UINT32, 32),
        ("llama.embedding_length", gguf_bytes.UINT32, 4096),
        ("llama.attention.head_count", gguf_bytes.UINT32, 32),
        ("llama.attention.head_count_kv", gguf_bytes.UINT32, 8),
        ("llama.context_length", gguf_bytes.UINT32, 131072),
    ]
    changed = []
    for key, value_type, payload in entries:
        if key not in changes:
            changed.append((key, value_type, payload))
        elif changes[key] is not None:
            changed.append((key, *changes[key]))
    return gguf_bytes.gguf(changed)


@pytest.mark.parametrize("changes, shown, note", ABSURD)
def test_absurd_metadata_leaves_its_figure_unknown_with_a_note(world, changes, shown, note):
    path = world.work / "absurd.gguf"
    path.write_bytes(llama_8b_but(changes))
    described = analyze_model(str(path))
    assert {key: described[key] for key in LLAMA_8B} == {**LLAMA_8B, **shown}
    report = plan(str(path), gpu="cpu")
    assert note in report["notes"]
    assert report["param_count"] == described["param_count"]
    assert report["block_count"] == described["layer_count"]
    for row in report["rows"]:
        for key in ("weights_mib", "kv_cache_mib", "total_mib", "tokens_per_sec"):
            # Unknown, or within what this machine could hold a hundred times over.
            assert row[key] is None or 0 < row[key] < 1e8, (key, row)
    done = run_cli(world, "plan", path, "--gpu", "cpu")
    assert done.returncode == 0, done.stderr
    assert f"  note: {note}" in done.stdout.splitlines()


@pytest.fixture
def measurable(world, monkeypatch):
    from test_measure import LLAMA_COMPLETION, LLAMA_QUANTIZE
    monkeypatch.setenv("LOG", str(world.work / "runs.log"))
    # Rates a memory allows for large_model's 300 million weights: its F16 file at 9 tokens/s
    # reads 5.4 GB/s, Q4_0 at 30 tokens/s 5.1 GB/s (a faster run calibrates nothing).
    monkeypatch.setenv("RATE_DIVISOR", "20")
    stand_ins.tool(world.bin, "llama-completion", LLAMA_COMPLETION)
    stand_ins.tool(world.bin, "llama-quantize", LLAMA_QUANTIZE)
    return world


def large_model(world):
    """300 million parameters in a file of F16's size (sparse: the stand-ins never read it), large
    enough that every copy's speed tells about decoding rather than the caches, even for a short
    request whose cache is small."""
    model = metadata_model(world.work / "large.gguf", 300_000_000, blocks=12, width=768, heads=12, kv_heads=4,
                           context=2048)
    with open(model, "r+b") as file:
        file.truncate(600_000_000)
    return model


def test_a_measurement_calibrates_later_plans(measurable):
    world = measurable
    model = large_model(world)
    before = plan(str(model))
    assert before["efficiency"]["cpu_source"].startswith("default")
    # The measurement's rows generate the default request (16 prompt tokens, 50 generated): the
    # predictions they are compared with read that much cache, not a full default context.
    request_context = 16 + 50
    before_request = plan(str(model), context_length=request_context)
    # By speed only: the stand-in machine has no llama-perplexity to score the copies with.
    # A disturbed measurement calibrates nothing (the next test shows it): measured on a quiet machine.
    report = on_a_quiet_machine(
        lambda: measure(str(model), budget_s=60, repetitions=1, use_cache=False, max_kld="none"),
        lambda report: report.busy_machine, "a measurement that calibrates")
    after = plan(str(model))
    assert after["efficiency"]["cpu_source"].startswith("calibrated")
    [kept] = world.cache.glob("bandwidth-*.json")
    [calibration] = json.loads(kept.read_text())["calibrations"]
    assert calibration["runtime"] == "LlamaCpp"
    # The row it came from is, among the processor-only rows with a thread per core, the one
    # whose ratio of measured to predicted speed is the median (the lower middle one).
    cores = after["machine"]["core_count"]
    predicted = {quant: row["tokens_per_sec"] for quant, row in rows_by_quant(before_request).items()}
    eligible = [row for row in report.rows if row["threads"] == cores and row["gpu_layers"] == 0]
    assert len(eligible) >= 2
    eligible.sort(key=lambda row: row["tokens_per_sec"] / predicted[row["quantization"]])
    median = eligible[(len(eligible) - 1) // 2]
    assert (calibration["quantization"], calibration["measured_tokens_per_sec"]) == (
        median["quantization"], median["tokens_per_sec"])
    ratio = median["tokens_per_sec"] / predicted[median["quantization"]]
    assert calibration["ratio"] == pytest.approx(ratio, rel=1e-6)
    assert calibration["efficiency"] == pytest.approx(before["efficiency"]["cpu"] * ratio, rel=1e-6)
    # That quantisation is now predicted at what it measured for such a request, and the others
    # move with it.
    for quant, row in rows_by_quant(plan(str(model), context_length=request_context)).items():
        assert row["tokens_per_sec"] == pytest.approx(predicted[quant] * ratio, rel=1e-6), quant


def test_a_measurement_on_a_busy_machine_calibrates_nothing(measurable, capfd):
    world = measurable
    model = large_model(world)
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        time.sleep(0.3)
        report = measure(str(model), budget_s=60, repetitions=1, use_cache=False, max_kld="none")
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    assert report.busy_machine
    assert "Not calibrated: figures measured beside other work would mislead later predictions" in capfd.readouterr().err
    assert plan(str(model))["efficiency"]["cpu_source"].startswith("default")
    [kept] = world.cache.glob("bandwidth-*.json")
    assert json.loads(kept.read_text())["calibrations"] == []


def test_a_model_the_caches_hold_calibrates_nothing(measurable):
    world = measurable
    measure(str(world.model), budget_s=60, repetitions=1, use_cache=False, max_kld="none")
    assert plan(str(world.model))["efficiency"]["cpu_source"].startswith("default")
    [kept] = world.cache.glob("bandwidth-*.json")
    assert json.loads(kept.read_text())["calibrations"] == []


def run_cli(world, *args):
    return subprocess.run([sys.executable, "-m", "quenrith", *map(str, args)], cwd=world.work, capture_output=True,
                          text=True, timeout=120)


def test_the_command_prints_a_table_or_json(world):
    done = run_cli(world, "plan", world.model, "--gpu", "3080", "--context", "128")
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0].startswith(f"Plan for {world.model} (LlamaCpp, ")
    assert "context 128 tokens" in out[0]
    assert any("GPU: NVIDIA GeForce RTX 3080 (named), 10240 MiB, 760 GB/s" in line for line in out)
    table = [line.split() for line in out if line.split() and line.split()[0] in QUANTS + MATRIX_COPIES]
    assert [cells[0] for cells in table] == QUANTS + MATRIX_COPIES
    assert all(cells[6] == "2" for cells in table)  # GPU layers
    # The copies made with a matrix say so at the end of their rows; the plain rows end at their figures.
    lines = {line.split()[0]: line for line in out if line.split() and line.split()[0] in QUANTS + MATRIX_COPIES}
    for quant, line in lines.items():
        assert line.endswith(f"  {NEEDS_MATRIX}") == (quant in MATRIX_COPIES), line
        assert line == line.rstrip()
    assert (f"  weights of {', '.join(QUANTS + MATRIX_COPIES)}: the file's tensors at llama-quantize's mix") in out

    as_json = run_cli(world, "plan", world.model, "--gpu", "3080", "--context", "128", "--json")
    assert as_json.returncode == 0, as_json.stderr
    report = json.loads(as_json.stdout)
    assert report["context_length"] == 128
    assert [f"{row['tokens_per_sec']:,.1f}" for row in report["rows"]] == [cells[7] for cells in table]


def test_the_command_refuses_an_unknown_gpu(world):
    done = run_cli(world, "plan", world.model, "--gpu", "voodoo5")
    assert done.returncode == 1
    assert "error: Unknown GPU model: 'voodoo5'" in done.stderr


def test_optimize_from_estimates_shows_the_plan_after_its_choice(world):
    done = run_cli(world, "optimize", world.model, "--estimate", "--no-cache")
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0] == f"Best configuration for {world.model}"
    assert any(line.startswith(f"Plan for {world.model}") for line in out)
    assert out.index("") < next(i for i, line in enumerate(out) if line.startswith("Plan for"))
