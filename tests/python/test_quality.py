"""quenrith.quality and `quenrith quality`: each quantised copy of the tiny sample compared with
the sample itself by the real llama-perplexity (copies made by the real llama-quantize), the
figures kept for a later call, a text too short for the context, and a llama-perplexity that
fails or prints no figures (stand-ins first on PATH)."""

import json
import os
import subprocess
import sys

import pytest

import quenrith
import stand_ins
from machine_records import seed_home
from must_run import unavailable
from stand_ins import path_with, printing
from test_real_tools import gguf, real_tool, small_model  # noqa: F401 (a fixture)

pytestmark = pytest.mark.real_tools

WORDS = ("the model reads every weight once per token while the cache holds keys and values for "
         "each position and the copies trade precision for speed").split()


def write_text(path, words):
    path.write_text(" ".join(WORDS[i % len(WORDS)] for i in range(words)) + "\n")
    return path


@pytest.fixture
def quality_world(tmp_path, monkeypatch, sample_model):
    for name in ("llama-perplexity", "llama-quantize"):
        real_tool(name)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    model = tmp_path / "tiny-llama.gguf"
    model.write_bytes(sample_model.read_bytes())
    return tmp_path, home, model


def test_every_copy_gets_its_figures_and_a_later_call_costs_nothing(quality_world):
    tmp_path, home, model = quality_world
    text = write_text(tmp_path / "text.txt", 3000)
    report = quenrith.quality(str(model), ["Q8_0", "Q4_0"], text_path=str(text), context_length=128)

    assert [row["quantization"] for row in report["rows"]] == ["Q8_0", "Q4_0"]
    assert report["context_length"] == 128 and report["chunks"] > 0 and report["scored_tokens"] > 0
    assert report["source_perplexity"]["value"] > 1
    for row in report["rows"]:
        assert 0 <= row["same_top_percent"]["value"] <= 100
        assert row["ppl_ratio"]["value"] > 0
        assert abs(row["mean_kld"]["value"]) < 1, row  # random weights: the copies barely differ
        assert row["from_cache"] is False
    # Coarser weights never agree better with the source than finer ones.
    q8, q4 = report["rows"]
    assert q8["mean_kld"]["value"] <= q4["mean_kld"]["value"] + 1e-6
    cache = home / ".brimlow" / "cache"
    assert not list(cache.glob(".quality-logits*")), "the logits file is removed when the call ends"

    again = quenrith.quality(str(model), ["Q4_0"], text_path=str(text), context_length=128)
    assert again["rows"][0]["from_cache"] is True
    assert again["rows"][0]["mean_kld"] == q4["mean_kld"]
    assert again["source_perplexity"] == report["source_perplexity"]


def test_figures_that_cannot_be_kept_are_said(quality_world, capfd):
    tmp_path, home, model = quality_world
    text = write_text(tmp_path / "text.txt", 3000)
    quenrith.quality(str(model), ["Q8_0"], text_path=str(text), context_length=128)
    [kept_file] = (home / ".brimlow" / "cache").glob("quality-*.json")
    # A folder where the figures go: they are read as missing and cannot be written.
    kept_file.unlink()
    kept_file.mkdir()
    capfd.readouterr()

    report = quenrith.quality(str(model), ["Q8_0"], text_path=str(text), context_length=128)
    assert report["rows"][0]["from_cache"] is False
    err = capfd.readouterr().err
    assert "Warning: could not keep the quality figures: " in err, err
    assert kept_file.name in err.split("could not keep the quality figures: ", 1)[1]


@pytest.mark.parametrize("plant, rescored", [
    (lambda kept: kept["copies"]["Q4_0"]["mean_kld"].update(value=-5.0), ["Q4_0"]),
    (lambda kept: kept["copies"]["Q4_0"].update(p99_kld=1e300), ["Q4_0"]),
    (lambda kept: kept["copies"]["Q4_0"]["same_top_percent"].update(value=250.0), ["Q4_0"]),
    (lambda kept: kept["copies"]["Q4_0"]["ppl_ratio"].update(error=-1.0), ["Q4_0"]),
    (lambda kept: kept["source_perplexity"].update(value=0.5), ["Q8_0", "Q4_0"]),
    (lambda kept: kept["source_perplexity"].update(value=1e300), ["Q8_0", "Q4_0"]),
], ids=["negative KLD", "p99 KLD of 1e300", "same top 250 %", "negative error", "perplexity below 1",
        "perplexity of 1e300"])
def test_kept_figures_no_model_gives_are_scored_again(quality_world, plant, rescored):
    tmp_path, home, model = quality_world
    text = write_text(tmp_path / "text.txt", 3000)
    first = quenrith.quality(str(model), ["Q8_0", "Q4_0"], text_path=str(text), context_length=128)
    [kept_file] = (home / ".brimlow" / "cache").glob("quality-*.json")
    kept = json.loads(kept_file.read_text())
    plant(kept)
    kept_file.write_text(json.dumps(kept))

    again = quenrith.quality(str(model), ["Q8_0", "Q4_0"], text_path=str(text), context_length=128)
    assert [row["quantization"] for row in again["rows"] if not row["from_cache"]] == rescored
    assert again["source_perplexity"]["value"] == pytest.approx(first["source_perplexity"]["value"], rel=1e-3)
    for before, after in zip(first["rows"], again["rows"]):
        assert after["mean_kld"]["value"] == pytest.approx(before["mean_kld"]["value"], abs=1e-4)
        assert after["same_top_percent"]["value"] == pytest.approx(before["same_top_percent"]["value"], abs=0.01)


def test_a_text_too_short_for_the_context_names_both_lengths(quality_world):
    tmp_path, home, model = quality_world
    text = write_text(tmp_path / "short.txt", 20)
    with pytest.raises(RuntimeError, match=r"the text holds \d+ tokens, too few for a context of 128 tokens: "
                                           r"llama-perplexity needs at least 256"):
        quenrith.quality(str(model), ["Q8_0"], text_path=str(text), context_length=128)
    assert not list((home / ".brimlow" / "cache").glob(".quality-logits*"))


@pytest.mark.parametrize("output, status, message", [
    ("0.00.010 E llama_model_load: error loading model: tensor data is not within the file bounds\n", 1,
     r"llama-perplexity exited with code 1: 0.00.010 E llama_model_load: error loading model"),
    ("0.00.043.697 I perplexity: calculating perplexity over 3 chunks, n_ctx=128, batch_size=2048, n_seq=16\n"
     "Final estimate: PPL = 270.1 +/- 0.1\n", 0, r"printed no KL divergence statistics \(Mean KLD, Median KLD"),
    ("Final estimate: PPL = 270.1 +/- 0.1\n", 0, r"llama-perplexity printed no chunk count"),
    ("[1]270.0,[2]270.1,\n", 0, r"printed no final perplexity estimate"),
])
def test_a_failing_or_silent_llama_perplexity_is_a_clear_error(quality_world, monkeypatch, output, status, message):
    tmp_path, home, model = quality_world
    stand_ins = tmp_path / "bin"
    stand_ins.mkdir()
    printing(stand_ins, "llama-perplexity", output, status)
    monkeypatch.setenv("PATH", path_with(stand_ins))
    text = write_text(tmp_path / "text.txt", 500)
    with pytest.raises(RuntimeError, match=message):
        quenrith.quality(str(model), ["Q8_0"], text_path=str(text), context_length=128, use_cache=False)


@pytest.mark.parametrize("text_bytes, context, chunks, scored_chunks", [
    (1000, 128, None, 6),   # fewer than the default 8 fit in the four fifths scored (799 bytes)
    (1000, 128, 3, 3),
    (5000, 256, None, 8),
    (700, 256, None, 2),
])
def test_the_report_counts_the_chunks_and_tokens_llama_perplexity_scored(quality_world, monkeypatch, text_bytes,
                                                                        context, chunks, scored_chunks):
    tmp_path, home, model = quality_world
    stand_in_bin = tmp_path / "bin"
    stand_in_bin.mkdir()
    stand_ins.llama_perplexity(stand_in_bin, stand_ins.COPY_KLD)
    monkeypatch.setenv("PATH", path_with(stand_in_bin))
    text = tmp_path / "text.txt"
    text.write_bytes(b"a " * (text_bytes // 2))
    report = quenrith.quality(str(model), ["Q8_0"], text_path=str(text), context_length=context, chunks=chunks,
                              use_cache=False)
    assert report["chunks"] == scored_chunks
    # Each chunk's tokens from its middle to the last but one.
    assert report["scored_tokens"] == scored_chunks * (context // 2 - 1)


def test_an_onnx_model_is_refused(tmp_path):
    model = tmp_path / "model.onnx"
    model.write_bytes(b"\x08\x07")
    with pytest.raises(RuntimeError, match="reads GGUF models only"):
        quenrith.quality(str(model))


def test_the_command_prints_a_row_per_copy_and_json_on_request(quality_world):
    tmp_path, home, model = quality_world
    env = dict(os.environ, HOME=str(home))
    command = [sys.executable, "-m", "quenrith", "quality", str(model), "--context", "128"]
    shown = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert lines[0] == f"Quality of the copies of {model}, against the model itself"
    assert "quality_text.txt" in lines[1], "the package's own text by default"
    table = [line.split()[0] for line in lines[4:] if line.startswith("  ") and not line.startswith("  note")]
    # The standard copies, and two made with an importance matrix beside them.
    assert table == ["quant", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M", "Q4_K_M+imatrix", "IQ4_XS", "Q4_0", "Q3_K_M"]
    assert "  IQ4_XS (imatrix)" in shown.stdout

    as_json = subprocess.run(command + ["--json"], capture_output=True, text=True, env=env, timeout=600)
    assert as_json.returncode == 0, as_json.stderr
    report = json.loads(as_json.stdout)
    assert [row["quantization"] for row in report["rows"]] == ["Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M", "Q4_K_M+imatrix",
                                                             "IQ4_XS", "Q4_0", "Q3_K_M"]
    assert [row["quantization"] for row in report["rows"] if row["imatrix"]] == ["Q4_K_M+imatrix", "IQ4_XS"]
    assert all(row["from_cache"] for row in report["rows"]), "the first call's figures are kept"


@pytest.fixture
def small_disk(tmp_path):
    """A 66 MiB file system for HOME: room for the copies and a few chunks of logits beside the
    64 MiB the logits leave free. Needs the right to mount, which CI's root has."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=66m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        unavailable(f"cannot mount a small file system here: {mounted.stderr.strip()}")
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=False)


def test_the_logits_take_only_the_chunks_the_free_space_holds(quality_world, small_disk, monkeypatch):
    tmp_path, _, model = quality_world
    monkeypatch.setenv("HOME", str(small_disk))
    text = write_text(tmp_path / "text.txt", 20000)  # far more chunks than 2 MiB of logits hold
    report = quenrith.quality(str(model), ["Q8_0"], text_path=str(text), context_length=128, chunks=10000)
    assert report["rows"] and report["chunks"] >= 1
    assert any(note.startswith(f"the logits of at most {report['chunks']} chunks fit in the free space")
               for note in report["notes"]), report["notes"]
    assert not list((small_disk / ".brimlow" / "cache").glob("quality-*.json")), "a partial score is not kept"

    # Filled up to the margin, the disk holds no chunk at all: a clear error before anything runs.
    filler = small_disk / "filler"
    free = os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize
    filler.write_bytes(b"\0" * (free - (64 << 20) + 4096))
    with pytest.raises(RuntimeError, match=r"not enough free disk space in '.*' for the source's logits: \d+ MB free"):
        quenrith.quality(str(model), ["Q8_0"], text_path=str(text), context_length=128, use_cache=False)


def test_the_small_samples_copies_order_as_a_trained_models_and_the_budget_decides(tmp_path, monkeypatch, small_model,
                                                                                   probed_machine):
    for name in ("llama-perplexity", "llama-quantize", "llama-completion"):
        real_tool(name)
    monkeypatch.setenv("HOME", str(tmp_path))
    seed_home(tmp_path, probed_machine)
    report = quenrith.quality(str(small_model), ["Q8_0", "Q5_K_M", "Q4_0"])
    kld = {row["quantization"]: row["mean_kld"]["value"] for row in report["rows"]}
    # The generator's spreads put the copies where trained models' copies lie.
    assert 0.0003 < kld["Q8_0"] < 0.005 < kld["Q5_K_M"] < 0.05 < 0.1 < kld["Q4_0"] < 0.5, kld

    # Measured under a tight and a loose budget: the copy chosen keeps to it; the figures are reused.
    for budget in (0.005, 0.5):
        measured = quenrith.measure(str(small_model), budget_s=60, repetitions=1, max_kld=budget,
                                    output_path=str(tmp_path / "chosen.gguf"))
        winner = measured.rows[0]
        assert winner["source_file"] or winner["quality"]["mean_kld"]["value"] <= budget, winner
        over = {copy["quantization"] for copy in measured.quality if copy["standing"] in ("over", "over by order")}
        assert {row["quantization"] for row in measured.rows}.isdisjoint(over)
        if budget == 0.005:
            # Q5_K_M scored over the budget places Q4_0 over it by order, unscored.
            assert {"Q5_K_M", "Q4_0"} <= over
        else:
            assert "Q4_0" not in over


# --- copies made with an importance matrix ----------------------------------------------------------

def tensor_types(path):
    return {tensor.tensor_type.name for tensor in gguf.GGUFReader(str(path)).tensors}


def test_an_iq4_xs_copy_is_made_with_the_matrix_of_one_part_of_the_text_and_scored_on_the_rest(
        tmp_path, monkeypatch, small_model, capfd):
    for name in ("llama-perplexity", "llama-quantize", "llama-imatrix"):
        real_tool(name)
    monkeypatch.setenv("HOME", str(tmp_path))
    text = write_text(tmp_path / "text.txt", 6000)
    kinds = ["Q4_K_M", "Q4_K_M+imatrix", "IQ4_XS"]
    report = quenrith.quality(str(small_model), kinds, text_path=str(text), context_length=128, chunks=4)
    err = capfd.readouterr().err

    assert [row["quantization"] for row in report["rows"]] == kinds
    assert [row["imatrix"] for row in report["rows"]] == [False, True, True]
    for row in report["rows"]:
        assert 0 < row["mean_kld"]["value"] < 1 and row["file_bytes"] > 0, row
    # IQ4_XS stores fewer bytes than Q4_K_M.
    q4, _, iq4 = report["rows"]
    assert iq4["file_bytes"] < q4["file_bytes"]

    # One matrix, computed once by llama-imatrix over the calibration part; the copies made with it
    # carry its key, and hold the kind they are named after.
    cache = tmp_path / ".brimlow" / "cache"
    [matrix] = cache.glob("quants/*/imatrix-*.gguf")
    key = matrix.stem.removeprefix("imatrix-")
    assert err.count("Importance matrix computed with llama-imatrix") == 1, err
    [iq4_copy] = cache.glob(f"quants/*/iq4_xs-imatrix-{key}.gguf")
    assert "IQ4_XS" in tensor_types(iq4_copy)
    assert cache.glob(f"quants/*/q4_k_m-imatrix-{key}.gguf") and cache.glob("quants/*/q4_k_m.gguf")

    # The matrix read one part of the text, the scores the other: no byte of the text is in both.
    whole = text.read_text()
    [calibration] = cache.glob("texts/*/calibration.txt")
    [scored] = cache.glob("texts/*/evaluation.txt")
    assert len(calibration.read_text()) + 1 + len(scored.read_text()) == len(whole)
    assert whole.startswith(calibration.read_text()) and whole.endswith(scored.read_text())
    assert report["texts"] == (f"importance matrices are computed on the first {len(calibration.read_text())} bytes "
                               f"of '{text}'; copies are scored on the other {len(scored.read_text())}")

    # A later call reuses the copies and the figures: llama-imatrix does not run again.
    again = quenrith.quality(str(small_model), kinds, text_path=str(text), context_length=128, chunks=4)
    assert all(row["from_cache"] for row in again["rows"])
    assert "Importance matrix computed" not in capfd.readouterr().err


def test_a_calibration_text_of_ones_own_leaves_the_whole_text_to_score_and_must_differ(quality_world):
    tmp_path, home, model = quality_world
    real_tool("llama-imatrix")
    text = write_text(tmp_path / "text.txt", 3000)
    calibration = tmp_path / "calibration.txt"
    calibration.write_text(" ".join(reversed(text.read_text().split())) + "\n")
    report = quenrith.quality(str(model), ["Q4_K_M+imatrix"], text_path=str(text), context_length=128,
                              calibration_path=str(calibration))
    assert report["texts"] == (f"importance matrices are computed on '{calibration}'; copies are scored on the whole "
                               f"of '{text}'")
    assert report["rows"][0]["imatrix"] is True

    same = tmp_path / "same.txt"
    same.write_bytes(text.read_bytes())
    with pytest.raises(RuntimeError, match="holds the same bytes as the evaluation text"):
        quenrith.quality(str(model), ["Q4_K_M+imatrix"], text_path=str(text), calibration_path=str(same))


def test_a_failing_llama_imatrix_is_a_clear_error_and_leaves_no_matrix(quality_world, monkeypatch):
    tmp_path, home, model = quality_world
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stand_ins.install(bin_dir, "llama-imatrix",
                      '[ "$1" = "--version" ] && { echo "version: 1 (abc)"; exit 0; }\n'
                      'echo "0.00.005.984 E compute_imatrix: you need at least 256 tokens for a context of 128 '
                      'tokens" >&2\nexit 1\n')
    monkeypatch.setenv("PATH", path_with(bin_dir))
    text = write_text(tmp_path / "text.txt", 3000)
    with pytest.raises(RuntimeError, match=r"could not make the IQ4_XS copy: could not compute the importance matrix: "
                                           r"llama-imatrix exited with code 1: .* E compute_imatrix: you need at least"):
        quenrith.quality(str(model), ["Q8_0", "IQ4_XS"], text_path=str(text), context_length=128)
    assert not list((home / ".brimlow" / "cache").glob("quants/*/*imatrix*"))
