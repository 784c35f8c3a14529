"""measure() for a workload: llama.cpp's configurations timed with a stand-in llama-bench that
prints what the real one prints (its JSON), ranked by the request's total time, with the
knobs in the grid and the command lines that run the answer."""

import json
import re
import os
import shlex
import subprocess
import sys

import pytest

import stand_ins
from must_run import unavailable
from quenrith import export_ollama, measure
from test_measure import LLAMA_COMPLETION

# Its calls start on a machine whose bandwidth and clock are known (measured once for the session).
pytestmark = pytest.mark.known_machine

# llama-bench as the stand-in machine runs it: per file, prompt and generation rates per thread
# (two cores: a third thread slows everything), flash attention (on, and "auto", which turns it on
# on a processor) a tenth faster at prompts, a micro-batch of 128 a fifth slower, a Q8_0 cache
# generating a third faster. Q8_0 processes prompts fastest, Q4_0 generates fastest. Every call
# is logged as one JSON line of its arguments to $LOG, the kernel probe's apart.
# Like the real one's, its repetitions differ by a few percent: a configuration's k-th repetition
# runs at NOISE[(k + o) % 3] of its rates, `o` being the order in which it was first run (kept in
# $LOG.runs). Round one ranks nearby configurations by chance; the median of any three successive
# repetitions is the rates themselves.
LLAMA_BENCH = r"""
exec python3 - "$@" <<'PY'
import json, os, sys

args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("version: 7000 (stand-in)", file=sys.stderr); sys.exit(0)
opt = {args[i]: args[i + 1] for i in range(0, len(args) - 1) if args[i].startswith("-")}
model = opt["-m"]
NOISE = (1.0, 0.94, 1.06)
state_file = os.environ["LOG"] + ".runs"
state = json.load(open(state_file)) if os.path.exists(state_file) else {}
# The kernel probe's runs are logged apart: the tests count the measurement's.
with open(os.environ["LOG"], "a") as log:
    log.write(("probe " if "/kernel-probe/" in model else "bench ") + json.dumps(args) + "\n")
# Ctrl-C pressed while the call numbered $INTERRUPT_AT_CALL runs: it still prints its figures.
if os.environ.get("INTERRUPT_AT_CALL"):
    import signal
    with open(os.environ["LOG"]) as log:
        calls = sum(line.startswith("bench ") for line in log)
    if calls == int(os.environ["INTERRUPT_AT_CALL"]):
        os.kill(os.getppid(), signal.SIGINT)
rates = {"q8_0.gguf": (300.0, 9.0), "q4_0.gguf": (120.0, 15.0), "f16.gguf": (150.0, 5.0)}
prompt_rate, gen_rate = next((r for name, r in rates.items() if model.endswith(name)), (100.0, 4.0))
tests = []
for threads in map(int, opt["-t"].split(",")):
  for fa in ({"on": 1, "off": 0, "auto": -1}[f] for f in opt["-fa"].split(",")):
    for ub in map(int, opt["-ub"].split(",")):
      scale = threads if threads <= 2 else 2.0 / threads
      pp = prompt_rate * scale * (1.0 if fa == 0 else 1.1) * (0.8 if ub == 128 else 1.0)
      tg = gen_rate * scale * (1.3 if opt["-ctk"] == "q8_0" else 1.0)
      config = f"{os.path.basename(model)} {threads} {fa} {ub} {opt['-ctk']}"
      order, runs = state.setdefault(config, [len(state), 0])
      repetitions = int(opt["-r"])
      noise = [NOISE[(runs + k + order) % 3] for k in range(repetitions)]
      state[config][1] += repetitions
      for n_prompt, n_gen, rate in ((int(opt["-p"]), 0, pp), (0, int(opt["-n"]), tg)):
        if n_prompt == 0 and n_gen == 0:
          continue
        samples = [rate * factor for factor in noise]
        tests.append({"model_filename": model, "model_size": 1000, "model_n_params": 500, "n_threads": threads,
                      "n_batch": 2048, "n_ubatch": ub, "flash_attn": fa, "type_k": opt["-ctk"], "type_v": opt["-ctv"],
                      "n_gpu_layers": int(opt["-ngl"]), "n_prompt": n_prompt, "n_gen": n_gen,
                      "n_depth": int(opt["-d"]), "avg_ts": sum(samples) / len(samples), "samples_ts": samples})
# Written whole or not at all: a call interrupted mid-write leaves the last state.
with open(state_file + ".new", "w") as kept:
    json.dump(state, kept)
os.replace(state_file + ".new", state_file)
print("llama_model_loader: loaded meta data", file=sys.stderr)
# The file's name as its bytes, as llama-bench prints it whatever they are.
sys.stdout.buffer.write(json.dumps(tests, indent=2, ensure_ascii=False).encode("utf-8", "surrogateescape") + b"\n")
PY
"""

LLAMA_QUANTIZE = r"""
n=$#; i=0; input=""; output=""
for a in "$@"; do
  i=$((i + 1))
  [ $i -eq $((n - 2)) ] && input=$a
  [ $i -eq $((n - 1)) ] && output=$a
done
cp "$input" "$output"
"""


@pytest.fixture
def bench_machine(world, monkeypatch):
    world.log = world.work / "runs.log"
    monkeypatch.setenv("LOG", str(world.log))
    stand_ins.tool(world.bin, "llama-bench", LLAMA_BENCH)
    stand_ins.tool(world.bin, "llama-quantize", LLAMA_QUANTIZE)
    # llama-bench times every run; llama-completion only shows that the chosen copy generates
    # (a copy whose path holds $FAIL_COPY cannot load).
    stand_ins.tool(world.bin, "llama-completion",
                   'if [ -n "$FAIL_COPY" ]; then case "$*" in *"$FAIL_COPY"*) '
                   'echo "llama_model_load: error loading model" >&2; exit 1 ;; esac; fi\n' + LLAMA_COMPLETION)
    world.calls = lambda: [json.loads(line[len("bench "):]) for line in world.log.read_text().splitlines()
                           if line.startswith("bench ")] if world.log.exists() else []
    return world


def flag(args, name):
    return args[args.index(name) + 1]


# The winner on two threads, flash attention on (a tenth faster at prompts), micro-batch 512, a
# Q8_0 cache (a third faster generating): prompt-heavy, Q8_0: 300 x 2 x 1.1 = 660 tokens/s,
# 1024 / 660 = 1551.52 ms to the first token, then 16 at 9 x 2 x 1.3 = 23.4 tokens/s, 683.76 ms:
# 2235.28 ms in all. Decoding-heavy, Q4_0: 120 x 2 x 1.1 = 264 tokens/s, 32 / 264 = 121.21 ms,
# then 256 at 15 x 2 x 1.3 = 39 tokens/s, 6564.10 ms: 6685.31 ms.
@pytest.mark.parametrize("workload, winner, rates, first_token_ms, total_ms", [
    ({"prompt_tokens": 1024, "gen_tokens": 16}, "Q8_0", (660.0, 23.4), 1551.52, 2235.28),   # the prompt decides
    ({"prompt_tokens": 32, "gen_tokens": 256}, "Q4_0", (264.0, 39.0), 121.21, 6685.31),     # decoding decides
])
def test_the_request_time_decides_and_every_row_shows_it(bench_machine, workload, winner, rates, first_token_ms,
                                                         total_ms):
    report = measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False,
                     output_path=str(bench_machine.work / "chosen model.gguf"), **workload)
    record = json.loads(report.to_json())
    best = record["rows"][0]
    assert best["quantization"] == winner and best["threads"] == 2
    # Its three noisy repetitions' medians: the stand-in's rates.
    assert not best["cut_early"]
    assert (best["request"]["prompt_tokens_per_sec"], best["request"]["gen_tokens_per_sec"]) == pytest.approx(rates)
    assert best["request"]["time_to_first_token_ms"] == pytest.approx(first_token_ms, abs=0.01)
    assert best["request"]["total_ms"] == pytest.approx(total_ms, abs=0.01)
    assert best["tokens_per_sec"] == pytest.approx(rates[1])
    for row in record["rows"]:
        assert row["batch_size"] == 2048  # what llama-bench ran with, whatever the grid's batch
    totals = [row["request"]["total_ms"] for row in record["rows"] if not row["cut_early"]]
    assert totals == sorted(totals)
    # Flash attention (as llama.cpp decides it: on) processes prompts faster here, and the larger
    # micro-batch too; both were tried.
    if workload["prompt_tokens"] > 128:
        assert best["flash_attention"] is not False and best["micro_batch"] == 512
        knobs = {(row["flash_attention"], row["micro_batch"]) for row in record["rows"]}
        assert {(False, 512), (False, 128), (None, 128)} <= knobs
    assert record["workload"] == {**workload, "depth": 0}

    calls = bench_machine.calls()
    assert calls, "llama-bench never ran"
    # llama-completion ran once: the chosen copy, generating.
    started = [line.split()[2] for line in bench_machine.log.read_text().splitlines() if line.startswith("start ")]
    assert len(started) == 1 and started[0].lower().endswith(f"{best['quantization'].lower()}.gguf")
    for args in calls:
        assert flag(args, "-p") == str(workload["prompt_tokens"]) and flag(args, "-n") == str(workload["gen_tokens"])
        assert flag(args, "-o") == "json"
    # The first round: one call per file at llama.cpp's default knobs, every thread count in it,
    # none beyond the processor's CPUs.
    files = {flag(a, "-m") for a in calls}
    first_round = calls[:len(files)]
    assert {flag(a, "-m") for a in first_round} == files
    assert all(flag(a, "-fa") == "auto" and flag(a, "-ub") == "512" and flag(a, "-r") == "1" for a in first_round)
    cpus = len(os.sched_getaffinity(0))
    assert all(int(t) <= cpus for a in calls for t in flag(a, "-t").split(","))

    # The command that runs the answer names the written copy, quoted, and the winner's settings.
    commands = record["commands"]
    server = shlex.split(commands["llama_server"])
    assert server[0] == "llama-server"
    assert flag(server, "-m") == str(bench_machine.work / "chosen model.gguf")
    assert flag(server, "-t") == "2"
    assert flag(server, "-fa") == {True: "on", False: "off", None: "auto"}[best["flash_attention"]]
    assert flag(server, "-ub") == str(best["micro_batch"])
    assert flag(server, "-c") == "4096"  # holds the request, and no less than the usual context
    assert shlex.split(commands["llama_cli"])[1:] == server[1:]
    assert "PARAMETER num_thread 2" in commands["modelfile"]

    # The export's Modelfile carries the same settings.
    manifest = json.loads(export_ollama(report.best, str(bench_machine.work / "bundle")))
    modelfile = open(manifest["modelfile_path"]).read().splitlines()
    for line in commands["modelfile"].splitlines():
        assert line in modelfile
    assert f"PARAMETER num_batch {best['micro_batch']}" in modelfile


def test_the_context_holds_a_long_request(bench_machine):
    report = measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False, prompt_tokens=64,
                     gen_tokens=8, depth=8192)
    commands = json.loads(report.to_json())["commands"]
    assert flag(shlex.split(commands["llama_server"]), "-c") == str(8192 + 64 + 8)
    assert "PARAMETER num_ctx 8264" in commands["modelfile"].splitlines()


def test_a_stored_report_answers_only_its_own_workload(bench_machine):
    measure(str(bench_machine.model), budget_s=600, max_kld="none", prompt_tokens=64, gen_tokens=8)
    calls = len(bench_machine.calls())
    again = measure(str(bench_machine.model), budget_s=600, max_kld="none", prompt_tokens=64, gen_tokens=8)
    assert len(bench_machine.calls()) == calls
    assert json.loads(again.to_json())["commands"] is not None
    measure(str(bench_machine.model), budget_s=600, max_kld="none", prompt_tokens=64, gen_tokens=8, depth=512)
    assert len(bench_machine.calls()) > calls
    assert all(flag(args, "-d") == "512" for args in bench_machine.calls()[calls:])


def test_llama_bench_times_the_very_file_whose_name_is_not_utf8(bench_machine, monkeypatch):
    # The copies go under HOME, whose name is no UTF-8: llama-bench is given their bytes.
    home = bench_machine.work / os.fsdecode(b"home-\xff")
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    report = measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False, prompt_tokens=64,
                     gen_tokens=8)
    calls = bench_machine.calls()
    assert calls and report.rows
    for args in calls:
        timed = os.fsencode(flag(args, "-m"))
        assert timed.startswith(os.fsencode(home) + b"/"), timed
        assert os.path.isfile(timed), timed


def test_a_call_beside_other_work_marks_only_what_it_timed(bench_machine, capfd):
    # Q4_0 with flash attention off, a knob trial of the leader, runs beside a busy loop that the
    # tool neither waits for nor owns; Q4_0's other configurations are timed by other calls.
    disturbing = LLAMA_BENCH.replace(
        'print("llama_model_loader: loaded meta data"',
        'if model.endswith("q4_0.gguf") and opt["-fa"] == "off":\n'
        '    import subprocess, time\n'
        '    subprocess.Popen(["timeout", "0.6", "sh", "-c", "while :; do :; done"], start_new_session=True)\n'
        '    time.sleep(0.5)\n'
        'print("llama_model_loader: loaded meta data"', 1)
    assert disturbing != LLAMA_BENCH
    stand_ins.tool(bench_machine.bin, "llama-bench", disturbing)
    report = measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False, prompt_tokens=32,
                     gen_tokens=256)
    err = capfd.readouterr().err
    rows = json.loads(report.to_json())["rows"]

    # Each call's line says whether it was marked; the calls ran one at a time, in the log's order.
    said = [line for line in err.splitlines() if line.startswith("[measure] llama-bench ")]
    calls = bench_machine.calls()
    assert len(said) == len(calls), err
    marked = [args for args, line in zip(calls, said) if "; marked disturbed" in line]
    assert any(flag(args, "-m").endswith("q4_0.gguf") and flag(args, "-fa") == "off" for args in marked), err

    def timed_by(row, args):
        flash = {None: "auto", True: "on", False: "off"}[row["flash_attention"]]
        return (flag(args, "-m").endswith(row["quantization"].lower() + ".gguf")
                and str(row["threads"]) in flag(args, "-t").split(",") and flash in flag(args, "-fa").split(",")
                and str(row["micro_batch"]) in flag(args, "-ub").split(",")
                and flag(args, "-ctk") == row["kv_cache_type"])
    spared = [row for row in rows if row["quantization"] == "Q4_0" and not any(timed_by(row, a) for a in marked)]
    if not spared:
        unavailable("other work kept the machine busy through every call of Q4_0")
    for row in rows:
        assert row["disturbed"] == any(timed_by(row, args) for args in marked), row
    assert report.busy_machine


@pytest.mark.parametrize("argument, value", [("gen_tokens", 0), ("prompt_tokens", -1), ("depth", 1 << 25),
                                             ("gen_tokens", 2.5)])
def test_a_workload_outside_its_range_is_refused(bench_machine, argument, value):
    with pytest.raises((ValueError, TypeError)):
        measure(str(bench_machine.model), **{argument: value})


@pytest.mark.parametrize("cache_kld, tried", [(0.004, True), (0.2, False)])
def test_a_q8_0_cache_is_tried_only_within_the_quality_budget(bench_machine, cache_kld, tried):
    # Within the default budget (0.05): Q8_0, Q6_K and Q5_K_M; with the cache, each copy loses
    # `cache_kld` more.
    kld = {**stand_ins.COPY_KLD, **{f"{name}+q8_0": value + cache_kld for name, value in stand_ins.COPY_KLD.items()}}
    stand_ins.llama_perplexity(bench_machine.bin, kld)
    report = measure(str(bench_machine.model), budget_s=600, use_cache=False, prompt_tokens=32, gen_tokens=256)
    record = json.loads(report.to_json())
    cached = [row for row in record["rows"] if row["kv_cache_type"] == "q8_0"]
    cache_calls = [args for args in bench_machine.calls() if flag(args, "-ctk") == "q8_0"]
    best = record["rows"][0]
    assert best["quantization"] == "Q8_0"
    if not tried:
        assert not cached and not cache_calls
        assert best["kv_cache_type"] == "f16"
        return
    assert cached and cache_calls
    assert all(flag(args, "-fa") == "auto" for args in cache_calls)  # quantised values need flash attention
    # The cache generates faster here, and its row carries what it costs in quality.
    assert best["kv_cache_type"] == "q8_0"
    assert best["quality"]["mean_kld"]["value"] == pytest.approx(stand_ins.COPY_KLD["q8_0"] + cache_kld)
    server = shlex.split(record["commands"]["llama_server"])
    assert flag(server, "-ctk") == "q8_0" and flag(server, "-ctv") == "q8_0"
    assert "OLLAMA_KV_CACHE_TYPE=q8_0" in record["commands"]["modelfile"]


def test_a_chosen_copy_that_cannot_generate_is_not_chosen(bench_machine, monkeypatch):
    monkeypatch.setenv("FAIL_COPY", "q8_0.gguf")
    report = measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False, prompt_tokens=1024,
                     gen_tokens=16)
    record = json.loads(report.to_json())
    # Q8_0 processes prompts fastest, but its copy does not load: the next fastest is chosen.
    assert record["rows"][0]["quantization"] != "Q8_0"
    assert all(row["quantization"] != "Q8_0" for row in record["rows"])
    [failure] = [f for f in record["failures"] if f["quantization"] == "Q8_0"]
    assert "did not generate through llama-completion" in failure["reason"]
    assert "error loading model" in failure["reason"]


INTERRUPTED_CALL = r"""
import sys
from quenrith import measure
try:
    measure(sys.argv[1], budget_s=600, max_kld="none", prompt_tokens=1024, gen_tokens=16)
except KeyboardInterrupt:
    sys.exit(42)
sys.exit(1)
"""


def test_an_interrupted_call_leaves_its_timed_runs_to_the_next(bench_machine):
    # Ctrl-C during the third llama-bench call of the first round: what the calls before it timed
    # is not timed again by the next call with the same request, which says so.
    env = dict(os.environ, INTERRUPT_AT_CALL="3")
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_CALL, str(bench_machine.model)], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 42, child.stderr
    first = len(bench_machine.calls())
    assert first >= 3

    resumed = measure(str(bench_machine.model), budget_s=600, max_kld="none", prompt_tokens=1024, gen_tokens=16)
    resumed_calls = len(bench_machine.calls()) - first
    assert any("reused from an earlier call" in note for note in resumed.notes)
    kept = list((bench_machine.home / ".brimlow" / "cache").glob("timings-*.json"))
    assert kept == [], "a decided answer forgets the runs kept for going on"

    # A fresh measurement asked for reuses nothing, and makes at least the two calls the
    # resumed one was spared. The interrupted call's last runs are lost, so the resumed and the
    # fresh call see the stand-in's noise in another order: the request is one that Q8_0 wins
    # by far more than that noise (2235 ms against Q4_0's 4289), so both choose the same.
    fresh = measure(str(bench_machine.model), budget_s=600, max_kld="none", prompt_tokens=1024, gen_tokens=16,
                    use_cache=False)
    fresh_calls = len(bench_machine.calls()) - first - resumed_calls
    assert not any("reused from an earlier call" in note for note in fresh.notes)
    assert resumed_calls <= fresh_calls - 2
    assert resumed.best.quantization == fresh.best.quantization


# llama-imatrix as the real one leaves it: a matrix file at -o, its arguments logged.
LLAMA_IMATRIX = r"""
[ "$1" = "--version" ] && { echo "version: 7000 (stand-in)" >&2; exit 0; }
echo "imatrix $*" >> "$LOG"
out=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out=$a; prev=$a; done
printf 'GGUF matrix of the stand-in' > "$out"
"""

# The copies made with a matrix, as a trained model's would score them: IQ4_XS within a budget of
# 0.2 and, on the stand-in machine, faster than every standard copy at generating.
MATRIX_KLD = {"q4_k_m-imatrix-*": 0.09, "q4_k_s-imatrix-*": 0.10, "iq4_nl-imatrix-*": 0.12, "iq4_xs-imatrix-*": 0.13,
              "q3_k_m-imatrix-*": 0.25, "iq3_m-imatrix-*": 0.35}


def test_the_choice_lands_on_a_copy_made_with_an_importance_matrix_and_says_what_it_bought(bench_machine):
    stand_ins.tool(bench_machine.bin, "llama-imatrix", LLAMA_IMATRIX)
    stand_ins.llama_perplexity(bench_machine.bin, {**stand_ins.COPY_KLD, **MATRIX_KLD})
    stand_ins.tool(bench_machine.bin, "llama-bench", LLAMA_BENCH.replace(
        "tests = []\n", 'if "/iq4_xs-imatrix-" in model:\n    prompt_rate, gen_rate = 200.0, 20.0\ntests = []\n', 1))
    env = dict(os.environ, PATH=str(bench_machine.bin))
    completed = subprocess.run([sys.executable, "-m", "quenrith", "optimize", str(bench_machine.model), "--max-kld",
                                "0.2", "--prompt-tokens", "32", "--gen-tokens", "256", "--json"],
                               env=env, capture_output=True, text=True, check=True)
    record = json.loads(completed.stdout)
    best = record["rows"][0]
    assert (best["quantization"], best["imatrix"]) == ("IQ4_XS", True)
    assert best["quality"]["mean_kld"]["value"] == pytest.approx(0.13)
    # One matrix, over the calibration part of the package's text; the copies scored on the rest.
    imatrix_calls = [line for line in bench_machine.log.read_text().splitlines() if line.startswith("imatrix ")]
    assert len(imatrix_calls) == 1 and "/texts/" in imatrix_calls[0] and "calibration.txt" in imatrix_calls[0]
    assert record["texts"].startswith("importance matrices are computed on the first ")
    # The plain copies are timed beside it, their rows saying they were made without a matrix.
    plain = {row["quantization"] for row in record["rows"] if not row["imatrix"]}
    assert "Q4_0" in plain

    printed = subprocess.run([sys.executable, "-m", "quenrith", "optimize", str(bench_machine.model), "--max-kld",
                              "0.2", "--prompt-tokens", "32", "--gen-tokens", "256"],
                             env=env, capture_output=True, text=True, check=True).stdout
    # 256 tokens at 20 x 2 x 1.3 = 52 tokens/s against Q4_0's 39, at a lower KLD (0.13 against 0.196).
    assert "IQ4_XS (imatrix)" in printed
    [gain] = [line.strip() for line in printed.splitlines() if "with imatrix:" in line]
    assert re.fullmatch(r"IQ4_XS with imatrix: 1\.\d\dx Q4_0's speed at lower KLD \(0\.1300 against 0\.1960\)", gain), gain
