"""The module against the real llama.cpp programs that dev/setup.sh builds: the figures
analyze_model reads against what the gguf package and llama-bench report, optimize measuring
through real llama-completion and re-quantising with real llama-quantize, the Ollama bundle,
and GGUF -> ONNX -> GGUF conversion, each output loaded by real llama.cpp.

Without the programs on PATH, or without the gguf package, these tests skip, saying so; with
QUENRITH_REQUIRE_REAL_TOOLS=1 (CI) they fail instead, so that they can never pass unseen."""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

try:
    import gguf
    import numpy as np
except ImportError as missing:  # every test then reports it: a skip, or a failure under CI
    gguf = None
    GGUF_MISSING = f"the gguf package cannot be imported ({missing}): these tests read GGUF files with it"

import quenrith  # noqa: E402
from must_run import on_a_quiet_machine, unavailable  # noqa: E402
from machine_records import seed_home  # noqa: E402

pytestmark = pytest.mark.real_tools

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "samples"))
if gguf is not None:
    import make_sample_model  # the samples' writers, which need the gguf package
    import sliding_window_model
PROMPT = "the model runs"
# How llama-completion echoes the prompt with the samples' vocabulary: word pieces as stored,
# with their word-start marks.
ECHO = "\u2581the\u2581model\u2581runs".encode()
# A generation line as every llama.cpp build since 2024 prints it on standard error; the
# prompt-processing line has the same shape with "prompt eval time".
TIMING = re.compile(r"(prompt )?eval time =\s*([\d.]+) ms /\s*(\d+) (?:runs|tokens)\s*\(\s*([\d.]+) ms per token,"
                    r"\s*([\d.]+|inf) tokens per second\)")
# general.file_type of llama-quantize's outputs, by the type name it takes.
FILE_TYPES = {"Q8_0": gguf.LlamaFileType.MOSTLY_Q8_0, "Q4_K_M": gguf.LlamaFileType.MOSTLY_Q4_K_M,
              "Q4_0": gguf.LlamaFileType.MOSTLY_Q4_0, "Q5_K_M": gguf.LlamaFileType.MOSTLY_Q5_K_M,
              "Q6_K": gguf.LlamaFileType.MOSTLY_Q6_K, "Q3_K_M": gguf.LlamaFileType.MOSTLY_Q3_K_M,
              "Q4_K_S": gguf.LlamaFileType.MOSTLY_Q4_K_S, "IQ4_XS": gguf.LlamaFileType.MOSTLY_IQ4_XS,
              "IQ4_NL": gguf.LlamaFileType.MOSTLY_IQ4_NL, "IQ3_M": gguf.LlamaFileType.MOSTLY_IQ3_M,
              "F16": gguf.LlamaFileType.MOSTLY_F16} if gguf is not None else {}
# What a plan row of a copy made with an importance matrix says.
NEEDS_MATRIX = "needs an importance matrix (one pass over a text)"


def real_tool(name):
    """The program's path on PATH; a skip (a failure under QUENRITH_REQUIRE_REAL_TOOLS=1) without it."""
    path = shutil.which(name)
    if path:
        return path
    unavailable(f"{name} is not on PATH: these tests need llama.cpp's real tools (bash dev/setup.sh builds them)")


def run(args, timeout=600):
    completed = subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout)
    assert completed.returncode == 0, (args, completed.returncode, completed.stderr.decode(errors="replace")[-3000:])
    return completed


def timings(stderr_text):
    """((prompt tok/s, ms per token), (generation tok/s, ms per token)) of a llama-completion run."""
    prompt = generation = None
    for m in TIMING.finditer(stderr_text):
        pair = (float(m.group(5)), float(m.group(4)))
        if m.group(1):
            prompt = pair
        elif generation is None:
            generation = pair
    return prompt, generation


def complete(model, *extra, tokens=8, threads=1, context=256):
    """Greedy generation from `model` with real llama-completion: (standard output bytes, standard
    error text, generation rate). Fails the test when the program fails or prints no generation
    rate (stock builds of this llama.cpp lose their log's tail at exit now and then; the one
    dev/setup.sh builds drains it, see dev/llama_cpp.sh)."""
    completed = run([real_tool("llama-completion"), "-m", model, "-p", PROMPT, "-n", tokens, "-no-cnv",
                     "--temp", "0", "--seed", "1", "-t", threads, "--ctx-size", context, *extra])
    stderr = completed.stderr.decode(errors="replace")
    _, generation = timings(stderr)
    assert generation is not None, stderr[-3000:]
    return completed.stdout, stderr, generation[0]


def generate(model, tokens=8):
    """(standard output bytes, generation rate) of a short greedy generation."""
    stdout, _, rate = complete(model, tokens=tokens)
    return stdout, rate


def quantize(source, target, kind, matrix=None):
    """llama-quantize's copy of `source` at `kind`; a "+imatrix" kind is its plain kind made with
    `matrix`."""
    plain = kind.removesuffix("+imatrix")
    run([real_tool("llama-quantize"), *(["--imatrix", matrix] if matrix else []), source, target, plain.lower()])
    return target


def file_type(path):
    return int(gguf.GGUFReader(str(path)).fields["general.file_type"].contents())


def metadata(path, key):
    return gguf.GGUFReader(str(path)).fields[key].contents()


@pytest.fixture(scope="session", autouse=True)
def gguf_package():
    """Checked before every other fixture: the session's sample models are written with it."""
    if gguf is None:
        unavailable(GGUF_MISSING)


@pytest.fixture(autouse=True)
def real_tools_on_path():
    """Checked before any work, so that a test without the tools skips (or fails) at once."""
    for name in ("llama-completion", "llama-quantize", "llama-bench"):
        real_tool(name)


@pytest.fixture(scope="session")
def small_model():
    """The 100-million-parameter sample, written by dev/setup.sh (or here, when missing)."""
    path = REPO / "samples" / "small-llama.gguf"
    if not path.exists():
        partial = path.with_name("small-llama.partial.gguf")
        subprocess.run([sys.executable, str(REPO / "samples" / "make_sample_model.py"), "--size", "small",
                        str(partial)], check=True, stdout=subprocess.DEVNULL)
        partial.replace(path)
    return path


@pytest.fixture(scope="session")
def importance_matrix(tmp_path_factory):
    """The importance matrix of a model, computed once per session with real llama-imatrix over
    the package's quality text (two chunks of 128 tokens: a fraction of a second for the samples)."""
    made = {}
    folder = tmp_path_factory.mktemp("imatrix")

    def of(model):
        if model not in made:
            target = folder / f"{Path(model).stem}.imatrix"
            run([real_tool("llama-imatrix"), "-m", model, "-f", REPO / "python" / "quenrith" / "quality_text.txt",
                 "-c", 128, "--chunks", 2, "-o", target])
            made[model] = target
        return made[model]
    return of


@pytest.fixture(params=["tiny", "small"])
def any_sample(request, sample_model, small_model):
    return {"tiny": sample_model, "small": small_model}[request.param]


# --- analyze_model against the gguf package and llama-bench --------------------------------------

def llama_bench(model):
    """llama-bench's JSON record of one short generation run of `model`."""
    completed = run([real_tool("llama-bench"), "-m", model, "-p", 0, "-n", 4, "-r", 1, "-t", 1, "-o", "json"])
    [record] = json.loads(completed.stdout)
    return record


def test_analyze_model_agrees_with_gguf_and_llama_bench(any_sample):
    info = quenrith.analyze_model(str(any_sample))
    reader = gguf.GGUFReader(str(any_sample))
    elements = sum(int(t.n_elements) for t in reader.tensors)
    bench = llama_bench(any_sample)

    assert info["format"] == "gguf" and info["architecture"] == "llama"
    assert info["param_count"] == elements == bench["model_n_params"]
    assert info["layer_count"] == metadata(any_sample, "llama.block_count")
    assert info["hidden_size"] == metadata(any_sample, "llama.embedding_length")
    assert info["context_length"] == metadata(any_sample, "llama.context_length")
    assert info["attention_head_count"] == metadata(any_sample, "llama.attention.head_count")
    assert info["attention_head_count_kv"] == metadata(any_sample, "llama.attention.head_count_kv")
    assert info["feed_forward_length"] == metadata(any_sample, "llama.feed_forward_length")
    # The key/value cache llama.cpp allocates for the whole trained context (F16 keys and values).
    _, log, _ = complete(any_sample, "--verbose", tokens=1, context=info["context_length"])
    # (The memory fit check creates the context once before the real one: the same line twice.)
    [kv_mib] = set(re.findall(r"llama_kv_cache: size =\s*([\d.]+) MiB", log))
    assert info["kv_cache_size_mb"] == pytest.approx(float(kv_mib), abs=0.005)
    # llama-bench measured a real generation of the very file that was analysed.
    assert bench["n_gen"] == 4 and bench["avg_ts"] > 0
    assert bench["model_size"] == sum(int(t.n_bytes) for t in reader.tensors)


def test_small_sample_is_about_a_hundred_million_f16_parameters(small_model):
    info = quenrith.analyze_model(str(small_model))
    assert 90_000_000 <= info["param_count"] <= 110_000_000
    assert file_type(small_model) == gguf.LlamaFileType.MOSTLY_F16
    # Every matrix row a multiple of 256 elements: what the K-quants need to apply without fallback.
    for tensor in gguf.GGUFReader(str(small_model)).tensors:
        if len(tensor.shape) == 2:
            assert int(tensor.shape[0]) % 256 == 0, tensor.name


@pytest.mark.parametrize("kind", ["Q8_0", "Q4_K_M", "Q4_0"])
def test_small_sample_quantises_and_the_result_runs_and_reads_the_same(tmp_path, small_model, kind):
    quantised = quantize(small_model, tmp_path / f"small-{kind}.gguf", kind)
    assert file_type(quantised) == FILE_TYPES[kind]
    assert quantised.stat().st_size < small_model.stat().st_size * (0.6 if kind == "Q8_0" else 0.35)
    _, rate = generate(quantised, tokens=4)
    assert rate > 0
    # Quantisation keeps every tensor's shape: the same figures, read through other tensor types.
    before, after = quenrith.analyze_model(str(small_model)), quenrith.analyze_model(str(quantised))
    assert {k: v for k, v in after.items() if k != "memory_footprint_mb"} == \
        {k: v for k, v in before.items() if k != "memory_footprint_mb"}


# --- plan's KV cache against the caches llama.cpp allocates -------------------------------------

# The line each cache llama.cpp allocates prints; a model with sliding-window layers has two caches.
KV_CACHE_LINE = re.compile(r"llama_kv_cache: size =\s*([\d.]+) MiB \(\s*(\d+) cells,\s*(\d+) layers")
# A plain llama with grouped KV heads: 4 blocks of 4 heads over 128, 2 of them for keys and values.
KV_LLAMA = make_sample_model.Shape("kv-llama", blocks=4, context=32768, embedding=128, heads=4, kv_heads=2,
                                   feed_forward=256, dtype=np.float32, file_type=gguf.LlamaFileType.ALL_F32) \
    if gguf is not None else None


def write_gemma3(path):
    """Of its 12 blocks, the architecture windows 5 of every 6: 10 windowed (a window of 1024),
    2 full; keys and values 32 wide, not the width over the heads (16)."""
    return sliding_window_model.write_sliding_window_model(path)


def allocated_kv_caches(model, context):
    """{(cells, layers): MiB} of every KV cache real llama-completion allocates for `model`."""
    _, log, _ = complete(model, "--verbose", tokens=1, context=context)
    # (The memory fit check creates the context once before the real one: each line twice.)
    caches = {(int(cells), int(layers)): float(mib) for mib, cells, layers in KV_CACHE_LINE.findall(log)}
    assert caches, log[-3000:]
    return caches


@pytest.fixture(scope="session")
def plan_home(tmp_path_factory, probed_machine):
    """One home for the session's plans, holding the machine's bandwidth and llama.cpp's kernels
    as measured once for the session."""
    home = tmp_path_factory.mktemp("plan-home")
    seed_home(home, probed_machine)
    return home


@pytest.mark.parametrize("context", [4096, 32768])
@pytest.mark.parametrize("architecture", ["llama", "gemma3"])
def test_plan_kv_cache_is_what_llama_cpp_allocates(tmp_path, monkeypatch, plan_home, architecture, context):
    monkeypatch.setenv("HOME", str(plan_home))
    model = tmp_path / f"kv-{architecture}.gguf"
    if architecture == "llama":
        make_sample_model.write_shape(model, KV_LLAMA)
    else:
        write_gemma3(model)
    caches = allocated_kv_caches(model, context)
    # The sliding-window model's windowed layers have a cache of their own, of the window and a
    # micro-batch, far below the context; the plain model has one cache of every layer.
    if architecture == "gemma3":
        assert sorted(caches) == [(1536, 10), (context, 2)], caches
    else:
        assert sorted(caches) == [(context, KV_LLAMA.blocks)], caches
    report = quenrith.plan(str(model), gpu="cpu", context_length=context)
    for row in report["rows"]:
        assert row["kv_cache_mib"] == pytest.approx(sum(caches.values()), rel=0.15), (row, caches)


# --- optimize through the real programs -----------------------------------------------------------

# Standing in front of the real llama-completion on PATH: runs it unchanged and keeps a copy of
# every run's arguments and standard error, so the test can see what optimize was shown.
RECORDER = """#!/bin/bash
log={log}/run-$$
printf '%s\\n' "$@" > "$log.args"
{real} "$@" 2> "$log.err"
status=$?
cat "$log.err" >&2
exit $status
"""


def recording_world(root, sample_model):
    """A place to run the module with real tools: `bin` (first on PATH) holding a llama-completion
    and a llama-bench that record each run's arguments and standard error in `log`, an empty
    `home`, and `work` with a copy of the tiny sample. Returns (bin, home, work, log, model)."""
    real_tool("llama-quantize")
    bin_dir, home, work, log = root / "bin", root / "home", root / "work", root / "runs"
    for d in (bin_dir, home, work, log):
        d.mkdir()
    for tool in ("llama-completion", "llama-bench"):
        recorder = bin_dir / tool
        recorder.write_text(RECORDER.format(log=log, real=real_tool(tool)))
        recorder.chmod(0o755)
    model = work / "tiny-llama.gguf"
    shutil.copy2(sample_model, model)
    return bin_dir, home, work, log, model


@pytest.fixture(scope="module")
def optimized(tmp_path_factory, sample_model):
    """optimize() of a copy of the tiny sample with a latency ceiling below every estimate, so
    that the cartesian stage measures every candidate with real llama-completion. Runs once, and
    returns the result, the ceiling, the recorded runs, the working directory and the model."""
    bin_dir, home, work, log, model = recording_world(tmp_path_factory.mktemp("optimize"), sample_model)

    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        mp.setenv("HOME", str(home))
        mp.delenv("QUENRITH_BENCH_TIMEOUT_S", raising=False)
        mp.chdir(work)
        # The estimates first, to put the ceiling below all of them.
        estimate = quenrith.optimize(str(model), "gguf", use_cache=False)
        ceiling = estimate.latency_ms / 2
        result = quenrith.optimize(str(model), "gguf", max_latency_ms=ceiling, use_cache=False)

    runs, probes = [], []
    for args_file in sorted(log.glob("*.args")):
        args = args_file.read_text().splitlines()
        if "-m" not in args:  # the version probe
            probes.append(args)
            continue
        stderr = args_file.with_suffix(".err").read_text(errors="replace")
        prompt, generation = timings(stderr)
        runs.append({"args": args, "prompt": prompt, "generation": generation, "stderr": stderr})
    return {"result": result, "ceiling": ceiling, "runs": runs, "probes": probes, "work": work, "model": model}


def threads_of(run):
    return int(run["args"][run["args"].index("--threads") + 1])


def test_optimize_measures_every_candidate_with_real_llama_completion(optimized):
    result, runs = optimized["result"], optimized["runs"]
    assert runs, "optimize never ran llama-completion"
    assert all(p == ["--version"] for p in optimized["probes"]), optimized["probes"]
    for r in runs:
        assert "-no-cnv" in r["args"] and r["args"][r["args"].index("-m") + 1] == str(optimized["model"])
        assert r["generation"] is not None and r["prompt"] is not None, r["stderr"][-3000:]
    per_thread_count = Counter(threads_of(r) for r in runs)
    assert len(per_thread_count) >= 2  # the grid, not one configuration
    assert all(n % 2 == 0 for n in per_thread_count.values()), per_thread_count  # warm-up and measured run

    # Each configuration is run twice, a warm-up whose figures are dropped and the measured run;
    # the arguments do not say which is which (nor the quantisation). So: the result is the
    # generation rate (the line after the prompt line, whose rate differs) of a run with its
    # thread count, and no more runs are faster than there are warm-ups.
    timed = [r for r in runs if r["generation"][1] <= optimized["ceiling"]]
    sources = [r for r in timed if r["generation"][0] == pytest.approx(result.tokens_per_sec, rel=1e-9)
               and threads_of(r) == result.threads]
    assert sources, (result.tokens_per_sec, result.threads, [(threads_of(r), r["generation"]) for r in timed])
    source = sources[0]
    assert result.runtime == "LlamaCpp"
    assert result.latency_ms == pytest.approx(source["generation"][1], rel=1e-9)
    assert result.tokens_per_sec != pytest.approx(source["prompt"][0], rel=1e-6)
    faster = [r for r in timed if r["generation"][0] > result.tokens_per_sec]
    assert len(faster) <= len(runs) // 2, (result.tokens_per_sec, [r["generation"] for r in timed])


def test_optimize_requantises_with_real_llama_quantize_into_a_runnable_model(optimized):
    result = optimized["result"]
    output = Path(result.output_path)
    assert output == optimized["work"] / "tiny-llama-optimized.gguf"
    assert file_type(output) == FILE_TYPES[result.quantization]
    generated, rate = generate(output)
    assert generated.startswith(ECHO) and rate > 0


def test_export_bundle_holds_a_model_real_llama_completion_runs(optimized, tmp_path):
    manifest = json.loads(quenrith.export_ollama(optimized["result"], str(tmp_path / "bundle")))
    bundle_model = Path(manifest["model_gguf_path"])
    assert bundle_model == tmp_path / "bundle" / "model.gguf"
    # The bundle carries the model optimize was given, and the chosen thread count.
    assert bundle_model.read_bytes() == optimized["model"].read_bytes()
    modelfile = Path(manifest["modelfile_path"]).read_text()
    assert f"PARAMETER num_thread {optimized['result'].threads}\n" in modelfile
    generated, _ = generate(bundle_model)
    original, _ = generate(optimized["model"])
    assert generated == original


# --- GGUF -> ONNX -> GGUF ---------------------------------------------------------------------

def test_gguf_onnx_gguf_round_trip_generates_what_the_original_generates(tmp_path, any_sample):
    onnx_path = quenrith.convert_gguf_to_onnx(str(any_sample), str(tmp_path / "model.onnx"))
    back = quenrith.convert_onnx_to_gguf(onnx_path, str(tmp_path / "back.gguf"))
    # Greedy decoding of identical weights and vocabulary gives identical text.
    generated, _ = generate(back)
    original, _ = generate(any_sample)
    assert generated == original and generated.startswith(ECHO)


def test_measure_runs_every_quantisation_it_names_on_a_copy_real_llama_quantize_made(tmp_path, sample_model,
                                                                                     probed_machine):
    bin_dir, home, work, log, model = recording_world(tmp_path, sample_model)
    seed_home(home, probed_machine)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        mp.setenv("HOME", str(home))
        report = quenrith.measure(str(model), budget_s=90, repetitions=2)

    copies = home / ".brimlow" / "cache" / "quants"
    ran = {}
    for args_file in log.glob("*.args"):
        args = args_file.read_text().splitlines()
        if "-m" in args:
            path = args[args.index("-m") + 1]
            # llama-bench times its repetitions in one process.
            ran[path] = ran.get(path, 0) + (int(args[args.index("-r") + 1]) if "-r" in args else 1)
    assert report.rows and report.best.runtime == "LlamaCpp"
    for row in report.rows:
        # The F32 source is never run as it is: every row ran a copy of its own quantisation.
        copy = next(path for path in copies.glob("*/*.gguf") if kind_of_copy(path) == row["quantization"])
        assert file_type(copy) == FILE_TYPES[row["quantization"].removesuffix("+imatrix")]
        assert ran.get(str(copy), 0) >= row["runs"], (row, ran)
    assert report.best.tokens_per_sec == report.rows[0]["tokens_per_sec"]
    # The chosen copy, written beside the model, is what real llama-completion loads.
    output = Path(report.output_path)
    assert file_type(output) == FILE_TYPES[report.best.quantization.removesuffix("+imatrix")]
    stdout, rate = generate(output)
    assert rate > 0


def test_the_default_measurement_of_the_small_sample_decides_with_a_measured_winner(tmp_path, monkeypatch,
                                                                                     small_model, capfd):
    # The README's main job: an auto budget, the quality edge found by bisection, a quantised copy
    # chosen whose own figure was measured, and no copy left unknown.
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    report = quenrith.measure(str(small_model), output_path=str(tmp_path / "chosen.gguf"))
    err = capfd.readouterr().err
    record = json.loads(report.to_json())
    standings = {copy["quantization"]: copy["standing"] for copy in record["quality"]}
    assert "unknown" not in standings.values(), standings
    assert any(standing.endswith("by order") for standing in standings.values()), standings
    winner = record["rows"][0]
    assert not winner["source_file"], "a quantised copy within the budget is faster than the F16 source"
    assert winner["quality"]["mean_kld"]["value"] <= 0.05
    assert standings[winner["quantization"]] == "within"
    # Scores: about log2 of the twelve rungs, and the winner's if it was placed by order.
    scored = [copy for copy in record["quality"] if copy["standing"] in ("within", "over")]
    assert 2 <= len(scored) <= 6, standings
    assert all(1 <= copy["slices_read"] <= copy["slices_total"] for copy in scored)
    assert record["auto_budget"] and record["forecast"]["total_s"] > 0
    assert "[plan] a decided answer in about" in err and "[scoring 1/" in err
    assert not list((home / ".brimlow" / "cache").glob(".quality-slices.*")), "the slices go with the call"
    made = {kind_of_copy(path) for path in (home / ".brimlow" / "cache" / "quants").glob("*/*.gguf")}
    assert not made & {q for q, standing in standings.items() if standing == "over by order"}


def kind_of_copy(path):
    """The kind a copy's file name stands for: "q4_k_m.gguf" Q4_K_M, "q4_k_m-imatrix-KEY.gguf"
    Q4_K_M+imatrix, "iq4_xs-imatrix-KEY.gguf" IQ4_XS (the matrix itself, "imatrix-KEY.gguf", None)."""
    stem = path.stem
    if stem.startswith("imatrix-"):
        return None
    kind, made_with_matrix, _ = stem.partition("-imatrix-")
    if not made_with_matrix or kind.startswith("iq"):
        return kind.upper()
    return kind.upper() + "+imatrix"


def test_the_printed_command_runs_the_chosen_configuration(tmp_path, monkeypatch, sample_model, probed_machine):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    seed_home(tmp_path / "home", probed_machine)
    model = tmp_path / "my model.gguf"  # a space, which the printed line must quote
    shutil.copy2(sample_model, model)
    report = quenrith.measure(str(model), budget_s=60, max_kld="none", prompt_tokens=32, gen_tokens=8)
    record = json.loads(report.to_json())
    best = record["rows"][0]
    assert best["request"] is not None and best["micro_batch"] in (128, 512)
    args = shlex.split(record["commands"]["llama_cli"])
    assert args[0] == "llama-cli" and args[args.index("-m") + 1] == report.output_path
    # The line as printed, with a prompt to answer once: it loads the chosen copy and generates.
    done = subprocess.run([real_tool("llama-cli"), *args[1:], "-p", PROMPT, "-n", "8", "-st"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    output = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
    assert done.returncode == 0, output[-2000:]
    rate = re.search(r"Generation: ([\d.]+) t/s", output)
    assert rate and float(rate.group(1)) > 0, output[-2000:]


def test_the_kernel_probe_times_real_llama_bench_once_and_a_second_plan_reuses_it(tmp_path, monkeypatch,
                                                                                   sample_model):
    monkeypatch.setenv("HOME", str(tmp_path))
    # Figures taken beside other work are not kept, and the next plan probes again: only a probe
    # on a quiet machine shows the reuse.
    first = on_a_quiet_machine(
        lambda: quenrith.plan(str(sample_model), gpu="cpu"),
        lambda report: any(note.startswith("other work ran beside the kernel probe") for note in report["notes"]),
        "the kernel probe")
    kernels = first["kernels"]
    probe = kernels["probe"]
    assert probe is not None, first["notes"]
    assert kernels["source"] == "kernel probe, measured now"
    # llama-bench's own version line, and every family timed within a few seconds each.
    assert probe["llama_build"].startswith("version:")
    assert {f["family"] for f in probe["families"]} == {"F16", "Q8_0", "Q4_0", "K-quants", "Q5_0", "IQ4_XS",
                                                        "IQ4_NL", "IQ3_S"}
    assert 0 < probe["seconds"] < 90
    # Each family's model is of about the same bytes, so the fewer bits a weight, the more weights.
    rates = {f["family"]: f for f in probe["families"]}
    assert rates["F16"]["weight_count"] < rates["Q8_0"]["weight_count"] < rates["Q4_0"]["weight_count"]
    assert rates["Q4_0"]["weight_count"] < rates["IQ3_S"]["weight_count"]
    # Of models of about the same bytes, the grid i-quant's decodes slowest of the quantised ones:
    # its kernels look every weight up.
    assert rates["IQ3_S"]["decode_tokens_per_sec"] < rates["K-quants"]["decode_tokens_per_sec"]
    for family in rates.values():
        assert 0.1 < family["decode_tokens_per_sec"] < 1000
        assert family["prompt_tokens_per_sec"] > family["decode_tokens_per_sec"]
    for figure in kernels["families"]:
        assert 1e-4 <= figure["prompt_cycles_per_weight"] <= 10
        if figure["decode_cycles_per_weight"] is not None:
            assert 1e-4 <= figure["decode_cycles_per_weight"] <= 10
    for row in first["rows"]:
        assert row["prompt_tokens_per_sec"] > 0 and row["time_to_first_token_ms"] > 0

    second = quenrith.plan(str(sample_model), gpu="cpu")
    assert second["kernels"]["source"] == f"kernel probe, measured {probe['measured_at']}"
    assert second["kernels"]["probe"] == probe
    assert [r["tokens_per_sec"] for r in second["rows"]] == [r["tokens_per_sec"] for r in first["rows"]]


# --- plan's weights against the copies real llama-quantize writes ---------------------------------

def tied_large_vocabulary_model(path, vocabulary=32768, width=256, blocks=2, feed_forward=768):
    """An F16 llama model whose token embedding is also its output layer (no output.weight) and,
    with its large vocabulary, most of the file, as in small models of recent families. Two
    blocks keep its quantisation to seconds."""
    heads, kv_heads = 8, 4
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name("tied-vocabulary-sample")
    writer.add_context_length(256)
    writer.add_embedding_length(width)
    writer.add_block_count(blocks)
    writer.add_feed_forward_length(feed_forward)
    writer.add_head_count(heads)
    writer.add_head_count_kv(kv_heads)
    writer.add_rope_dimension_count(width // heads)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    tokens += [f"\u2581w{i}" for i in range(vocabulary - len(tokens))]
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores([0.0] * vocabulary)
    writer.add_token_types([gguf.TokenType.UNKNOWN] + [gguf.TokenType.CONTROL] * 2
                           + [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.NORMAL] * (vocabulary - 259))
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    rng = np.random.default_rng(11)

    def matrix(name, *dims):
        writer.add_tensor(name, (rng.standard_normal(dims) * 0.02).astype(np.float16))

    kv_width = kv_heads * (width // heads)
    matrix("token_embd.weight", vocabulary, width)
    for b in range(blocks):
        writer.add_tensor(f"blk.{b}.attn_norm.weight", np.ones(width, dtype=np.float32))
        matrix(f"blk.{b}.attn_q.weight", width, width)
        matrix(f"blk.{b}.attn_k.weight", kv_width, width)
        matrix(f"blk.{b}.attn_v.weight", kv_width, width)
        matrix(f"blk.{b}.attn_output.weight", width, width)
        writer.add_tensor(f"blk.{b}.ffn_norm.weight", np.ones(width, dtype=np.float32))
        matrix(f"blk.{b}.ffn_gate.weight", feed_forward, width)
        matrix(f"blk.{b}.ffn_up.weight", feed_forward, width)
        matrix(f"blk.{b}.ffn_down.weight", width, feed_forward)
    writer.add_tensor("output_norm.weight", np.ones(width, dtype=np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


@pytest.fixture(scope="module")
def tied_model(tmp_path_factory):
    return tied_large_vocabulary_model(tmp_path_factory.mktemp("tied") / "tied-vocabulary.gguf")


# The copies made with an importance matrix that each source is quantised to, where cheap: all on
# the tiny sample; on the small one the two i-quants whose main types its rows of 768 hold whole
# (the tiny one's rows of 64 fall back to IQ4_NL), which take llama-quantize the longest.
MATRIX_COPIES_CHECKED = {"tiny": {"Q4_K_M+imatrix", "Q4_K_S+imatrix", "IQ4_NL", "IQ4_XS", "Q3_K_M+imatrix", "IQ3_M"},
                         "small": {"IQ4_XS", "IQ3_M"}, "tied": set()}


@pytest.fixture(params=["tiny", "small", "tied"])
def planned_source(request, sample_model, small_model, tied_model):
    return request.param, {"tiny": sample_model, "small": small_model, "tied": tied_model}[request.param]


def test_plan_sizes_each_quantisation_as_the_copy_llama_quantize_writes(tmp_path, monkeypatch, plan_home,
                                                                        planned_source, importance_matrix):
    name, planned_source = planned_source
    monkeypatch.setenv("HOME", str(plan_home))
    report = quenrith.plan(str(planned_source), gpu="cpu")
    # (The large vocabulary takes the reader seconds: each file is read once.)
    source_type = file_type(planned_source)
    checked = []
    for row in report["rows"]:
        kind = row["quantization"]
        made_with_matrix = row["importance_matrix"] == NEEDS_MATRIX
        assert made_with_matrix == (kind in MATRIX_COPIES_CHECKED["tiny"]), kind
        if made_with_matrix and kind not in MATRIX_COPIES_CHECKED[name]:
            continue
        checked.append(kind)
        matrix = importance_matrix(planned_source) if made_with_matrix else None
        copy = quantize(planned_source, tmp_path / f"{kind}.gguf", kind, matrix)
        tensors = {t.name: t for t in gguf.GGUFReader(str(copy)).tensors}
        written = sum(int(t.n_bytes) for t in tensors.values())
        predicted = row["weights_mib"] * 2**20
        assert abs(predicted - written) <= 0.05 * written, (kind, predicted, written)
        if made_with_matrix:
            # The mix with a matrix, tensor by tensor: the bytes exactly.
            assert predicted == written, (kind, predicted, written)
        own = source_type == FILE_TYPES.get(kind.removesuffix("+imatrix"))
        assert row["weights_source"] == ("the file's tensors" if own else "the file's tensors at llama-quantize's mix")
        # A token reads every weight once, but one row of an embedding that is not also the output layer.
        embedding = int(tensors["token_embd.weight"].n_bytes)
        skipped = 0 if "output.weight" not in tensors else embedding - embedding // int(tensors["token_embd.weight"].shape[1])
        kv_bytes = row["kv_cache_mib"] * 2**20
        assert row["cpu_bytes_per_token"] - kv_bytes == pytest.approx(written - skipped, rel=0.05), kind
        # The copy's own row is the copy's bytes exactly.
        [again] = [r for r in quenrith.plan(str(copy), gpu="cpu")["rows"] if r["quantization"] == kind]
        assert again["weights_source"] == "the file's tensors"
        assert again["weights_mib"] * 2**20 == written
    assert len(checked) == 4 + len(MATRIX_COPIES_CHECKED[name])


def test_drafting_on_the_small_sample_keeps_the_models_greedy_tokens(tmp_path, monkeypatch, small_model,
                                                                     probed_machine):
    # Greedy decoding with drafting is the model's own greedy decoding: the n-gram drafts the real
    # llama-server checks generate the tokens it generates without them, up to the first near-tie
    # (a lead the order of a batch's sums can turn), measured by its own probabilities.
    real_tool("llama-server")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    seed_home(tmp_path / "home", probed_machine)
    text = tmp_path / "repeating.py"
    text.write_text("def area(width, height):\n    return width * height\n\n" * 40)
    report = quenrith.measure(str(small_model), repetitions=2, max_kld="none", prompt_tokens=32,
                              gen_tokens=256, text=str(text), output_path=str(tmp_path / "chosen.gguf"))
    drafting = json.loads(report.to_json())["drafting"]
    assert drafting is not None, report.notes
    leaders = sorted({row["leader"] for row in drafting["rows"]})
    assert leaders in ([0], [0, 1])
    for leader in leaders:
        baseline, ngram = [row for row in drafting["rows"] if row["leader"] == leader]
        assert (baseline["drafting"], ngram["drafting"]) == ("none", "ngram")
        assert ngram["drafted"] > 0, "the n-gram drafts were checked, so the comparison means something"
        assert baseline["same_tokens_every_run"] and ngram["same_tokens_every_run"]
        assert ngram["agrees_with_baseline"], ngram
        if ngram["first_difference"] is not None:
            assert ngram["margin_at_difference"] < 0.05, ngram


def start_rpc_servers(count, work):
    """Real rpc-servers on free ports of 127.0.0.1, one thread each; (process, "host:port") pairs."""
    import socket
    import time
    program = real_tool("rpc-server")
    servers = []
    for i in range(count):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        log = open(work / f"rpc-server-{i}.log", "w")
        servers.append((subprocess.Popen([program, "-H", "127.0.0.1", "-p", str(port), "-t", "1"], stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL), f"127.0.0.1:{port}"))
    deadline = time.monotonic() + 30
    for process, endpoint in servers:
        while True:
            try:
                socket.create_connection(("127.0.0.1", int(endpoint.split(":")[1])), timeout=1).close()
                break
            except OSError:
                assert process.poll() is None and time.monotonic() < deadline, (work / "rpc-server-0.log").read_text()
                time.sleep(0.1)
    return servers


def test_a_small_split_across_two_real_rpc_servers(tmp_path, monkeypatch, sample_model, probed_machine):
    # Two rpc-servers on localhost stand for two machines: measure times the sample across them
    # with the real llama-bench --rpc, at llama.cpp's default placement and at the predicted one.
    real_tool("llama-bench")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    seed_home(tmp_path / "home", probed_machine)
    model = tmp_path / "model.gguf"
    shutil.copy2(sample_model, model)
    servers = start_rpc_servers(2, tmp_path)
    try:
        rpc = ",".join(endpoint for _, endpoint in servers)
        split = quenrith.plan(str(model), rpc=rpc, local_memory=0)["split"]
        assert [m["name"] for m in split["machines"]][1:] == rpc.split(",")
        assert all(m["round_trip_ms"] > 0 and m["throughput_mb_per_s"] > 0 for m in split["machines"][1:])
        report = quenrith.measure(str(model), repetitions=2, max_kld="none", prompt_tokens=8, gen_tokens=8, rpc=rpc,
                                  local_memory=0, output_path=str(tmp_path / "chosen.gguf"))
        record = json.loads(report.to_json())
        assert record["rpc"] == rpc
        assert record["rows"], record["failures"]
        blocks = 2
        for row in record["rows"]:
            # llama.cpp's default puts every position on the servers; a placement says its own.
            assert row["gpu_layers"] == blocks + 1 or row["tensor_split"], row
        assert any(row["tensor_split"] for row in record["rows"]), "the predicted placement was timed"
        line = shlex.split(record["commands"]["llama_cli"])
        assert line[line.index("--rpc") + 1] == rpc
    finally:
        for process, _ in servers:
            process.terminate()
        for process, _ in servers:
            process.wait(timeout=10)
    assert all(process.poll() is not None for process, _ in servers), "no server is left behind"
