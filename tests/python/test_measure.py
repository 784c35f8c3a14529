"""measure(): the measured mode, against stand-in llama.cpp programs that print what the real
ones print and log what they were asked to do.

The real programs are exercised by test_real_tools.py; here the stand-ins make the machine's
answers known, so that the choice, the quantised copies and the scheduling can be checked."""

import json
import re
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import gguf_bytes
import stand_ins
from quenrith import MeasureReport, OptimizationResult, measure, profile_hardware

# Its calls start on a machine whose bandwidth and clock are known (measured once for the session).
pytestmark = pytest.mark.known_machine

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
# A test whose model is large slows the machine down to what memory allows.
rate=$((rate / ${RATE_DIVISOR:-1})); [ "$rate" -ge 1 ] || rate=1
[ -n "$FAIL_ALL" ] && { echo "boom" >&2; exit 3; }
sleep 0.01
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
    stand_ins.llama_perplexity(world.bin, stand_ins.COPY_KLD)
    world.log = log
    return world


def log_lines(world, kind):
    if not world.log.exists():
        return []
    return [line.split()[1:] for line in world.log.read_text().splitlines() if line.startswith(kind + " ")]


def test_the_fastest_configuration_is_measured_on_copies_it_really_made(machine, capfd):
    # A budget every copy but Q3_K_M keeps to.
    report = measure(str(machine.model), budget_s=60, repetitions=3, max_kld=0.2)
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
    assert made == {"q4_k_m", "q4_0", "q8_0", "f16", "q6_k", "q5_k_m", "q3_k_m"}
    copies = machine.home / ".brimlow" / "cache" / "quants"
    for row in report.rows:
        ran = {args[1] for args in log_lines(machine, "start")
               if args[1].endswith(f"/{row['quantization'].lower()}.gguf") and args[2] == str(row["threads"])}
        assert len(ran) == 1, row
        assert ran.pop().startswith(str(copies))

    # The default configuration (every core, the most precise copy of this F32 source) was measured.
    cores = profile_hardware().cpu_cores  # the cores this process may use
    assert 1 <= cores <= len(os.sched_getaffinity(0))
    assert report.baseline["quantization"] == "F16" and report.baseline["threads"] == cores
    assert report.speedup == pytest.approx(report.best.tokens_per_sec / report.baseline["tokens_per_sec"])
    assert report.speedup > 1.0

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

    # Told not to use the cache, the call makes its copies again rather than trust the old ones.
    third = measure(str(machine.model), budget_s=60, use_cache=False)
    assert len(log_lines(machine, "quantize")) == 2 * quantised
    assert third.best.quantization == "Q8_0"


def plant_in_report(**changes):
    """A change to the stored report: each key names a figure of the winner or of every row."""
    def plant(report):
        for key, value in changes.items():
            if key in ("tokens_per_sec", "latency_ms"):
                report["best"]["metrics"][key] = value
            elif key == "threads":
                report["best"]["config"][key] = value
            for row in report["rows"]:
                row[key] = value
    return plant


@pytest.mark.parametrize("planted", [
    {"tokens_per_sec": -8708.0},
    {"tokens_per_sec": 1e300},
    {"relative_spread": -5.0},
    {"threads": 4_000_000_000},
    {"runs": 0},
], ids=lambda planted: json.dumps(planted))
def test_a_cached_report_with_figures_no_machine_gives_is_measured_again(machine, capfd, planted):
    first = measure(str(machine.model), budget_s=60, repetitions=1, max_kld="none")
    runs = len(log_lines(machine, "start"))
    [entry] = machine.cache.glob("measure-*.json")
    stored = json.loads(entry.read_text())
    plant_in_report(**planted)(stored)
    entry.write_text(json.dumps(stored))
    capfd.readouterr()

    again = measure(str(machine.model), budget_s=60, repetitions=1, max_kld="none")
    assert "Cache hit" not in capfd.readouterr().err
    assert len(log_lines(machine, "start")) > runs
    assert (again.best.runtime, again.best.quantization) == (first.best.runtime, first.best.quantization)
    for row in again.rows:
        assert 0.001 <= row["tokens_per_sec"] <= 1e6 and 0 <= row["relative_spread"] <= 100
        assert 1 <= row["threads"] <= 16384 and row["runs"] >= 1
    # The entry holds the new measurement, which the next call believes.
    assert json.loads(entry.read_text())["rows"] == json.loads(again.to_json())["rows"]
    measure(str(machine.model), budget_s=60, repetitions=1, max_kld="none")
    assert "Cache hit" in capfd.readouterr().err


def test_the_budget_is_kept(machine, monkeypatch):
    # Every run takes about half a second: a 4-second budget cannot measure the whole grid.
    stand_ins.tool(machine.bin, "llama-completion", LLAMA_COMPLETION.replace("sleep 0.01", "sleep 0.5"))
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
    ({"max_kld": 0.0005}, ValueError, "max_kld must be a finite number of at least 0.001 (a model scored against its "
                                      "own logits stays near 0.0005), or none for a choice by speed only; got 0.0005"),
    ({"max_kld": float("nan")}, ValueError, "max_kld must be a finite number of at least 0.001 (a model scored "
                                            "against its own logits stays near 0.0005), or none for a choice by "
                                            "speed only; got nan"),
    ({"max_kld": "tight"}, ValueError, "max_kld must be a number or 'none', got 'tight'"),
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
    # One tag per quantisation timed (within the quality budget), named after the model, registered
    # before its runs and removed after.
    assert sorted(created) == sorted(f"tiny-llama-{q}" for q in ("q8-0", "q6-k", "q5-k-m", "f16"))
    assert sorted(removed) == sorted(created)
    assert ran == set(created)
    assert (machine.work / "runs.log.ollama").read_text() == ""
    assert any(row["runtime"] == "Ollama" for row in report.rows)
    assert not any(f["runtime"] == "Ollama" for f in report.failures)


def test_a_tag_ollama_already_knows_is_used_and_left_alone(machine, monkeypatch):
    stand_ins.tool(machine.bin, "ollama", OLLAMA)
    (machine.work / "runs.log.ollama").write_text("tiny-llama-q4-0 /somewhere/else.gguf\n")
    measure(str(machine.model), budget_s=60, repetitions=1, use_cache=False, max_kld="none")
    calls = [line.split()[1:] for line in machine.log.read_text().splitlines() if line.startswith("ollama ")]
    assert ["create", "tiny-llama-q4-0"] not in [c[:2] for c in calls]
    assert ["rm", "tiny-llama-q4-0"] not in [c[:2] for c in calls]
    assert "tiny-llama-q4-0 /somewhere/else.gguf" in (machine.work / "runs.log.ollama").read_text()


def timed_files(machine):
    """The quantisations whose files llama-completion ran."""
    return {Path(args[1]).stem.upper() for args in log_lines(machine, "start")}


def judged(report, standing):
    return {copy["quantization"] for copy in report.quality if copy["standing"] == standing}


def copy_runs(machine):
    """(copy, slice) of every llama-perplexity comparison run, in order."""
    return [(Path(args[0]).stem.upper(), args[1]) for args in log_lines(machine, "perplexity")
            if Path(args[0]).parent != machine.model.parent]


@pytest.mark.parametrize("budget, best, untimed, scored", [
    # Q8_0 0.0012, Q6_K 0.011, Q5_K_M 0.041, Q4_K_M 0.105, Q4_0 0.196, Q3_K_M 0.30 on the stand-in.
    # The default budget, 0.05: Q5_K_M within, Q4_0 over, Q4_K_M over; the winner Q8_0 is scored
    # before it is chosen.
    (None, ("Q8_0", 360.0), {"Q4_K_M", "Q4_0", "Q3_K_M"}, ["Q5_K_M", "Q4_0", "Q4_K_M", "Q8_0"]),
    # Q5_K_M over, Q8_0 within, Q6_K over.
    (0.005, ("Q8_0", 360.0), {"Q6_K", "Q5_K_M", "Q4_K_M", "Q4_0", "Q3_K_M"}, ["Q5_K_M", "Q8_0", "Q6_K"]),
    # Q5_K_M, Q4_0, Q3_K_M all within; Q4_0 wins with its own figure.
    (0.5, ("Q4_0", 600.0), set(), ["Q5_K_M", "Q4_0", "Q3_K_M"]),
])
def test_the_quality_edge_is_found_by_bisection_and_copies_over_it_are_never_timed(machine, budget, best, untimed,
                                                                                    scored):
    options = {} if budget is None else {"max_kld": budget}
    report = measure(str(machine.model), budget_s=60, repetitions=2, use_cache=False, **options)
    assert (report.best.quantization, report.best.tokens_per_sec) == (best[0], pytest.approx(best[1]))
    assert report.max_kld == (budget or 0.05)
    assert judged(report, "over") | judged(report, "over by order") == untimed
    assert not timed_files(machine) & untimed, "a copy over the budget never runs"
    # About log2 of the ladder in scores, each copy's slices read once; a copy over the budget by
    # order is never made.
    assert list(dict.fromkeys(copy for copy, _ in copy_runs(machine))) == ["F16"] + scored
    assert len(set(copy_runs(machine))) == len(copy_runs(machine))
    made = {args[0] for args in log_lines(machine, "quantize")}
    assert not made & {q.lower() for q in judged(report, "over by order")}
    for copy in report.quality:
        if copy["standing"] == "over":
            assert copy["statistics"]["mean_kld"]["value"] > report.max_kld
        if copy["standing"] in ("within by order", "over by order"):
            assert copy["statistics"] is None and " by order: " in copy["reason"]
    # The F32 source's own quantisation (its F16 copy) is within any budget; every timed row has
    # its quality, measured or placed within the budget by order, and the winner's is measured.
    assert judged(report, "source") == {"F16"}
    assert report.rows[0]["quality"]["mean_kld"]["value"] <= report.max_kld
    by_order = judged(report, "within by order")
    for row in report.rows:
        if row["quality"] is None:
            assert row["quantization"] in by_order
        else:
            assert row["quality"]["mean_kld"]["value"] <= report.max_kld
    # The frontier: the winner is on it, and no row on it is beaten on both speed and quality.
    frontier = [row for row in report.rows if row["on_frontier"]]
    assert report.rows[0]["on_frontier"]
    for row in frontier:
        assert not any(other["tokens_per_sec"] > row["tokens_per_sec"] and other["quality"] and row["quality"]
                       and other["quality"]["mean_kld"]["value"] < row["quality"]["mean_kld"]["value"]
                       for other in report.rows)


def test_the_plan_comes_before_the_work_and_a_short_budget_says_what_stays_undecided(machine, capfd):
    report = measure(str(machine.model), repetitions=1, use_cache=False)
    err = capfd.readouterr().err
    record = json.loads(report.to_json())
    assert record["auto_budget"]
    forecast = record["forecast"]
    assert forecast["scores"] == 4, "three for the six rungs, one for the source's own kind"
    assert forecast["total_s"] == pytest.approx(forecast["copies_s"] + forecast["scoring_s"] + forecast["timing_s"])
    assert record["budget_s"] >= forecast["total_s"]
    assert err.index("[plan] a decided answer in about") < err.index("copy made with llama-quantize")
    assert "[scoring 1/4] F16 slice 1/" in err and "[scoring 2/4] Q5_K_M slice 1/" in err
    assert record["spent"]["scoring_s"] >= 0
    # A budget far shorter than the forecast: said up front, with the budget that would decide,
    # whether or not anything could then be measured in it.
    capfd.readouterr()
    try:
        measure(str(machine.model), budget_s=0.01, repetitions=1, use_cache=False)
    except RuntimeError as error:
        assert "the time budget ran out" in str(error)
    err = capfd.readouterr().err
    warning = re.search(r"a budget of 0 s is shorter than the forecast of a decided answer \((\d+) s\): the quality "
                        r"edge may stay unfound, and the copies whose quality is unknown are not timed; --budget (\d+) "
                        r"would decide it", err)
    assert warning, err
    assert int(warning.group(2)) >= int(warning.group(1))
    assert err.index(warning.group(0)) < err.index("Quality: ")


def test_a_ladder_out_of_order_is_said_and_the_copies_between_are_scored(machine, capfd):
    # Q6_K strays over the budget though the coarser Q5_K_M stays within it: Q8_0, placed within by
    # order and fastest, is scored before it is chosen; Q6_K, about to be chosen next, is found over.
    klds = dict(stand_ins.COPY_KLD, q6_k=0.09)
    stand_ins.llama_perplexity(machine.bin, klds)
    report = measure(str(machine.model), budget_s=60, repetitions=1, use_cache=False, max_kld=0.05)
    copies = {copy["quantization"]: copy for copy in report.quality}
    assert copies["Q5_K_M"]["standing"] == "within"
    assert copies["Q8_0"]["standing"] == "within"
    assert report.best.quantization == "Q8_0"
    # Scored Q8_0 within and Q6_K placed within by order: Q6_K is never chosen unscored.
    assert copies["Q6_K"]["standing"] in ("within by order", "over", "skipped")
    if copies["Q6_K"]["standing"] == "over":
        assert "the order does not hold" in capfd.readouterr().err


def test_a_choice_by_speed_only_measures_no_quality_and_says_so(machine):
    report = measure(str(machine.model), budget_s=60, repetitions=2, use_cache=False, max_kld="none")
    assert report.max_kld is None and report.quality == []
    assert report.best.quantization == "Q4_0"
    assert log_lines(machine, "perplexity") == []
    assert {row["quantization"] for row in report.rows} <= {"F16", "Q8_0", "Q4_K_M", "Q4_0"}, "the grid of old"
    assert any("by speed only" in note for note in report.notes)


def test_quality_figures_are_kept_and_a_report_answers_only_its_own_budget(machine, capfd):
    first = measure(str(machine.model), budget_s=60, repetitions=1)
    runs_before = copy_runs(machine)
    capfd.readouterr()
    # Another budget: the stored report does not answer it, and no slice of a copy scored before is
    # scored again; the copies it newly needs are scored.
    second = measure(str(machine.model), budget_s=60, repetitions=1, max_kld=0.5)
    assert "Cache hit" not in capfd.readouterr().err
    new_runs = copy_runs(machine)[len(runs_before):]
    assert not set(new_runs) & set(runs_before)
    assert {copy for copy, _ in new_runs} == {"Q3_K_M"}
    assert all(copy["from_cache"] for copy in second.quality
               if copy["standing"] in ("within", "over") and copy["quantization"] != "Q3_K_M")
    assert second.best.quantization == "Q4_0"
    assert first.best.quantization == "Q8_0"


def test_an_interrupted_measurement_resumes_with_only_what_is_missing(machine, monkeypatch):
    # The first call runs out of budget for quality after a few slices; the second, with the same
    # request, reads only the slices still missing and says it reused the others.
    stand_ins.llama_perplexity(machine.bin, dict(stand_ins.COPY_KLD, q5_k_m=[0.04, 0.06, 0.045, 0.055]))
    slow = machine.bin / "llama-perplexity"
    slow.write_text(slow.read_text().replace("PATH=/usr/bin:/bin\n", "PATH=/usr/bin:/bin\nsleep 1\n", 1))
    measure(str(machine.model), budget_s=4, repetitions=1, use_cache=True)
    before = copy_runs(machine)
    assert before, "the first call scored something"
    measure(str(machine.model), budget_s=300, repetitions=1, use_cache=True)
    after = copy_runs(machine)[len(before):]
    assert not set(after) & set(before), "a slice scored before is never scored again"
    assert after, "the second call finished what the first could not"


def test_a_copy_whose_quality_cannot_be_measured_is_not_chosen(machine, capfd):
    # llama-perplexity fails on the Q8_0 copy, placed within the budget by order and fastest: it is
    # scored before it would be chosen, and dropped with the reason.
    stand_ins.llama_perplexity(machine.bin, {k: v for k, v in stand_ins.COPY_KLD.items() if k != "q8_0"})
    report = measure(str(machine.model), budget_s=60, repetitions=1, use_cache=False)
    unknown = [copy for copy in report.quality if copy["standing"] == "unknown"]
    assert [copy["quantization"] for copy in unknown] == ["Q8_0"]
    assert "llama-perplexity exited with code 1" in unknown[0]["reason"]
    assert "Q8_0" not in {row["quantization"] for row in report.rows}
    assert any(failed["quantization"] == "Q8_0" and "its own figure is not" in failed["reason"]
               for failed in report.failures)
    assert report.best.quantization in ("Q6_K", "Q5_K_M", "F16")
    assert report.rows[0]["quality"] is not None or report.rows[0]["source_file"]
    assert "Quality: Q8_0 unknown" in capfd.readouterr().err


def test_without_llama_perplexity_only_the_sources_own_quantisation_is_timed(machine):
    (machine.bin / "llama-perplexity").unlink()
    report = measure(str(machine.model), budget_s=60, repetitions=1, use_cache=False)
    assert judged(report, "unknown") == {"Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M", "Q4_0", "Q3_K_M"}
    assert all("llama-perplexity not found" in copy["reason"] for copy in report.quality if copy["standing"] == "unknown")
    assert timed_files(machine) == {"F16"}
    assert report.best.quantization == "F16"


def gguf_quantised(path, file_type, parameters, size):
    """A header-only GGUF of `file_type` claiming `parameters` weights, padded (sparsely) to `size` bytes."""
    path.write_bytes(gguf_bytes.gguf([
        ("general.architecture", gguf_bytes.STRING, "llama"),
        ("general.parameter_count", gguf_bytes.UINT64, parameters),
        ("general.file_type", gguf_bytes.UINT32, file_type),
    ]))
    with open(path, "r+b") as file:
        file.truncate(size)
    return path


def test_copies_of_a_quantised_source_are_marked_requantised(machine, capsys):
    # A Q8_0 source (8.5 bits per weight): nothing finer is made, its own quantisation is the default.
    source = gguf_quantised(machine.work / "q8.gguf", 7, 8_000_000, 8_500_000)
    report = measure(str(source), budget_s=60, repetitions=1, use_cache=False)
    copies = {copy["quantization"]: copy for copy in report.quality}
    assert "F16" not in copies
    assert copies["Q8_0"]["standing"] == "source"
    assert {copy["requantized_from"] for copy in copies.values()} == {"Q8_0"}


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_the_command_shows_quality_beside_speed_draws_the_plot_and_exports_the_notes(machine):
    def cli(*args):
        return subprocess.run([sys.executable, "-m", "quenrith", *map(str, args)], capture_output=True, text=True,
                              cwd=machine.work, timeout=300)

    plot = machine.work / "choice.png"
    done = cli("optimize", machine.model, "--budget", 60, "--repetitions", 1, "--plot", plot)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1].split()[-6:] == ["runs", "KLD", "same", "top", "ppl", "ratio"]
    assert "  Q4_0: over the budget: mean KLD 0.1960" in lines
    [chosen] = [line for line in lines if line.startswith("Fastest")]
    assert chosen.startswith("Fastest within the quality budget (mean KLD at most 0.05): LlamaCpp Q8_0, 2 threads")
    assert "  quality: mean KL divergence 0.0012 from the model, the same top token 62.3% of the time, " \
           "perplexity x1.018" in lines
    assert any(line.startswith("  speed: ") and "x the default configuration" in line for line in lines)
    assert any(line.endswith("frontier") for line in lines)
    assert png_size(plot) == (800, 500)

    done = cli("optimize", machine.model, "--max-kld", "0.0001")
    assert done.returncode == 2 and "must be at least 0.001" in done.stderr

    done = cli("export", machine.model, machine.work / "bundle", "--budget", 60, "--repetitions", 1)
    assert done.returncode == 0, done.stderr
    modelfile = (machine.work / "bundle" / "Modelfile").read_text()
    assert "# note: quality: mean KL divergence 0.0012 from the model" in modelfile
    assert "# note: quality budget: mean KL divergence at most 0.05" in modelfile


def test_without_llama_imatrix_the_copies_made_with_a_matrix_are_left_out_and_said(machine):
    report = measure(str(machine.model), budget_s=60, repetitions=1, max_kld=0.2)
    assert "no copy is made with an importance matrix: llama-imatrix not found \u2014 install llama.cpp to make copies "\
           "with an importance matrix" in report.notes
    judged = {copy["quantization"] for copy in report.quality}
    assert judged and not judged & {"Q4_K_M+imatrix", "Q4_K_S+imatrix", "Q3_K_M+imatrix", "IQ4_XS", "IQ4_NL", "IQ3_M"}
    made = {args[0] for args in log_lines(machine, "quantize")}
    assert made and not made & {"iq4_xs", "iq4_nl", "iq3_m"}
    assert not list((machine.home / ".brimlow" / "cache" / "quants").glob("*/*-imatrix-*"))
