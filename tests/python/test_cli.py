"""The command line, `python3 -m quenrith`: each sub-command's readable and JSON output, exit
statuses, and the module's error texts on standard error. Runs the installed package in a child
interpreter with a PATH of stand-ins and a home of its own."""

import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quenrith
import stand_ins


@pytest.fixture
def env(world):
    """The shared world, with the environment it sets up passed on to the child interpreter."""
    return {"bin": world.bin, "home": world.home, "model": world.model, "tmp": world.work,
            "environ": dict(os.environ)}


def run(env, *args):
    return subprocess.run([sys.executable, "-m", "quenrith", *map(str, args)], env=env["environ"], cwd=env["tmp"],
                          capture_output=True, text=True, timeout=120)


def test_console_script_is_declared():
    [entry] = [e for e in importlib.metadata.entry_points(group="console_scripts") if e.name == "quenrith"]
    assert entry.value == "quenrith.__main__:main"


def rows(lines):
    """The "  label  value" rows of readable output as a dict; labels may hold single spaces."""
    return dict(re.fullmatch(r"  (\S+(?: \S+)*) {2,}(.*)", line).groups() for line in lines)


def test_optimize_prints_the_chosen_configuration(env):
    done = run(env, "optimize", env["model"], "--no-cache")
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0] == f"Best configuration for {env['model']}"
    # The estimate depends only on the processor, so a JSON run shows the same result.
    record = json.loads(run(env, "optimize", env["model"], "--no-cache", "--json").stdout)
    config, metrics = record["config"], record["metrics"]
    # The plan's table follows the choice, after a blank line.
    assert out[out.index("") + 1].startswith(f"Plan for {env['model']}")
    assert rows(out[1:out.index("")]) == {
        "runtime": config["runtime"],
        "quantization": config["quantization"],
        "threads": str(config["threads"]),
        "batch size": str(config["batch_size"]),
        "GPU layers": str(config["gpu_layers"]),
        "throughput": f"{metrics['tokens_per_sec']:.1f} tokens/s",
        "latency": f"{metrics['latency_ms']:.1f} ms per token",
        "peak memory": f"{metrics['peak_memory_mb']} MB",
        "re-quantized": "not written (see the warning above)",
    }
    assert "[Stage 1/4] Hardware: " in done.stderr
    # --no-cache neither reads nor writes results; only the machine's bandwidth is kept.
    cache = env["home"] / ".brimlow" / "cache"
    assert [p.name for p in cache.iterdir() if not p.name.startswith("bandwidth-")] == []


def test_optimize_json_is_the_whole_result_and_fills_the_cache(env):
    done = run(env, "optimize", env["model"], "--json")
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)
    assert list(record) == ["model_path", "output_path", "config", "metrics"]
    assert record["model_path"] == str(env["model"]) and record["output_path"] is None
    assert set(record["config"]) == {"runtime", "quantization", "threads", "batch_size", "gpu_layers"}
    # The entry is the result; whether a later process hits it depends on the free memory then.
    [entry] = (env["home"] / ".brimlow" / "cache").iterdir()
    assert json.loads(entry.read_text())["result"] == {"config": record["config"], "metrics": record["metrics"]}


def test_options_reach_optimize_and_tool_output_stays_off_stdout(env):
    # llama-quantize chatters on standard output; the JSON must stay parseable.
    log = env["tmp"] / "quantize.args"
    stand_ins.tool(env["bin"], "llama-quantize", f"echo 'main: quantizing'\nprintf '%s\\n' \"$@\" > '{log}'\n")
    done = run(env, "optimize", env["model"], "--format", "GGUF", "--gpu", "rtx 4090", "--latency", "100000",
               "--output", "out.gguf", "--no-cache", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["output_path"] == "out.gguf"
    assert "main: quantizing" in done.stderr
    assert "GPU=yes, VRAM=24576MB" in done.stderr
    assert log.read_text().splitlines()[:3] == ["--allow-requantize", str(env["model"]), "out.gguf"]


@pytest.mark.parametrize("args, message", [
    (["optimize", "{model}", "--latency", "1", "--no-cache"],
     "error:  cartesian fallback also failed: no compatible runtimes found \u2014 required runtime binaries are "
     "missing: llama-cli, ollama\n"),
    (["optimize", "{model}", "--gpu", "titan"], "error: Unknown GPU model: 'titan'. Try: 4090, 4080, 3090, 3080, "
                                                "3070, 2080ti, a100, h100, or 'cpu'\n"),
    (["optimize", "{tmp}/model.bin"], "error: cannot tell the format of {tmp}/model.bin from its name; pass --format "
                                      "gguf or --format onnx\n"),
    (["analyze", "{tmp}/absent.gguf"], "error: open GGUF file: {tmp}/absent.gguf: No such file or directory\n"),
    (["convert", "{tmp}/model.bin", "{tmp}/out.onnx"], "error: cannot tell the format of {tmp}/model.bin from its "
                                                       "name; pass --format gguf or --format onnx\n"),
])
def test_failures_exit_with_status_one_and_the_error_text(env, args, message):
    fill = lambda text: text.format(model=env["model"], tmp=env["tmp"])
    done = run(env, *map(fill, args))
    assert done.returncode == 1
    assert done.stdout == ""
    expected = fill(message)
    if expected.startswith("error:  cartesian"):
        assert expected in done.stderr and done.stderr.endswith("Try relaxing --latency or freeing RAM.\n")
    else:
        assert done.stderr.endswith(expected), done.stderr


@pytest.mark.parametrize("args", [[], ["optimize"], ["optimize", "m.gguf", "--latency", "fast"], ["frobnicate"]])
def test_command_line_mistakes_exit_with_status_two(env, args):
    done = run(env, *args)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: quenrith")


# Each value the module would refuse, refused before it is called, by the option's name; the
# bounds on either side of each range.
@pytest.mark.parametrize("args, flag, complaint", [
    (["optimize", "{model}", "--format", "PyTorch"], "--format", "invalid choice: 'pytorch' (choose from"),
    (["plan", "{model}", "--format", "safetensors"], "--format", "invalid choice: 'safetensors'"),
    (["optimize", "{model}", "--budget", "inf"], "--budget", "must be a positive finite number, got 'inf'"),
    (["optimize", "{model}", "--budget", "1e400"], "--budget", "must be a positive finite number, got '1e400'"),
    (["optimize", "{model}", "--budget", "nan"], "--budget", "must be a positive finite number, got 'nan'"),
    (["optimize", "{model}", "--budget", "0"], "--budget", "must be a positive finite number, got '0'"),
    (["export", "{model}", "{tmp}/bundle", "--budget", "-1"], "--budget", "must be a positive finite number"),
    (["optimize", "{model}", "--budget", "soon"], "--budget", "expected a number, got 'soon'"),
    (["optimize", "{model}", "--repetitions", "0"], "--repetitions", "must be between 1 and 1000, got '0'"),
    (["optimize", "{model}", "--repetitions", "1001"], "--repetitions", "must be between 1 and 1000, got '1001'"),
    (["optimize", "{model}", "--repetitions", "99999999999999999999"], "--repetitions", "must be between 1 and 1000"),
    (["optimize", "{model}", "--repetitions", "2.5"], "--repetitions", "expected an integer, got '2.5'"),
    (["optimize", "{model}", "--latency", "0"], "--latency", "must be a positive finite number, got '0'"),
    (["optimize", "{model}", "--latency", "inf"], "--latency", "must be a positive finite number, got 'inf'"),
    (["optimize", "{model}", "--latency", "-5"], "--latency", "must be a positive finite number, got '-5'"),
    (["plan", "{model}", "--context", "0"], "--context", "must be between 1 and 16777216, got '0'"),
    (["plan", "{model}", "--context", "16777217"], "--context", "must be between 1 and 16777216, got '16777217'"),
    (["plan", "{model}", "--context", str(2**64)], "--context", "must be between 1 and 16777216"),
    (["quality", "{model}", "--context", "1"], "--context", "must be between 2 and 16777216, got '1'"),
    (["quality", "{model}", "--context", "16777217"], "--context", "must be between 2 and 16777216"),
    (["quality", "{model}", "--chunks", "0"], "--chunks", "must be between 1 and 1048576, got '0'"),
    (["quality", "{model}", "--chunks", "1048577"], "--chunks", "must be between 1 and 1048576, got '1048577'"),
    # The file written would replace the model, whichever way the model is spelled.
    (["optimize", "{model}", "--output", "{model}"], "--output", "'{model}' is the model itself; name another file"),
    (["optimize", "{model}", "--estimate", "--output", "{tmp}/../{tmpname}/tiny-llama.gguf"], "--output",
     "'{tmp}/../{tmpname}/tiny-llama.gguf' is the model itself"),
    (["export", "{model}", "{tmp}/bundle", "--output", "{model}"], "--output", "'{model}' is the model itself"),
])
def test_invalid_option_values_are_usage_errors_naming_the_option(env, args, flag, complaint):
    fill = lambda text: text.format(model=env["model"], tmp=env["tmp"], tmpname=Path(env["tmp"]).name)
    before = Path(env["model"]).read_bytes()
    done = run(env, *map(fill, args))
    assert Path(env["model"]).read_bytes() == before
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"usage: quenrith {args[0]} ")
    assert done.stderr.splitlines()[-1].startswith(f"quenrith {args[0]}: error: argument {flag}: {fill(complaint)}"), \
        done.stderr


def test_the_module_refuses_the_values_just_past_the_command_lines_ranges(world):
    """The command line's ranges are the module's own: one step beyond each, the module refuses
    it too (and at the bound itself it does not)."""
    model = str(world.model)
    for beyond, inside in [({"context_length": 0}, {"context_length": 1}),
                           ({"context_length": 2**24 + 1}, {"context_length": 2**24})]:
        with pytest.raises(ValueError, match="context_length must be between 1 and 16777216"):
            quenrith.plan(model, gpu="cpu", **beyond)
        assert quenrith.plan(model, gpu="cpu", **inside)["context_length"] == inside["context_length"]
    for call, name, low, high in [(quenrith.quality, "context_length", 2, 2**24),
                                  (quenrith.quality, "chunks", 1, 2**20),
                                  (quenrith.measure, "repetitions", 1, 1000)]:
        for value in (low - 1, high + 1):
            with pytest.raises(ValueError, match=f"{name} must be between {low} and {high}, got {value}"):
                call(model, **{name: value})


@pytest.mark.parametrize("format_word", ["gguf", "GGUF", "Gguf"])
def test_the_format_is_taken_in_any_letter_case(env, format_word):
    done = run(env, "plan", env["model"], "--format", format_word, "--gpu", "cpu", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["format"] == "gguf"


def test_profile_readable_and_json(env):
    stand_ins.tool(env["bin"], "nvidia-smi", "printf 'NVIDIA GeForce RTX 3060, 12288, 8.6\\n'\n")
    readable = run(env, "profile")
    assert readable.returncode == 0, readable.stderr
    lines = readable.stdout.splitlines()
    assert lines[0] == "Hardware profile"
    assert lines[1].startswith("  CPU  ") and " cores, " in lines[1]
    assert lines[2].startswith("  RAM  ") and " MB available of " in lines[2]
    assert lines[3] == "  GPU  NVIDIA GeForce RTX 3060 (12288 MB, compute capability 8.6)"

    data = json.loads(run(env, "profile", "--json").stdout)
    assert list(data) == ["cpu", "gpu", "ram"]
    assert data["gpu"]["name"] == "NVIDIA GeForce RTX 3060"


def test_analyze_readable_and_json(env):
    data = json.loads(run(env, "analyze", env["model"], "--json").stdout)
    assert data == quenrith.analyze_model(str(env["model"]))
    readable = run(env, "analyze", env["model"]).stdout.splitlines()
    assert readable[0] == f"Model {env['model']}"
    assert [line.split()[-1] for line in readable[1:]] == [str(v) for v in data.values()]


def test_export_writes_the_bundle_of_the_optimised_model(env):
    done = run(env, "export", env["model"], env["tmp"] / "bundle", "--no-cache")
    assert done.returncode == 0, done.stderr
    bundle = env["tmp"] / "bundle"
    assert (bundle / "model.gguf").read_bytes() == env["model"].read_bytes()
    assert done.stdout.splitlines() == [
        f"Ollama bundle in {bundle}",
        f"  model      {bundle / 'model.gguf'}",
        f"  Modelfile  {bundle / 'Modelfile'}",
        "Import and run it with:",
        f"  ollama create mymodel -f {bundle / 'Modelfile'}",
        "  ollama run mymodel",
    ]
    manifest = json.loads(run(env, "export", env["model"], bundle, "--json").stdout)
    assert list(manifest) == ["model_gguf_path", "modelfile_path", "ollama_commands", "output_dir"]
    # The paths are the bundle's files, and the commands import its Modelfile and run the model.
    assert manifest["output_dir"] == str(bundle)
    assert manifest["model_gguf_path"] == str(bundle / "model.gguf")
    assert Path(manifest["model_gguf_path"]).read_bytes() == env["model"].read_bytes()
    assert manifest["modelfile_path"] == str(bundle / "Modelfile")
    modelfile = Path(manifest["modelfile_path"])
    assert modelfile.read_text().splitlines()[0] == "FROM ./model.gguf"  # beside the Modelfile
    assert modelfile.parent / "model.gguf" == Path(manifest["model_gguf_path"])
    assert manifest["ollama_commands"] == [f"ollama create mymodel -f {bundle / 'Modelfile'}", "ollama run mymodel"]


def test_the_printed_import_command_pasted_into_a_shell_runs_ollama_alone(env):
    folder = env["tmp"] / "o $(touch x)"
    done = run(env, "export", env["model"], folder, "--no-cache")
    assert done.returncode == 0, done.stderr
    [create] = [line.strip() for line in done.stdout.splitlines() if line.strip().startswith("ollama create")]
    args = env["tmp"] / "ollama.args"
    stand_ins.tool(env["bin"], "ollama", f"printf '%s\\n' \"$@\" > '{args}'\n")
    # With the system's utilities on PATH, so an unquoted $(touch x) would really run.
    shell_env = dict(env["environ"], PATH=f"{env['bin']}{os.pathsep}/usr/bin{os.pathsep}/bin")
    pasted = subprocess.run(["/bin/sh", "-c", create], env=shell_env, cwd=env["tmp"], timeout=60)
    assert pasted.returncode == 0
    assert not (env["tmp"] / "x").exists()
    assert args.read_text().splitlines() == ["create", "mymodel", "-f", str(folder / "Modelfile")]


def test_convert_picks_the_direction_from_the_input(env):
    pytest.importorskip("gguf")
    pytest.importorskip("onnx")
    env["environ"]["PATH"] = f"{env['bin']}{os.pathsep}{Path(sys.executable).parent}"
    if shutil.which("python3", path=env["environ"]["PATH"]) is None:
        pytest.skip("no python3 beside this interpreter")
    onnx_path = env["tmp"] / "m.onnx"
    done = run(env, "convert", env["model"], onnx_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{onnx_path}\n" and onnx_path.exists()
    back = env["tmp"] / "back.gguf"
    done = run(env, "convert", onnx_path, back)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{back}\n" and back.read_bytes()[:4] == b"GGUF"
