"""optimize() end to end: the pipeline's lines on standard error, the result cache under a
temporary HOME, the cartesian stage through stand-in tools, re-quantisation, the GPU override and
the format errors (argument errors: test_module_functions.py). PATH holds only the stand-ins each
test installs."""

import json
import os
import re
import shutil
import threading
import time

import pytest

import stand_ins
from quenrith import OptimizationResult, optimize

CACHE_HIT = "[quenrith] Cache hit \u2014 returning stored result (use --no-cache to force re-run)"
NO_QUANTIZE = ("[quenrith] Warning: quantization failed: llama-quantize not found \u2014 "
               "install llama.cpp to enable model quantization")
NOTHING_FROM_BAYES = ("[Bayes final] No successful evaluations \u2014 falling back to cartesian search. "
                      "Failure reasons: none recorded")
LLAMA_CLI_MISSING = "required binary 'llama-cli' was not found in PATH \u2014 install llama.cpp from " \
                    "https://github.com/ggml-org/llama.cpp/releases or via your package manager " \
                    "(e.g. brew install llama.cpp)"
OLLAMA_MISSING = "required binary 'ollama' was not found in PATH \u2014 install Ollama from " \
                 "https://ollama.com/download or via your package manager (e.g. brew install ollama)"
LATENCY_1MS = ("no valid configuration found: no configuration meets the latency constraint of 1.0 ms. "
               "Try relaxing --latency or freeing RAM.")


def lines(capfd):
    """Standard error of the call as complete lines; standard output must stay empty."""
    out, err = capfd.readouterr()
    assert out == ""
    assert err == "" or err.endswith("\n")
    return err.splitlines()


def best_line_config(err_lines):
    """(runtime, quantization, threads, gpu layers, tok/s text) of the "[Bayes final] Best:" line."""
    [line] = [l for l in err_lines if l.startswith("[Bayes final] Best: ")]
    m = re.fullmatch(r"\[Bayes final\] Best: (\w+)/(\w+)/(\d+) threads/(\d+) gpu_layers \u2192 ([\d.]+) tok/s", line)
    assert m, line
    return m.group(1), m.group(2), int(m.group(3)), int(m.group(4)), m.group(5)


def install_llama_quantize(world, status=0, body=""):
    """A stand-in llama-quantize that records its arguments, one per line, and exits with `status`."""
    log = world.bin / "llama-quantize.args"
    stand_ins.tool(world.bin, "llama-quantize", f"printf '%s\\n' \"$@\" > '{log}'\n{body}exit {status}\n")
    return log


def install_llama_cli(world):
    """llama-cli as a current chat client: it answers --version and --help, and with -st prints
    its one-line summary, generating 2000 + threads tokens per second."""
    stand_ins.tool(world.bin, "llama-cli", r"""
case "$1" in
  --version) echo "version: 7000 (stand-in)"; exit 0 ;;
  --help) echo "-st,    --single-turn           run conversation for a single turn only, then exit"; exit 0 ;;
esac
threads=0; prev=""
for a in "$@"; do [ "$prev" = "--threads" ] && threads=$a; prev=$a; done
printf '> Summarize the following text in one sentence:\n ...generated text...\n\n'
printf '[ Prompt: 11897.3 t/s | Generation: %d.0 t/s ]\n\n\nExiting...\n' $((2000 + threads))
""")


# --- the format word ----------------------------------------------------------------------------

@pytest.mark.parametrize("word, shown", [("PyTorch", "pytorch"), ("gguf ", "gguf "), ("", ""), ("safetensors", "safetensors")])
def test_unknown_format_fails_before_anything_happens(world, capfd, word, shown):
    with pytest.raises(RuntimeError) as raised:
        optimize(str(world.model), word)
    assert str(raised.value) == f"unknown model format '{shown}'; expected 'onnx' or 'gguf'"
    assert type(raised.value) is RuntimeError
    assert lines(capfd) == []


@pytest.mark.parametrize("word", ["gguf", "GGUF", "Gguf"])
def test_format_word_in_any_case(world, capfd, word):
    assert optimize(str(world.model), word, use_cache=False).runtime in ("LlamaCpp", "Ollama")
    assert "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]" in lines(capfd)


def stage_lines(err_lines):
    """The pipeline's stage lines but the first, whose free RAM changes from call to call."""
    return [line for line in err_lines if line.startswith("[Stage ") and not line.startswith("[Stage 1/4]")]


@pytest.mark.parametrize("name, word", [("copy.gguf", "gguf"), ("COPY.GGUF", "gguf"), ("copy.Onnx", "onnx")])
def test_format_none_takes_the_extension(world, capfd, name, word):
    model = world.work / name
    shutil.copy2(world.model, model)
    named = optimize(str(model), word, use_cache=False)
    named_lines = lines(capfd)
    inferred = optimize(str(model), None, use_cache=False)
    inferred_lines = lines(capfd)
    assert (inferred.runtime, inferred.quantization) == (named.runtime, named.quantization)
    assert stage_lines(inferred_lines) == stage_lines(named_lines) != []


@pytest.mark.parametrize("name", ["model.bin", "model", "gguf", ".gguf"])
def test_format_none_fails_before_anything_happens_when_the_name_does_not_tell(world, capfd, name):
    model = world.work / name
    shutil.copy2(world.model, model)
    with pytest.raises(RuntimeError) as raised:
        optimize(str(model), None)
    assert str(raised.value) == (f"cannot tell the format of {model} from its name; "
                                 "pass format='gguf' or format='onnx'")
    assert lines(capfd) == []

# --- the estimate path -------------------------------------------------------------------------

def test_sample_model_without_tools_returns_the_stage_four_estimate(world, capfd):
    result = optimize(str(world.model), "gguf", use_cache=False)
    err = lines(capfd)

    assert isinstance(result, OptimizationResult)
    assert re.fullmatch(r"\[Stage 1/4\] Hardware: \d+ cores, GPU=no, VRAM=none, RAM=\d+MB", err[0]), err[0]
    # 1,536 parameters: 0.0 billion, 3 kB of FP16 weights; feed-forward 128 over width 64 is 2.
    assert err[1] == "[Stage 2/4] Model: workload=MemoryBound, params=0.0B, FP16=0MB"
    assert err[2] == "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]"
    assert err[3] == ("[Stage 4/4] Bayesian optimization (hardware-aware estimation): "
                      "5 initial samples + 7 refinement iterations")
    assert err[-1] == NO_QUANTIZE
    assert not any("falling back" in l for l in err)

    runtime, quantization, threads, layers, tps = best_line_config(err)
    assert (result.runtime, result.quantization, result.threads, result.gpu_layers) == (
        runtime, quantization, threads, layers)
    assert f"{result.tokens_per_sec:.1f}" == tps
    assert result.latency_ms == pytest.approx(1000 / result.tokens_per_sec)
    assert result.output_path is None
    assert repr(result) == f"OptimizationResult(runtime={runtime}, quant={quantization}, tps={tps})"
    assert not world.cache.exists()


@pytest.mark.parametrize("make, reason", [
    (lambda path: None, "No such file or directory"),
    (lambda path: path.mkdir(), "Is a directory"),
    (lambda path: os.mkfifo(path), "not a regular file"),
], ids=["missing", "directory", "fifo"])
def test_a_model_path_that_cannot_be_opened_fails_before_anything_runs(world, capfd, make, reason):
    path = world.work / "model.gguf"
    make(path)
    with pytest.raises(RuntimeError) as raised:
        optimize(str(path), "gguf")
    assert str(raised.value) == f"cannot open model file '{path}': {reason}"
    assert lines(capfd) == []
    assert not world.cache.exists()


def test_a_file_whose_header_cannot_be_read_runs_on_absent_figures(world, capfd):
    garbage = world.work / "garbage.gguf"
    garbage.write_bytes(b"not a model at all")
    result = optimize(str(garbage), "gguf")
    err = lines(capfd)
    assert err[1] == "[Stage 2/4] Model: workload=Balanced, params=unknown, FP16=unknown"
    assert err[-1] == NO_QUANTIZE
    assert result.output_path is None


def test_onnx_model_is_estimated_and_its_requantisation_fails_with_one_warning(world, capfd):
    pytest.importorskip("onnx")
    import onnx_models
    path = world.work / "decoder.onnx"
    path.write_bytes(onnx_models.decoder().SerializeToString())
    result = optimize(str(path), "onnx", use_cache=False)
    err = lines(capfd)
    assert result.runtime == "OnnxRuntime" and result.output_path is None
    assert "[Stage 3/4] Preselected runtimes: [OnnxRuntime]" in err
    assert [l for l in err if l.startswith("[quenrith]")] == [NO_QUANTIZE]


@pytest.mark.parametrize("gpu, stage_one", [
    ("rtx 4090", r"GPU=yes, VRAM=24576MB"),
    ("A100", r"GPU=yes, VRAM=81920MB"),
    (None, r"GPU=yes, VRAM=12288MB"),
    ("cpu", r"GPU=no, VRAM=none"),
    ("CPU", r"GPU=no, VRAM=none"),
    ("", r"GPU=no, VRAM=none"),
    (" -", r"GPU=no, VRAM=none"),
])
def test_gpu_name_replaces_the_detected_gpu(world, capfd, gpu, stage_one):
    # This machine reports an RTX 3060 with 12,288 MB.
    stand_ins.tool(world.bin, "nvidia-smi", "printf 'NVIDIA GeForce RTX 3060, 12288, 8.6\\n'\n")
    optimize(str(world.model), "gguf", gpu=gpu, use_cache=False)
    first = lines(capfd)[0]
    assert re.fullmatch(r"\[Stage 1/4\] Hardware: \d+ cores, " + stage_one + r", RAM=\d+MB", first), first


def test_unknown_gpu_name_fails_before_any_stage(world, capfd):
    with pytest.raises(RuntimeError) as raised:
        optimize(str(world.model), "gguf", gpu="titan")
    assert str(raised.value) == ("Unknown GPU model: 'titan'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, "
                                 "or 'cpu'")
    assert lines(capfd) == []


def test_latency_ceiling_accepts_ints(world, capfd):
    result = optimize(str(world.model), "gguf", max_latency_ms=100000, use_cache=False)
    assert not any("falling back" in l for l in lines(capfd))
    assert result.latency_ms <= 100000


# --- the cartesian stage through stand-in tools -------------------------------------------------

def test_ceiling_below_every_estimate_benchmarks_the_grid_and_picks_the_fastest(world, capfd):
    install_llama_cli(world)
    log = install_llama_quantize(world)
    result = optimize(str(world.model), "gguf", max_latency_ms=1.0, use_cache=False)
    err = lines(capfd)

    fallback = next(i for i, l in enumerate(err) if l.startswith("[Bayes final] Best config latency"))
    assert re.fullmatch(r"\[Bayes final\] Best config latency \d+\.\dms exceeds limit 1\.0ms \u2014 "
                        r"falling back to cartesian search", err[fallback])
    # llama-cli answered, so no estimate stands in; ollama is missing and its configurations go.
    assert err[fallback + 1:] == [NOTHING_FROM_BAYES,
                                  "[quenrith] ollama not found \u2014 skipping configs that require it"]
    # The most threads win (2000 + threads tokens per second); of equal rates the first pair, Q4_K_M.
    threads = max(2 * int(re.search(r"Hardware: (\d+) cores", err[0]).group(1)), 1)
    assert (result.runtime, result.quantization, result.threads, result.gpu_layers) == (
        "LlamaCpp", "Q4_K_M", min(threads, 64), 0)
    assert result.tokens_per_sec == 2000 + result.threads
    assert result.latency_ms == pytest.approx(1000 / result.tokens_per_sec)
    # Re-quantised beside the model, to the chosen quantisation.
    assert result.output_path == str(world.work / "tiny-llama-optimized.gguf")
    assert log.read_text().splitlines() == ["--allow-requantize", str(world.model), result.output_path, "q4_k_m"]


def test_without_any_tool_the_ceiling_error_names_the_missing_programs(world, capfd):
    with pytest.raises(RuntimeError) as raised:
        optimize(str(world.model), "gguf", max_latency_ms=1.0, use_cache=False)
    assert str(raised.value) == (
        " cartesian fallback also failed: no compatible runtimes found \u2014 required runtime binaries are missing: "
        "llama-cli, ollama\nInstall the missing programs and retry.\nAdditional failure reasons: "
        f"{LLAMA_CLI_MISSING}; {OLLAMA_MISSING}: {LATENCY_1MS}")
    err = lines(capfd)
    start = err.index(NOTHING_FROM_BAYES)
    assert err[start + 1:] == [
        "[quenrith] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs",
        "[quenrith] ollama not found \u2014 skipping configs that require it",
    ]


def test_when_every_benchmark_fails_each_is_reported_and_the_error_has_two_layers(world, capfd):
    for name in ("llama-cli", "ollama"):
        stand_ins.tool(world.bin, name,
                       'case "$1" in --version|--help) exit 0 ;; esac\necho "out of memory" >&2\nexit 3\n')
    with pytest.raises(RuntimeError) as raised:
        optimize(str(world.model), "gguf", max_latency_ms=1.0)
    message = str(raised.value)
    assert message.startswith(" cartesian fallback also failed: no compatible runtimes found \u2014 all benchmark "
                              "attempts failed.\nFailure reasons: ")
    assert message.endswith(": " + LATENCY_1MS)
    err = lines(capfd)
    errors = [l for l in err if l.startswith("[quenrith-optimizer] benchmark error: ")]
    cores = int(re.search(r"Hardware: (\d+) cores", err[0]).group(1))
    threads = len({max(1, min(v, 64)) for v in (cores // 2, cores, 2 * cores)})
    assert len(errors) == 8 * threads  # every configuration of both runtimes
    assert not world.cache.exists()  # an error is never stored


# --- re-quantisation -----------------------------------------------------------------------------

@pytest.mark.parametrize("model_arg, output_arg, expected", [
    ("tiny-llama.gguf", None, "tiny-llama-optimized.gguf"),
    ("{work}/tiny-llama.gguf", None, "{work}/tiny-llama-optimized.gguf"),
    ("{work}/tiny-llama.gguf", "out/custom name.gguf", "out/custom name.gguf"),
    ("./tiny-llama.gguf", "{work}", "{work}"),
])
def test_requantised_file_goes_to_the_derived_or_given_path(world, capfd, model_arg, output_arg, expected):
    log = install_llama_quantize(world)
    fill = lambda text: text and text.format(work=world.work)
    result = optimize(fill(model_arg), "gguf", output_path=fill(output_arg), use_cache=False)
    assert result.output_path == fill(expected)
    assert log.read_text().splitlines() == ["--allow-requantize", fill(model_arg), fill(expected),
                                            result.quantization.lower()]
    assert not any(l.startswith("[quenrith] Warning") for l in lines(capfd))


@pytest.mark.parametrize("status, body, code", [(1, "", "Some(1)"), (0, "kill -KILL $$\n", "None")])
def test_failed_requantisation_is_only_a_warning(world, capfd, status, body, code):
    install_llama_quantize(world, status=status, body=body)
    result = optimize(str(world.model), "gguf", use_cache=False)
    assert result.output_path is None
    assert lines(capfd)[-1] == (f"[quenrith] Warning: quantization failed: llama-quantize exited with code {code} "
                                "(if the source model is already quantized, ensure llama.cpp >= b2606 is installed)")


def test_an_output_path_naming_the_model_itself_is_refused_and_the_model_kept(world, capfd):
    log = install_llama_quantize(world)
    before = world.model.read_bytes()
    result = optimize("tiny-llama.gguf", "gguf", output_path=f"./{world.model.name}", use_cache=False)
    assert result.output_path is None
    assert lines(capfd)[-1] == ("[quenrith] Warning: quantization failed: output path './tiny-llama.gguf' is the "
                                "input model itself; llama-quantize would destroy it")
    assert not log.exists()  # the tool never started
    assert world.model.read_bytes() == before


def test_other_python_threads_run_while_the_call_waits_on_its_tools(world, capfd):
    install_llama_quantize(world, body="sleep 0.4\n")
    counter = {"n": 0, "stop": False}

    def spin():
        while not counter["stop"]:
            counter["n"] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.2)
        before = counter["n"]
        time.sleep(0.4)
        free_rate = counter["n"] - before  # increments in 0.4 s while the lock is shared
        before = counter["n"]
        optimize(str(world.model), "gguf", use_cache=False)
        during = counter["n"] - before
    finally:
        counter["stop"] = True
        spinner.join()
    # The call gives the lock up while its tools run (0.4 s of them): the spinner keeps going.
    assert during > free_rate / 4, (during, free_rate)


# --- the result cache ----------------------------------------------------------------------------
# The key covers the machine's profile except its free memory, so repeated calls share a key.

def cache_entries(world):
    return sorted(world.cache.iterdir()) if world.cache.exists() else []


def on_a_steady_machine(world, capfd, scenario):
    """Runs `scenario(call)` from an empty cache, `call` being optimize() itself."""
    shutil.rmtree(world.cache, ignore_errors=True)
    return scenario(optimize)


def test_second_call_hits_the_cache_and_prints_only_that_line(world, capfd):
    def scenario(call):
        first = call(str(world.model), "gguf")
        first_err = lines(capfd)
        second = call(str(world.model), "gguf")
        return first, first_err, second, lines(capfd)
    first, first_err, second, second_err = on_a_steady_machine(world, capfd, scenario)

    assert CACHE_HIT not in first_err
    assert second_err == [CACHE_HIT, NO_QUANTIZE]  # re-quantisation still runs after a hit
    assert second.to_json() == first.to_json()
    [entry] = cache_entries(world)
    assert re.fullmatch(r"[0-9a-f]{64}\.json", entry.name)
    stored = json.loads(entry.read_text())
    assert list(stored) == ["result", "model_path", "created_at"]
    assert stored["result"] == json.loads(first.to_json())
    assert stored["model_path"] == str(world.model)
    assert abs(stored["created_at"] - time.time()) < 60
    assert not entry.read_text().endswith("\n")


def test_a_stored_entry_is_returned_as_it_stands(world, capfd):
    def scenario(call):
        call(str(world.model), "gguf")
        [entry] = cache_entries(world)
        stored = json.loads(entry.read_text())
        stored["result"]["config"].update(runtime="Vllm", threads=77)
        entry.write_text(json.dumps(stored))
        capfd.readouterr()
        return call(str(world.model), "gguf"), lines(capfd)
    hit, err = on_a_steady_machine(world, capfd, scenario)
    assert (hit.runtime, hit.threads) == ("Vllm", 77)
    assert err[0] == CACHE_HIT


def test_use_cache_false_runs_every_stage_and_leaves_the_entry_alone(world, capfd):
    optimize(str(world.model), "gguf")
    [entry] = cache_entries(world)
    before = entry.read_bytes()
    capfd.readouterr()
    optimize(str(world.model), "gguf", use_cache=False)
    err = lines(capfd)
    assert err[0].startswith("[Stage 1/4] ") and CACHE_HIT not in err
    assert cache_entries(world) == [entry] and entry.read_bytes() == before


def test_the_key_follows_modification_time_and_size_not_the_path(world, capfd):
    copy = world.work / "copy.gguf"

    def scenario(call):
        call(str(world.model), "gguf")
        capfd.readouterr()
        shutil.copy2(world.model, copy)  # same size and modification time
        call(str(copy), "gguf")
        copy_err = lines(capfd)

        stat = world.model.stat()
        os.utime(world.model, (stat.st_atime, stat.st_mtime + 10))
        call(str(world.model), "gguf")
        touched_err = lines(capfd)
        os.utime(world.model, (stat.st_atime, stat.st_mtime))

        with open(copy, "ab") as f:
            f.write(b"\0")
        os.utime(copy, (stat.st_atime, stat.st_mtime))
        call(str(copy), "gguf")
        return copy_err, touched_err, lines(capfd)
    copy_err, touched_err, grown_err = on_a_steady_machine(world, capfd, scenario)

    assert copy_err[0] == CACHE_HIT
    assert touched_err[0].startswith("[Stage 1/4] ")
    assert grown_err[0].startswith("[Stage 1/4] ")
    assert len(cache_entries(world)) == 3


def with_figures(part, **figures):
    """A damage that gives the stored result's `part` ("config" or "metrics") figures no machine gives."""
    def damage(text):
        entry = json.loads(text)
        entry["result"][part].update(figures)
        return json.dumps(entry).encode()
    damage.__name__ = f"{part} {figures}"
    return damage


@pytest.mark.parametrize("damage", [
    lambda text: text[: len(text) // 2].encode(),                              # half written
    lambda text: json.dumps({"result": json.loads(text)["result"]}).encode(),  # members missing
    lambda text: b"\xff\xfe foreign bytes",
    with_figures("metrics", tokens_per_sec=-8708.0),
    with_figures("metrics", tokens_per_sec=1e300),
    with_figures("metrics", tokens_per_sec=1e-300),
    with_figures("metrics", latency_ms=-1.0),
    with_figures("metrics", peak_memory_mb=10**18),
    with_figures("config", threads=4_000_000_000),
    with_figures("config", batch_size=0),
])
def test_a_damaged_entry_is_a_silent_miss_and_is_rewritten(world, capfd, damage):
    def scenario(call):
        call(str(world.model), "gguf")
        [entry] = cache_entries(world)
        good = entry.read_text()
        entry.write_bytes(damage(good))
        capfd.readouterr()
        call(str(world.model), "gguf")
        return entry, good, lines(capfd)
    entry, good, err = on_a_steady_machine(world, capfd, scenario)
    assert err[0].startswith("[Stage 1/4] ")
    assert not any("cache" in l.lower() for l in err)
    assert cache_entries(world) == [entry]
    assert json.loads(entry.read_text())["result"] == json.loads(good)["result"]


def test_an_unwritable_cache_is_a_warning_and_the_result_still_returns(world, capfd, monkeypatch):
    home_file = world.work / "home-is-a-file"
    home_file.write_text("")
    monkeypatch.setenv("HOME", str(home_file))
    result = optimize(str(world.model), "gguf")
    err = lines(capfd)
    assert err[-2:] == [f"[quenrith] Warning: could not write cache: {home_file}/.brimlow/cache: Not a directory",
                        NO_QUANTIZE]
    assert isinstance(result, OptimizationResult)
