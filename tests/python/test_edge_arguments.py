"""Arguments a hostile or unlucky caller may pass: NULs, undecodable file names, odd numbers,
and imports from a sub-interpreter."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import brimlow
import quenrith

EDITIONS = [quenrith, brimlow]


@pytest.mark.parametrize("edition", EDITIONS, ids=lambda m: m.__name__)
@pytest.mark.parametrize("call", [
    lambda m: m.analyze_model("/etc/passwd\0.gguf"),
    lambda m: m.optimize("/etc/passwd\0.gguf", "gguf"),
    lambda m: m.optimize("model.gguf", "gguf", output_path="out\0.gguf"),
    lambda m: m.convert_gguf_to_onnx("in\0.gguf", "out.onnx"),
    lambda m: m.convert_onnx_to_gguf("in.onnx", "out\0.gguf"),
], ids=["analyze", "optimize model", "optimize output", "to onnx", "to gguf"])
def test_a_nul_in_a_path_is_refused_rather_than_cutting_the_path(edition, call):
    with pytest.raises(ValueError, match="^embedded null character$"):
        call(edition)


def test_error_texts_stay_whole_past_a_nul():
    with pytest.raises(RuntimeError) as raised:
        quenrith.optimize("model.gguf", "gg\0uf")
    assert str(raised.value) == "unknown model format 'gg\0uf'; expected 'onnx' or 'gguf'"


def test_a_file_name_that_is_not_utf8_is_read(sample_model, tmp_path):
    # Python spells such a name with surrogate escapes; it must reach the same file.
    undecodable = os.path.join(os.fsencode(tmp_path), b"caf\xe9.gguf")
    shutil.copy(sample_model, undecodable)
    name = os.fsdecode(undecodable)
    assert "\udce9" in name
    assert quenrith.analyze_model(name)["param_count"] == quenrith.analyze_model(str(sample_model))["param_count"]


@pytest.mark.parametrize("edition", EDITIONS, ids=lambda m: m.__name__)
@pytest.mark.parametrize("ceiling, shown", [(float("nan"), "nan"), (0, "0.0"), (-5.5, "-5.5"), (float("-inf"), "-inf")])
def test_a_latency_ceiling_must_be_a_positive_number(edition, tmp_path, monkeypatch, capfd, ceiling, shown):
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(ValueError) as raised:
        edition.optimize(str(tmp_path / "m.gguf"), "gguf", max_latency_ms=ceiling)
    assert str(raised.value) == f"max_latency_ms must be a positive number, got {shown}"
    assert capfd.readouterr().err == ""  # refused before any work


def test_a_latency_ceiling_too_large_for_a_float_overflows_as_float_does(tmp_path):
    with pytest.raises(OverflowError) as raised:
        quenrith.optimize(str(tmp_path / "m.gguf"), "gguf", max_latency_ms=10**400)
    with pytest.raises(OverflowError) as reference:
        float(10**400)
    assert str(raised.value) == str(reference.value)


@pytest.mark.parametrize("module", ["quenrith._quenrith", "brimlow._brimlow"])
def test_importing_in_a_sub_interpreter_is_an_import_error_not_a_hang(module):
    pytest.importorskip("_xxsubinterpreters")
    script = textwrap.dedent(f"""
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        interpreters.run_string(interpreter, '''
        try:
            import {module}
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("imported")
        ''')
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    name = module.rsplit(".", 1)[1]
    assert done.stdout == f"ImportError: {name} cannot be imported in a sub-interpreter\n"
