"""plan()'s kernel probe with a stand-in for llama-bench: llama.cpp's kernels timed once per
machine into the machine record, their figures behind the decoding and prompt predictions,
measured again when llama.cpp or the request says so, a probe beside other work not kept, and a
probe that fails a note. The stand-in llama-bench prints the real llama-bench's JSON (tests/data) with each
family's rates; the memory bandwidth and clock are measured for real."""

import json
from pathlib import Path

import pytest

import gguf_bytes
import stand_ins
from quenrith import plan

# Its calls start on a machine whose bandwidth and clock are known (measured once for the session).
pytestmark = pytest.mark.known_machine

FIXTURE = Path(__file__).resolve().parents[1] / "data" / "llama-bench-output.json"
QUANTS = ["F16", "Q8_0", "Q4_K_M", "Q4_0"]
IQUANTS = ["IQ4_XS", "IQ4_NL", "IQ3_M"]  # rows of copies made with a matrix, each of its own family
FAMILY_OF = {"F16": "F16", "Q8_0": "Q8_0", "Q4_0": "Q4_0", "Q4_K_M": "K-quants", "IQ4_XS": "IQ4_XS",
             "IQ4_NL": "IQ4_NL", "IQ3_M": "IQ3_S"}
# The probe names each model after its quantisation, or after the family whose type every matrix
# has (IQ3_M's main type for the grid i-quants).
FILE_OF = {**{q: q for q in QUANTS}, "IQ4_XS": "IQ4_XS", "IQ4_NL": "IQ4_NL", "IQ3_M": "IQ3_S"}
PROBES = QUANTS + ["Q5_0", "IQ4_XS", "IQ4_NL", "IQ3_S"]
# Rates slow enough that reading the weights at any real bandwidth leaves time for the kernels.
DECODE = {"F16": 2.0, "Q8_0": 3.5, "Q4_0": 6.0, "Q4_K_M": 5.0, "Q5_0": 4.0, "IQ4_XS": 4.0, "IQ4_NL": 5.0,
          "IQ3_S": 2.5}
PROMPT = {"F16": 40.0, "Q8_0": 55.0, "Q4_0": 50.0, "Q4_K_M": 35.0, "Q5_0": 30.0, "IQ4_XS": 45.0, "IQ4_NL": 48.0,
          "IQ3_S": 20.0}
PARAMS = 250_000_000
# The weights' bytes at each quantisation's bits per weight, 250 million of them: F16 16 bits,
# Q8_0 8.5, Q4_K_M 4.85, Q4_0 4.5, Q5_0 5.5, IQ4_XS 4.38, IQ4_NL 4.61, IQ3_M 3.74.
WEIGHT_BYTES = {"F16": 500_000_000, "Q8_0": 265_625_000, "Q4_K_M": 151_562_500, "Q4_0": 140_625_000,
                "Q5_0": 171_875_000, "IQ4_XS": 136_875_000, "IQ4_NL": 144_062_500, "IQ3_S": 116_875_000}
# The machine the kept record describes: 5 GB/s, cores at 2 GHz.
GB_PER_S, CORE_GHZ = 5.0, 2.0
VERSION_OUTPUT = "version: 7001 (0c1e570)\nbuilt with GNU 12.2.0 for Linux x86_64"
VERSION = "version: 7001 (0c1e570)"  # the build: the version line alone

# llama-bench: `--version` prints the build in $BIN/.version on standard error; a run logs
# "bench MODEL" to $LOG and prints the output kept for the model's file name, or fails.
LLAMA_BENCH = r"""
if [ "$1" = "--version" ]; then cat "$(dirname "$0")/.version" >&2; exit 0; fi
model=""; prev=""
for a in "$@"; do [ "$prev" = "-m" ] && model=$a; prev=$a; done
echo "bench $model $*" >> "$LOG"
out="$(dirname "$0")/.bench-$(basename "$model" .gguf).json"
[ -f "$out" ] || { echo "main: error: failed to load model '$model'" >&2; exit 1; }
echo "llama_model_loader: loaded meta data" >&2
cat "$out"
"""

def metadata_model(path, params):
    """A model plan reads whole, of a size the probe's figures were measured for; a context of
    one token keeps its KV cache out of the comparison."""
    path.write_bytes(gguf_bytes.gguf([
        ("general.architecture", gguf_bytes.STRING, "llama"),
        ("general.parameter_count", gguf_bytes.UINT64, params),
        ("llama.block_count", gguf_bytes.UINT32, 16),
        ("llama.embedding_length", gguf_bytes.UINT32, 1024),
        ("llama.attention.head_count", gguf_bytes.UINT32, 16),
        ("llama.attention.head_count_kv", gguf_bytes.UINT32, 4),
        ("llama.context_length", gguf_bytes.UINT32, 1),
    ]))
    return path


def bench_output(weight_bytes, quant, decode=None, prompt=None):
    """The real llama-bench's JSON with this family's model and rates: the rate is the median of
    the samples, whose mean (avg_ts, as llama-bench prints it) lies above it."""
    tests = json.loads(FIXTURE.read_text())
    for test in tests:
        rate = (prompt or PROMPT)[quant] if test["n_prompt"] > 0 else (decode or DECODE)[quant]
        samples = [rate * 0.9, rate, rate * 1.3]
        test.update(model_size=int(weight_bytes), model_n_params=PARAMS, avg_ts=sum(samples) / len(samples),
                    samples_ts=samples)
    return json.dumps(tests, indent=2)


def rows_by_quant(report):
    return {row["quantization"]: row for row in report["rows"]}


@pytest.fixture
def prober(world, monkeypatch):
    world.log = world.work / "runs.log"
    monkeypatch.setenv("LOG", str(world.log))
    world.model_file = metadata_model(world.work / "m.gguf", PARAMS)
    # A first plan keeps the machine record, whose measured figures give way to round ones the
    # arithmetic below can use; the plan before llama-bench is there, from the instruction-set
    # table, on that machine.
    plan(str(world.model_file), gpu="cpu")
    [kept] = world.cache.glob("bandwidth-*.json")
    record = json.loads(kept.read_text())
    record.update(cpu_gb_per_s=GB_PER_S, core_ghz=CORE_GHZ)
    kept.write_text(json.dumps(record))
    world.table = plan(str(world.model_file), gpu="cpu")
    world.weight_bytes = WEIGHT_BYTES
    stand_ins.tool(world.bin, "llama-bench", LLAMA_BENCH)
    (world.bin / ".version").write_text(VERSION_OUTPUT)
    world.set_rates = lambda decode=None, prompt=None: [
        (world.bin / f".bench-{q}.json").write_text(bench_output(world.weight_bytes[q], q, decode, prompt))
        for q in PROBES]
    world.set_rates()
    world.runs = lambda: [line for line in world.log.read_text().splitlines()] if world.log.exists() else []
    return world


def kept_record(world):
    [kept] = world.cache.glob("bandwidth-*.json")
    return json.loads(kept.read_text())


def test_the_probe_times_every_family_once_and_the_plan_gives_its_figures_back(prober, capfd):
    report = plan(str(prober.model_file), gpu="cpu")
    err = capfd.readouterr().err
    # Progress while it runs: each family timed and its figures.
    for quant in QUANTS + IQUANTS:
        assert f"Kernel probe: timing {FAMILY_OF[quant]} (" in err
        assert f"Kernel probe: {FAMILY_OF[quant]} decodes {DECODE[FILE_OF[quant]]:.1f} tokens/s" in err
    bench_runs = [line for line in prober.runs() if line.startswith("bench ")]
    assert len(bench_runs) == len(PROBES)
    cores = report["machine"]["core_count"]
    for line in bench_runs:
        args = line.split()
        assert args[args.index("-t") + 1] == str(cores)
        assert args[args.index("-ngl") + 1] == "0"
        assert args[args.index("-o") + 1] == "json"
        assert int(args[args.index("-r") + 1]) >= 3  # a median of repetitions, after llama-bench's warm-up

    kernels = report["kernels"]
    assert kernels["source"] == "kernel probe, measured now"
    assert kernels["probe"]["llama_build"] == VERSION
    record = kept_record(prober)
    probe = record["kernel_probe"]
    assert probe["llama_build"] == VERSION
    assert probe["cpu_flags"]
    assert kernels["probe"]["measured_at"] == probe["measured_at"]

    machine = report["machine"]
    assert (machine["cpu_gb_per_s"], machine["core_ghz"]) == (GB_PER_S, CORE_GHZ)
    # The cycles per weight that leave, beside reading the weights, the measured time; per core,
    # at 2 GHz over 250 million weights (8 cycles per weight for each second):
    #   F16:    1/2   s - 500,000,000 B / 5 GB/s = 0.5      - 0.1      = 0.4       s -> 3.2
    #   Q8_0:   1/3.5 s - 265,625,000 B / 5 GB/s = 0.285714 - 0.053125 = 0.232589  s -> 1.860714
    #   Q4_K_M: 1/5   s - 151,562,500 B / 5 GB/s = 0.2      - 0.030313 = 0.169688  s -> 1.3575
    #   Q4_0:   1/6   s - 140,625,000 B / 5 GB/s = 0.166667 - 0.028125 = 0.138542  s -> 1.108333
    #   IQ4_XS: 1/4   s - 136,875,000 B / 5 GB/s = 0.25     - 0.027375 = 0.222625  s -> 1.781
    #   IQ4_NL: 1/5   s - 144,062,500 B / 5 GB/s = 0.2      - 0.028813 = 0.171188  s -> 1.3695
    #   IQ3_M:  1/2.5 s - 116,875,000 B / 5 GB/s = 0.4      - 0.023375 = 0.376625  s -> 3.013
    decode_cycles_per_core = {"F16": 3.2, "Q8_0": 1.860714, "Q4_K_M": 1.3575, "Q4_0": 1.108333, "IQ4_XS": 1.781,
                              "IQ4_NL": 1.3695, "IQ3_M": 3.013}
    # Prompts: beside the weights, attention over the 512 cells of each of 16 blocks, 16 heads of
    # 64 keys and 64 values: 16,777,216 products, 0.067109 of the weights, at F16's prompt kernels
    # (40 tokens/s) 0.0016777 s a token. Q8_0: 1/55 + 0.0016777 = 0.0198595 s, 50.3536 tokens/s.
    # IQ4_XS: 1/45 + 0.0016777 = 0.0238999 s, 41.84110 tokens/s; IQ4_NL 1/48: 44.42262; IQ3_M 1/20: 19.35070.
    prompt_rates = {"F16": 37.48446, "Q8_0": 50.35363, "Q4_K_M": 33.05878, "Q4_0": 46.13031, "IQ4_XS": 41.84110,
                    "IQ4_NL": 44.42262, "IQ3_M": 19.35070}
    rows = rows_by_quant(report)
    assert len(probe["families"]) == len(PROBES)
    for quant in QUANTS + IQUANTS:
        family = next(f for f in probe["families"] if f["family"] == FAMILY_OF[quant])
        # The median of the repetitions, not their mean.
        assert family["decode_tokens_per_sec"] == DECODE[FILE_OF[quant]]
        assert family["prompt_tokens_per_sec"] == PROMPT[FILE_OF[quant]]
        assert family["decode_cycles_per_weight"] == pytest.approx(decode_cycles_per_core[quant] * cores, rel=1e-5)
        # So the plan of a model of the probe's size predicts what llama-bench measured.
        row = rows[quant]
        assert row["tokens_per_sec"] == pytest.approx(DECODE[FILE_OF[quant]], rel=0.01)
        assert row["prompt_tokens_per_sec"] == pytest.approx(prompt_rates[quant], rel=1e-5)
        assert row["time_to_first_token_ms"] == pytest.approx(512 / prompt_rates[quant] * 1000, rel=1e-5)
        assert row["kernel_source"].startswith(f"kernel probe {probe['measured_at']}, {VERSION}")
        assert row["tokens_per_sec"] != pytest.approx(rows_by_quant(prober.table)[quant]["tokens_per_sec"], rel=0.01)


def test_a_second_plan_reuses_the_probe_and_a_change_measures_again(prober, capfd):
    first = plan(str(prober.model_file), gpu="cpu")
    capfd.readouterr()
    second = plan(str(prober.model_file), gpu="cpu")
    assert "Kernel probe:" not in capfd.readouterr().err
    assert len([line for line in prober.runs() if line.startswith("bench ")]) == len(PROBES)
    assert second["kernels"]["source"] == f"kernel probe, measured {first['kernels']['probe']['measured_at']}"
    assert [r["tokens_per_sec"] for r in second["rows"]] == [r["tokens_per_sec"] for r in first["rows"]]

    # Another llama.cpp build: timed again.
    (prober.bin / ".version").write_text("version: 7100 (1234abc)")
    prober.set_rates(decode={q: r * 1.2 for q, r in DECODE.items()})
    third = plan(str(prober.model_file), gpu="cpu")
    err = capfd.readouterr().err
    assert "llama.cpp or the processor changed since the last probe" in err
    assert len([line for line in prober.runs() if line.startswith("bench ")]) == 2 * len(PROBES)
    assert third["kernels"]["probe"]["llama_build"] == "version: 7100 (1234abc)"
    for quant in QUANTS + IQUANTS:
        assert rows_by_quant(third)[quant]["tokens_per_sec"] == pytest.approx(DECODE[FILE_OF[quant]] * 1.2, rel=0.01)

    # Other processor flags in the record (as after a change of processor): timed again.
    path = next(prober.cache.glob("bandwidth-*.json"))
    record = json.loads(path.read_text())
    record["kernel_probe"]["cpu_flags"] = "fpu sse2"
    path.write_text(json.dumps(record))
    plan(str(prober.model_file), gpu="cpu")
    assert len([line for line in prober.runs() if line.startswith("bench ")]) == 3 * len(PROBES)
    assert kept_record(prober)["kernel_probe"]["cpu_flags"] != "fpu sse2"

    # And on request.
    again = plan(str(prober.model_file), gpu="cpu", remeasure=True)
    assert len([line for line in prober.runs() if line.startswith("bench ")]) == 4 * len(PROBES)
    assert again["kernels"]["source"] == "kernel probe, measured now"


def test_a_probe_kept_before_the_i_quants_had_families_serves_them_from_the_table(prober, capfd):
    plan(str(prober.model_file), gpu="cpu")
    path = next(prober.cache.glob("bandwidth-*.json"))
    record = json.loads(path.read_text())
    record["kernel_probe"]["families"] = [f for f in record["kernel_probe"]["families"]
                                          if f["family"] in ("F16", "Q8_0", "Q4_0", "K-quants", "Q5_0")]
    path.write_text(json.dumps(record))
    runs = len(prober.runs())
    capfd.readouterr()
    report = plan(str(prober.model_file), gpu="cpu")
    # The kept probe stands: nothing is timed, the older families keep their figures, and the
    # i-quants' come from the instruction-set table, every row with a speed.
    assert len(prober.runs()) == runs and "Kernel probe:" not in capfd.readouterr().err
    rows, table = rows_by_quant(report), rows_by_quant(prober.table)
    assert rows["Q4_0"]["tokens_per_sec"] == pytest.approx(DECODE["Q4_0"], rel=0.01)
    for quant in IQUANTS:
        assert rows[quant]["kernel_source"] == table[quant]["kernel_source"]
        assert rows[quant]["kernel_source"].startswith("instruction-set table")
        assert rows[quant]["tokens_per_sec"] == table[quant]["tokens_per_sec"]
    families = {f["family"]: f["source"] for f in report["kernels"]["families"]}
    assert families["IQ3_S"].startswith("instruction-set table") and families["Q4_0"].startswith("kernel probe")


def test_the_probe_leaves_no_model_behind_and_clears_a_killed_probes(prober):
    folder = prober.cache / "kernel-probe"
    folder.mkdir(parents=True)
    # What a probe killed while writing or timing leaves.
    (folder / "Q4_0.gguf").write_bytes(b"GGUF" + bytes(1000))
    (folder / "F16.gguf.tmp-1234").write_bytes(bytes(1000))
    plan(str(prober.model_file), gpu="cpu")
    assert sorted(p.name for p in folder.iterdir()) == ["probe.lock"]
    # Each family's model was there, at its own quantisation, while llama-bench ran.
    models = [line.split()[1] for line in prober.runs() if line.startswith("bench ")]
    assert [Path(m).name for m in models] == [f"{q}.gguf" for q in ("F16", "Q8_0", "Q4_0", "Q4_K_M", "Q5_0", "IQ4_XS",
                                                                    "IQ4_NL", "IQ3_S")]


def test_a_probe_beside_other_work_is_timed_again_and_not_kept(prober, capfd):
    # Q8_0's runs go beside a busy loop the tool neither waits for nor owns.
    disturbing = LLAMA_BENCH.replace(
        'cat "$out"\n',
        'case "$model" in *Q8_0.gguf) (timeout 0.6 sh -c "while :; do :; done" &) ; sleep 0.5 ;; esac\ncat "$out"\n')
    assert disturbing != LLAMA_BENCH
    stand_ins.tool(prober.bin, "llama-bench", disturbing)
    report = plan(str(prober.model_file), gpu="cpu")
    err = capfd.readouterr().err
    assert "other work kept" in err and "beside Q8_0; timing it again" in err
    q8_runs = [line for line in prober.runs() if line.startswith("bench ") and "Q8_0.gguf" in line]
    assert len(q8_runs) == 2
    # Its figures serve this plan, but the next one probes again.
    assert report["kernels"]["source"] == "kernel probe, measured now"
    assert "other work ran beside the kernel probe: its figures serve this plan only and are not kept" in report["notes"]
    assert kept_record(prober).get("kernel_probe") is None
    stand_ins.tool(prober.bin, "llama-bench", LLAMA_BENCH)
    again = plan(str(prober.model_file), gpu="cpu")
    assert again["kernels"]["source"] == "kernel probe, measured now"
    assert kept_record(prober)["kernel_probe"] is not None


@pytest.mark.parametrize("broken", ["F16", "all"])
def test_a_probe_that_fails_is_a_note_and_the_table_stands_in(prober, broken):
    for probe in PROBES:
        if broken == "all" or probe == broken:
            (prober.bin / f".bench-{probe}.json").unlink()
    report = plan(str(prober.model_file), gpu="cpu")
    rows = rows_by_quant(report)
    table_rows = rows_by_quant(prober.table)
    assert any("the kernel probe could not time F16: llama-bench failed" in note and "failed to load model" in note
               for note in report["notes"])
    if broken == "all":
        assert any(note.startswith("the kernel probe failed:") for note in report["notes"])
        assert report["kernels"]["source"].startswith("instruction-set table")
        assert report["kernels"]["probe"] is None
        assert "kernel_probe" not in kept_record(prober) or kept_record(prober)["kernel_probe"] is None
    else:
        # The families that ran are used; F16 keeps the table's figures.
        assert rows["Q8_0"]["tokens_per_sec"] == pytest.approx(DECODE["Q8_0"], rel=0.01)
        assert rows["F16"]["kernel_source"] == table_rows["F16"]["kernel_source"]
    assert rows["F16"]["tokens_per_sec"] == table_rows["F16"]["tokens_per_sec"]


def test_without_llama_bench_the_instruction_set_table_is_named(world):
    report = plan(str(metadata_model(world.work / "m.gguf", PARAMS)), gpu="cpu")
    kernels = report["kernels"]
    assert kernels["probe"] is None
    assert kernels["source"] == f"instruction-set table ({kernels['instruction_set']})"
    assert any(note.startswith("llama-bench is not installed, so no kernel probe") and kernels["instruction_set"] in note
               for note in report["notes"])
    for row in report["rows"]:
        assert row["kernel_source"].startswith("instruction-set table")
        if kernels["instruction_set"] != "generic":
            assert row["prompt_tokens_per_sec"] > 0
            assert row["time_to_first_token_ms"] == pytest.approx(512 / row["prompt_tokens_per_sec"] * 1000)
    assert not list(world.cache.glob("kernel-probe"))


@pytest.mark.parametrize("tokens", [1, 512, 4096])
def test_the_time_to_first_token_follows_the_prompt_length(world, tokens):
    report = plan(str(metadata_model(world.work / "m.gguf", PARAMS)), gpu="cpu", prompt_tokens=tokens)
    assert report["prompt_tokens"] == tokens
    for row in report["rows"]:
        if row["prompt_tokens_per_sec"] is not None:
            assert row["time_to_first_token_ms"] == pytest.approx(tokens / row["prompt_tokens_per_sec"] * 1000)


@pytest.mark.parametrize("tokens", [0, -1, 1 << 25, 2.5, "512"])
def test_a_prompt_length_outside_its_range_is_refused(world, tokens):
    with pytest.raises((ValueError, TypeError)):
        plan(str(world.model), prompt_tokens=tokens)


def test_an_onnx_plan_runs_no_probe(prober):
    import onnx_models
    model = prober.work / "decoder.onnx"
    model.write_bytes(onnx_models.decoder().SerializeToString())
    report = plan(str(model), gpu="cpu")
    assert report["kernels"] is None
    assert not [line for line in prober.runs() if line.startswith("bench ")]
