"""measure(): the measured mode, against stand-in llama.cpp programs that print what the real
ones print and log what they were asked to do.

The real programs are exercised by test_real_tools.py; here the stand-ins make the machine's
answers known, so that the choice, the quantised copies and the scheduling can be checked."""

import json
import os
import subprocess
import sys
import time

import pytest

import gguf_bytes
import stand_ins
from quenrith import MeasureReport, OptimizationResult, measure

# llama-completion's timing lines, with the rate the stand-in machine gives: 100 tokens/s per
# thread up to two threads, worse beyond (oversubscribed cores), times a factor per quantisation.
LLAMA_COMPLETION = r"""
case "$1" in --version) echo "version: 7000 (stand-in)"; exit 0 ;; esac
model=""; threads=1; prev=""
for a in "$@"; do
  [ "$prev" = "-m" ] && model=$a
  [ "$prev" = "--threads" ] && threads=$a
  prev=$a
done
echo "start $(date +%s.%N) $model $threads" >> "$LOG"
case "$model" in
  *q4_0.gguf) factor=30 ;;
  *q4_k_m.gguf) factor=25 ;;
  *q8_0.gguf) factor=18 ;;
  *f16.gguf) factor=10 ;;
  *) factor=9 ;;
esac
if [ "$threads" -le 2 ]; then rate=$((threads * factor * 10)); else rate=$((factor * 10 / threads)); fi
[ -n "$FAIL_ALL" ] && { echo "boom" >&2; exit 3; }
sleep 0.05
echo "end $(date +%s.%N) $model $threads" >> "$LOG"
printf '0.00.127.305 I common_perf_print: prompt eval time =       0.94 ms /    11 tokens (    0.09 ms per token, 11727.08 tokens per second)\n' >&2
printf '0.00.127.307 I common_perf_print:        eval time =      17.04 ms /    49 runs   (    %s ms per token,  %s.00 tokens per second)\n' \
  "$(awk "BEGIN{printf \"%.2f\", 1000/$rate}")" "$rate" >&2
"""

# llama-quantize: copies its input under the output name and logs the type it was asked for.
LLAMA_QUANTIZE = r"""
for last; do :; done
n=$#; i=0; input=""; output=""
for a in "$@"; do
  i=$((i + 1))
  [ $i -eq $((n - 2)) ] && input=$a
  [ $i -eq $((n - 1)) ] && output=$a
done
echo "quantize $last" >> "$LOG"
cp "$input" "$output"
"""


@pytest.fixture
def machine(world, monkeypatch):
    log = world.work / "runs.log"
    monkeypatch.setenv("LOG", str(log))
    monkeypatch.setenv("QUENRITH_BENCH_TIMEOUT_S", "30")
    stand_ins.tool(world.bin, "llama-completion", LLAMA_COMPLETION)
    stand_ins.tool(world.bin, "llama-quantize", LLAMA_QUANTIZE)
    world.log = log
    return world


def log_lines(world, kind):
    if not world.log.exists():
        return []
    return [line.split()[1:] for line in world.log.read_text().splitlines() if line.startswith(kind + " ")]


def test_the_fastest_configuration_is_measured_on_copies_it_really_made(machine, capfd):
    report = measure(str(machine.model), budget_s=60, repetitions=3)
    err = capfd.readouterr().err.splitlines()

    assert isinstance(report, MeasureReport)
    assert isinstance(report.best, OptimizationResult)
    # The stand-in machine is fastest at two threads on the Q4_0 copy.
    assert (report.best.runtime, report.best.quantization, report.best.threads) == ("LlamaCpp", "Q4_0", 2)
    assert report.best.tokens_per_sec == pytest.approx(600.0)
    assert report.rows[0]["tokens_per_sec"] == report.best.tokens_per_sec
    assert report.rows[0]["runs"] >= 3 and not report.rows[0]["cut_early"]
    # Ranked: the rows measured in full by rate, then the rows cut early by theirs; the default
    # configuration, kept in every round, sits by its rate like any other.
    full = [row for row in report.rows if not row["cut_early"]]
    cut = [row for row in report.rows if row["cut_early"]]
    assert report.rows == full + cut
    for part in (full, cut):
        rates = [row["tokens_per_sec"] for row in part]
        assert rates == sorted(rates, reverse=True)

    # Every quantisation a row names was made by llama-quantize and is the file that ran.
    made = {args[0] for args in log_lines(machine, "quantize")}
    assert made == {"q4_k_m", "q4_0", "q8_0", "f16"}
    copies = machine.home / ".brimlow" / "cache" / "quants"
    for row in report.rows:
        ran = {args[1] for args in log_lines(machine, "start")
               if args[1].endswith(f"/{row['quantization'].lower()}.gguf") and args[2] == str(row["threads"])}
        assert len(ran) == 1, row
        assert ran.pop().startswith(str(copies))

    # The default configuration (every core, the most precise copy of this F32 source) was measured.
    cores = os.cpu_count()
    assert report.baseline["quantization"] == "F16" and report.baseline["threads"] >= 1
    assert report.speedup == pytest.approx(report.best.tokens_per_sec / report.baseline["tokens_per_sec"])
    assert report.speedup > 1.0
    assert cores is not None

    # The chosen copy was written beside the model.
    assert report.output_path == str(machine.work / "tiny-llama-optimized.gguf")
    assert (machine.work / "tiny-llama-optimized.gguf").read_bytes() == machine.model.read_bytes()

    # One progress line per run, naming its place, its configuration, its result and the budget.
    runs = [line for line in err if line.startswith("[measure ")]
    assert len(runs) == len(log_lines(machine, "start"))
    assert all(" s of the budget left)" in line for line in runs)

    record = json.loads(report.to_json())
    assert record["best"]["config"]["quantization"] == "Q4_0"
    assert len(record["rows"]) == len(report.rows)


def test_benchmarks_never_overlap_in_time(machine):
    measure(str(machine.model), budget_s=60, repetitions=2, use_cache=False)
    starts, ends = log_lines(machine, "start"), log_lines(machine, "end")
    assert len(starts) == len(ends) > 1
    spans = sorted(zip((float(s[0]) for s in starts), (float(e[0]) for e in ends)))
    for (_, end), (next_start, _) in zip(spans, spans[1:]):
        assert next_start >= end


def test_a_second_call_reuses_the_copies_and_the_cached_report(machine, capfd):
    first = measure(str(machine.model), budget_s=60)
    quantised = len(log_lines(machine, "quantize"))
    runs = len(log_lines(machine, "start"))
    capfd.readouterr()

    second = measure(str(machine.model), budget_s=60)
    err = capfd.readouterr().err
    assert "Cache hit" in err
    assert len(log_lines(machine, "start")) == runs  # nothing ran again
    assert json.loads(second.to_json())["rows"] == json.loads(first.to_json())["rows"]

    third = measure(str(machine.model), budget_s=60, use_cache=False)
    assert len(log_lines(machine, "quantize")) == quantised  # the copies were reused
    assert third.best.quantization == "Q4_0"


def test_the_budget_is_kept(machine, monkeypatch):
    # Every run takes about half a second: a 4-second budget cannot measure the whole grid.
    stand_ins.tool(machine.bin, "llama-completion", LLAMA_COMPLETION.replace("sleep 0.05", "sleep 0.5"))
    started = time.monotonic()
    report = measure(str(machine.model), budget_s=4, use_cache=False)
    elapsed = time.monotonic() - started
    assert report.budget_exhausted
    assert elapsed < 4 * 1.1 + 1.0  # the processor-load sample comes before the budget starts counting
    assert any(row["cut_early"] for row in report.rows)


def test_without_llama_quantize_a_source_that_needs_copies_is_a_clear_error(machine):
    (machine.bin / "llama-quantize").unlink()
    with pytest.raises(RuntimeError) as raised:
        measure(str(machine.model), budget_s=30)
    assert "llama-quantize is needed to make the copies" in str(raised.value)


def test_when_every_configuration_fails_the_reasons_are_given(machine, monkeypatch):
    monkeypatch.setenv("FAIL_ALL", "1")
    with pytest.raises(RuntimeError) as raised:
        measure(str(machine.model), budget_s=30, use_cache=False)
    message = str(raised.value)
    assert message.startswith("every configuration failed to run: LlamaCpp/")
    assert "exit" in message or "non-zero" in message


def test_no_installed_runtime_is_a_clear_error(world):
    with pytest.raises(RuntimeError) as raised:
        measure(str(world.model), budget_s=30)
    assert str(raised.value) == "no runtime for gguf models is installed, so nothing can be measured"


def gguf_claiming(path, parameters, size):
    """A header-only GGUF that claims `parameters` weights, padded (sparsely) to `size` bytes."""
    path.write_bytes(gguf_bytes.gguf([
        ("general.architecture", gguf_bytes.STRING, "llama"),
        ("general.parameter_count", gguf_bytes.UINT64, parameters),
    ]))
    with open(path, "r+b") as file:
        file.truncate(size)
    return path


def test_too_little_free_disk_space_is_refused_before_quantising(machine):
    # Half a trillion weights at 8.8 bits each: the copies would need hundreds of gigabytes.
    huge = gguf_claiming(machine.work / "huge.gguf", 5 * 10**11, 2**39)
    with pytest.raises(RuntimeError) as raised:
        measure(str(huge), budget_s=30)
    assert "not enough free disk space in" in str(raised.value)
    assert log_lines(machine, "quantize") == []


def test_a_source_coarser_than_every_quantisation_says_so(machine):
    coarse = gguf_claiming(machine.work / "coarse.gguf", 10**12, 4096)
    with pytest.raises(RuntimeError) as raised:
        measure(str(coarse), budget_s=30)
    assert str(raised.value).startswith("every quantisation the runtimes offer is more precise than the source (0.00 ")


def test_a_busy_machine_is_said_and_marked(machine, capfd):
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        time.sleep(0.3)
        report = measure(str(machine.model), budget_s=20, repetitions=1, use_cache=False)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    assert report.busy_machine
    assert "figures measured beside other work are unreliable" in capfd.readouterr().err


@pytest.mark.parametrize("kwargs, error, message", [
    ({"budget_s": 0}, ValueError, "budget_s must be a positive number, got 0.0"),
    ({"repetitions": 0}, ValueError, "repetitions must be between 1 and 1000, got 0"),
    ({"repetitions": 2.5}, TypeError, "argument 'repetitions': 'float' object cannot be converted to 'int'"),
    ({"format": "pytorch"}, RuntimeError, "unknown model format 'pytorch'; expected 'onnx' or 'gguf'"),
])
def test_argument_mistakes(machine, kwargs, error, message):
    with pytest.raises(error) as raised:
        measure(str(machine.model), **kwargs)
    assert str(raised.value) == message


# ollama: `show` knows only registered tags, `create` registers the Modelfile's FROM path, `rm`
# forgets, `run --verbose` prints the statistics block on standard error. Everything is logged.
OLLAMA = r"""
registry="$LOG.ollama"; touch "$registry"
echo "ollama $*" >> "$LOG"
case "$1" in
  show) grep -qx "$2 .*" "$registry" && { echo "Model"; exit 0; }; echo "Error: model '$2' not found" >&2; exit 1 ;;
  create) from=$(sed -n 's/^FROM //p' "$4"); echo "$2 $from" >> "$registry"
          printf 'gathering model components\nparsing GGUF\nwriting manifest\nsuccess\n' >&2; exit 0 ;;
  rm) grep -vx "$2 .*" "$registry" > "$registry.new"; mv "$registry.new" "$registry"; echo "deleted '$2'"; exit 0 ;;
  run) grep -qx "$2 .*" "$registry" || { printf 'pulling manifest\nError: pull model manifest: file does not exist\n' >&2; exit 1; }
       printf 'total duration:       1.2s\neval count:           50 token(s)\neval duration:        500ms\neval rate:            100.00 tokens/s\n' >&2
       exit 0 ;;
  --version) echo "ollama version is 0.5.7"; exit 0 ;;
esac
exit 0
"""


def test_ollama_runs_each_copy_under_a_tag_it_registers_and_removes_afterwards(machine):
    stand_ins.tool(machine.bin, "ollama", OLLAMA)
    report = measure(str(machine.model), budget_s=60, repetitions=1, use_cache=False)
    calls = [line.split()[1:] for line in machine.log.read_text().splitlines() if line.startswith("ollama ")]
    created = [c[1] for c in calls if c[0] == "create"]
    removed = [c[1] for c in calls if c[0] == "rm"]
    ran = {c[1] for c in calls if c[0] == "run"}
    # One tag per quantisation, named after the model, registered before its runs and removed after.
    assert sorted(created) == sorted(f"tiny-llama-{q}" for q in ("q4-k-m", "q4-0", "q8-0", "f16"))
    assert sorted(removed) == sorted(created)
    assert ran == set(created)
    assert (machine.work / "runs.log.ollama").read_text() == ""
    assert any(row["runtime"] == "Ollama" for row in report.rows)
    assert not any(f["runtime"] == "Ollama" for f in report.failures)


def test_a_tag_ollama_already_knows_is_used_and_left_alone(machine, monkeypatch):
    stand_ins.tool(machine.bin, "ollama", OLLAMA)
    (machine.work / "runs.log.ollama").write_text("tiny-llama-q4-0 /somewhere/else.gguf\n")
    measure(str(machine.model), budget_s=60, repetitions=1, use_cache=False)
    calls = [line.split()[1:] for line in machine.log.read_text().splitlines() if line.startswith("ollama ")]
    assert ["create", "tiny-llama-q4-0"] not in [c[:2] for c in calls]
    assert ["rm", "tiny-llama-q4-0"] not in [c[:2] for c in calls]
    assert "tiny-llama-q4-0 /somewhere/else.gguf" in (machine.work / "runs.log.ollama").read_text()
