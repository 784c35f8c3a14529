"""measure() with drafting (speculative decoding): the winner timed through llama-server without
drafting, with n-gram drafting and with a named draft model, against the test kit's stand-in
server, which speaks the real one's HTTP and prints its JSON; a draft model of another vocabulary
refused before anything runs. The real llama-server's greedy tokens with and without drafting are
compared in test_real_tools.py."""

import json
import os
import shlex
import sys
import time
from pathlib import Path

import pytest

import stand_ins
from quenrith import measure
from test_workload import bench_machine  # noqa: F401 (the fixture)

pytestmark = pytest.mark.known_machine

REPO = Path(__file__).resolve().parents[2]
STAND_IN_SERVER = REPO / "tests" / "kit" / "llama_server_stand_in.py"
VOCABULARIES = REPO / "tests" / "data" / "gguf-real"
# A request that generates enough for drafting to be timed.
GENERATING = {"prompt_tokens": 32, "gen_tokens": 256}


@pytest.fixture
def server_machine(bench_machine, monkeypatch):  # noqa: F811 (the fixture it builds on)
    stand_ins.tool(bench_machine.bin, "llama-server", f'exec "{sys.executable}" "{STAND_IN_SERVER}" "$@"\n')
    bench_machine.server_pid = bench_machine.work / "server.pid"
    bench_machine.server_args = bench_machine.work / "server.args"
    monkeypatch.setenv("QUENRITH_STAND_IN_PID", str(bench_machine.server_pid))
    monkeypatch.setenv("QUENRITH_STAND_IN_ARGS", str(bench_machine.server_args))
    monkeypatch.setenv("QUENRITH_STAND_IN_COUNT", str(bench_machine.work / "server.requests"))
    text = bench_machine.work / "text.txt"
    text.write_text("for i in range(10):\n    print(i)\n" * 20)
    bench_machine.text = text
    return bench_machine


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("draft_factor, spread, taken", [
    ("0.5", "0", True),     # twice as fast, steady: taken
    ("1.0", "0", False),    # as fast: not
    ("0.9", "0.2", False),  # faster by less than the requests' wobble: not
])
def test_drafting_is_taken_exactly_where_it_is_faster_by_more_than_the_spread(server_machine, monkeypatch,
                                                                              draft_factor, spread, taken):
    monkeypatch.setenv("QUENRITH_STAND_IN_DRAFT", draft_factor)
    monkeypatch.setenv("QUENRITH_STAND_IN_SPREAD", spread)
    report = measure(str(server_machine.model), budget_s=600, max_kld="none", use_cache=False,
                     text=str(server_machine.text), **GENERATING)
    record = json.loads(report.to_json())
    drafting = record["drafting"]
    # The winner's rows, then the runner-up's: the fastest row of another copy.
    assert [(row["leader"], row["drafting"]) for row in drafting["rows"]] == [
        (0, "none"), (0, "ngram"), (1, "none"), (1, "ngram")]
    assert all(row["tool"] == "llama-server" and row["runs"] == 3 for row in drafting["rows"])
    assert drafting["rows"][0]["config"]["quantization"] == record["rows"][0]["quantization"]
    runner_up = next(row for row in record["rows"] if row["quantization"] != record["rows"][0]["quantization"])
    assert drafting["rows"][2]["config"]["quantization"] == runner_up["quantization"]
    assert drafting["rows"][1]["acceptance_rate"] == 0.25 and drafting["rows"][0]["acceptance_rate"] is None
    assert drafting["chosen"] == ("ngram" if taken else "none")
    # Both copies draft alike here: the winner keeps its place.
    assert drafting["chosen_leader"] == 0
    server_line = shlex.split(record["commands"]["llama_server"])
    assert ("--spec-type" in server_line) == taken
    assert ("--spec-type" in shlex.split(record["commands"]["llama_cli"])) == taken
    if taken:
        assert server_line[server_line.index("--spec-type") + 1] == "ngram-mod"
        assert drafting["verdict"].startswith("ngram drafting (64 ahead) bought 50% of the request's time")
        assert "# Ollama cannot express speculative decoding (ngram)" in record["commands"]["modelfile"]
    else:
        assert drafting["verdict"].startswith("no drafting: none was faster than")
        assert "speculative" not in record["commands"]["modelfile"]
    # The server listened on localhost only, and is gone.
    args = server_machine.server_args.read_text().split("\n")
    assert args[args.index("--host") + 1] == "127.0.0.1"
    assert not running(int(server_machine.server_pid.read_text()))


def test_a_short_answer_times_no_drafting(server_machine):
    report = measure(str(server_machine.model), budget_s=600, max_kld="none", use_cache=False,
                     prompt_tokens=32, gen_tokens=50)
    assert json.loads(report.to_json())["drafting"] is None
    assert not server_machine.server_pid.exists(), "no server started"


def test_a_server_that_never_becomes_ready_is_a_note_within_its_bound_and_leaves_nothing(server_machine,
                                                                                         monkeypatch):
    monkeypatch.setenv("QUENRITH_STAND_IN_SERVER", "never-ready")
    monkeypatch.setenv("QUENRITH_SERVER_READY_S", "1")
    started = time.monotonic()
    report = measure(str(server_machine.model), budget_s=600, max_kld="none", use_cache=False, **GENERATING)
    took = time.monotonic() - started
    record = json.loads(report.to_json())
    assert record["drafting"] is None
    assert "--spec-type" not in record["commands"]["llama_server"]
    notes = [note for note in report.notes if "llama-server" in note]
    assert len(notes) == 1 and "no drafting: llama-server was not ready within 1 s" in notes[0], report.notes
    assert took < 60, "bounded by QUENRITH_SERVER_READY_S, not the default minute"
    assert not running(int(server_machine.server_pid.read_text()))


def test_a_named_draft_model_is_timed_and_printed_on_the_command_lines(server_machine, monkeypatch):
    monkeypatch.setenv("QUENRITH_STAND_IN_DRAFT", "0.5")
    draft = server_machine.work / "draft model.gguf"
    draft.write_bytes(server_machine.model.read_bytes())  # the same vocabulary
    report = measure(str(server_machine.model), budget_s=600, max_kld="none", use_cache=False, draft=str(draft),
                     **GENERATING)
    record = json.loads(report.to_json())
    rows = record["drafting"]["rows"]
    assert [row["drafting"] for row in rows if row["leader"] == 0] == ["none", "ngram", "draft-model"]
    assert rows[2]["draft_model"] == str(draft) and rows[2]["draft_max"] == 8
    # The stand-in drafts both kinds equally fast; the first of equals is kept.
    assert record["drafting"]["chosen"] == "ngram"
    assert record["drafting"]["draft_model"] == str(draft)


def test_the_runner_ups_drafting_takes_the_winners_place_and_its_command_lines(server_machine, monkeypatch):
    # Without drafting the stand-in server times every copy alike; first learn which copies lead.
    monkeypatch.setenv("QUENRITH_STAND_IN_DRAFT", "1.0")
    plain = json.loads(measure(str(server_machine.model), budget_s=600, max_kld="none", use_cache=False,
                               **GENERATING).to_json())
    winner = plain["rows"][0]["quantization"]
    runner_up = plain["drafting"]["rows"][2]["config"]["quantization"]
    assert runner_up != winner
    # Only the runner-up's copy gains from drafting: it takes the winner's place.
    files = {"F16": "f16.gguf", "Q8_0": "q8_0.gguf", "Q4_0": "q4_0.gguf", "Q4_K_M": "q4_k_m.gguf"}
    monkeypatch.setenv("QUENRITH_STAND_IN_MODELS", f"{files[winner]}=10:1.0,{files[runner_up]}=10:0.5")
    report = measure(str(server_machine.model), budget_s=600, max_kld="none", use_cache=False, **GENERATING)
    record = json.loads(report.to_json())
    assert record["rows"][0]["quantization"] == runner_up
    assert report.best.quantization == runner_up
    drafting = record["drafting"]
    assert drafting["chosen_leader"] == 1 and drafting["chosen"] == "ngram"
    assert drafting["verdict"].startswith(f"{runner_up} with ngram drafting (64 ahead) takes the winner's place: ")
    server_line = shlex.split(record["commands"]["llama_server"])
    assert server_line[server_line.index("-m") + 1] == report.output_path
    assert server_line[server_line.index("--spec-type") + 1] == "ngram-mod"


@pytest.mark.parametrize("vocabulary, difference", [
    ("ggml-vocab-gpt-2.gguf", "the model's tokenizer is 'llama' and the draft's 'gpt2'"),
    ("ggml-vocab-llama-spm.gguf", "the model has 270 tokens and the draft 32000: more than 128 apart"),
])
def test_a_draft_model_of_another_vocabulary_is_refused_before_anything_runs(server_machine, vocabulary,
                                                                            difference):
    with pytest.raises(RuntimeError) as refused:
        measure(str(server_machine.model), budget_s=600, max_kld="none", draft=str(VOCABULARIES / vocabulary),
                **GENERATING)
    message = str(refused.value)
    assert message.startswith(f"the draft model {VOCABULARIES / vocabulary} cannot draft for {server_machine.model}: ")
    assert message.endswith(difference)
    assert server_machine.calls() == [], "llama-bench never ran"
    assert not server_machine.server_pid.exists()


def test_the_command_line_takes_draft_and_text_and_prints_what_drafting_bought(server_machine, monkeypatch):
    import subprocess
    monkeypatch.setenv("QUENRITH_STAND_IN_DRAFT", "0.5")
    draft = server_machine.work / "draft.gguf"
    draft.write_bytes(server_machine.model.read_bytes())
    done = subprocess.run([sys.executable, "-m", "quenrith", "optimize", str(server_machine.model), "--budget", "600",
                           "--max-kld", "none", "--no-cache", "--prompt-tokens", "32", "--gen-tokens", "256",
                           "--draft", str(draft), "--text", str(server_machine.text)],
                          capture_output=True, text=True, cwd=server_machine.work, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    [verdict] = [line for line in lines if line.startswith("  drafting: ")]
    assert verdict.startswith("  drafting: ngram drafting (64 ahead) bought 50% of the request's time")
    assert any(line.startswith("    llama-server, ") and ", draft-model drafting (8 ahead): " in line for line in lines)
    [server_line] = [line for line in lines if line.startswith("    llama-server -m ")]
    assert server_line.endswith("--spec-type ngram-mod --spec-ngram-mod-n-max 64 --spec-ngram-mod-n-min 48")
    assert "    # Ollama cannot express speculative decoding (ngram); llama-server and llama-cli take it as: " \
           "--spec-type ngram-mod --spec-ngram-mod-n-max 64 --spec-ngram-mod-n-min 48" in lines
