"""A model split across machines through llama.cpp's rpc-server: plan's section across machines
and measure's runs with `llama-bench --rpc`, against stand-in servers that speak the real one's
protocol (tests/kit/rpc_server_stand_in.py) and the stand-in llama-bench of test_workload. Real
rpc-servers on localhost are in test_real_tools.py."""

import json
import os
import shlex
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from quenrith import measure, plan
from test_workload import bench_machine, flag  # noqa: F401 (the fixture)

pytestmark = pytest.mark.known_machine

REPO = Path(__file__).resolve().parents[2]
STAND_IN = REPO / "tests" / "kit" / "rpc_server_stand_in.py"
SMALL = REPO / "samples" / "small-llama.gguf"
GIB = 1 << 30


class Servers:
    """Stand-in rpc-servers started on free ports of 127.0.0.1, stopped at the end."""

    def __init__(self, work):
        self.work, self.processes = work, []

    def start(self, mode="ok", memory=(4 * GIB, 8 * GIB)):
        port_file = self.work / f"rpc-port-{len(self.processes)}"
        env = dict(os.environ, QUENRITH_RPC_STAND_IN=mode, QUENRITH_RPC_STAND_IN_MEMORY=f"{memory[0]},{memory[1]}")
        process = subprocess.Popen([sys.executable, str(STAND_IN), "--port-file", str(port_file)], env=env)
        self.processes.append(process)
        deadline = time.monotonic() + 20
        while not (port_file.exists() and port_file.read_text().strip()):
            assert process.poll() is None and time.monotonic() < deadline, "the stand-in server did not start"
            time.sleep(0.05)
        return f"127.0.0.1:{port_file.read_text().strip()}"

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()


@pytest.fixture
def servers(world):
    running = Servers(world.work)
    yield running
    running.stop()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


def rows_by_quant(split):
    return {row["quantization"]: row for row in split["rows"]}


def layers_on(placement):
    return {m["machine"]: m["layers"] for m in placement["machines"] if m["layers"]}


@pytest.mark.skipif(not SMALL.exists(), reason="the small sample is written by dev/setup.sh")
def test_plan_places_the_layers_where_they_fit_and_says_what_one_more_machine_adds(world, servers):
    # 0.4 GiB a server leaves about 140 MiB for layers: the small sample's 12 blocks in F16 (about
    # 190 MiB) fit on neither alone but on both; as Q8_0 (about 100 MiB) on one.
    a, b = servers.start(), servers.start()
    report = plan(str(SMALL), rpc=f"{a},{b}", rpc_memory=0.4, local_memory=0)
    split = report["split"]
    machines = split["machines"]
    assert [m["name"] for m in machines] == ["this machine", a, b]
    assert machines[0]["memory_for_layers_mib"] == 0
    for m in machines[1:]:
        assert m["memory_for_layers_mib"] == pytest.approx((0.4 * 1024 - 256) / 1.1)
        assert m["free_mib"] == 4096 and m["round_trip_ms"] > 0 and m["throughput_mb_per_s"] > 0
    rows = rows_by_quant(split)
    f16, q8 = rows["F16"], rows["Q8_0"]
    # llama.cpp's default: every position (12 blocks and the output) on the servers, by their
    # free memory: equal shares.
    assert f16["llama_default"]["gpu_layers"] == 13
    assert sum(layers_on(f16["llama_default"]).values()) == 13 and len(layers_on(f16["llama_default"])) == 2
    # F16 needs both servers; Q8_0 fits on one, which saves a hop.
    assert f16["best"]["fits"] and set(layers_on(f16["best"])) == {a, b}
    assert q8["best"]["fits"] and len(layers_on(q8["best"])) == 1 and q8["best"]["hops"] == 2
    assert q8["best"]["decode_tokens_per_sec"] >= q8["llama_default"]["decode_tokens_per_sec"]
    assert q8["best"]["tensor_split"].count(",") == 1  # one share per server
    # One more server like the slowest: the F16 copy then has room to spare.
    assert f16["one_more_machine"]["fits"]
    # Equal shares of about 95 MiB each are within both servers' room.
    assert f16["llama_default"]["fits"]
    # Plan's own rows are unchanged by the section.
    assert [r["quantization"] for r in report["rows"]] == [r["quantization"] for r in split["rows"]]


def test_plan_without_servers_has_no_split_section(world):
    assert plan(str(world.model))["split"] is None


@pytest.mark.parametrize("mode, message", [
    ("refused", "cannot be reached: Connection refused"),
    ("old-protocol", "speaks protocol 3.0.0"),
    ("absurd-memory", "implausible memory"),
])
def test_a_server_that_refuses_or_answers_wrongly_is_named(world, servers, mode, message):
    endpoint = closed_port() if mode == "refused" else servers.start(mode)
    with pytest.raises(RuntimeError) as failed:
        plan(str(world.model), rpc=endpoint)
    assert endpoint in str(failed.value) and message in str(failed.value), str(failed.value)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"rpc": "127.0.0.1"}, RuntimeError, "--rpc 127.0.0.1"),
    ({"rpc": "127.0.0.1:0"}, RuntimeError, "--rpc 127.0.0.1:0"),
    ({"rpc": 5}, TypeError, "rpc"),
    ({"rpc_memory": 1.0}, ValueError, "rpc_memory needs servers"),
    ({"rpc": "127.0.0.1:1", "rpc_memory": [1.0, None]}, TypeError, "rpc_memory"),
    ({"rpc": "127.0.0.1:1", "rpc_memory": [1.0, 2.0]}, RuntimeError, "one per server: 2 for 1 servers"),
    ({"rpc": "127.0.0.1:1", "local_memory": -1.0}, RuntimeError, "this machine's memory must be a number of GiB"),
    ({"local_memory": 1.0}, ValueError, "local_memory needs servers"),
])
def test_bad_split_arguments(world, kwargs, error, text):
    with pytest.raises(error) as failed:
        plan(str(world.model), **kwargs)
    assert text in str(failed.value)


def test_the_cli_prints_the_split(world, servers):
    endpoint = servers.start()
    done = subprocess.run([sys.executable, "-m", "quenrith", "plan", str(world.model), "--rpc", endpoint,
                           "--local-memory", "0"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Across machines (llama.cpp's RPC backend: no authentication or encryption; trusted networks only)" \
        in done.stdout
    assert f"  {endpoint}: " in done.stdout


def test_measure_times_llama_cpps_default_and_the_predicted_placement_across_servers(bench_machine, servers,
                                                                                    monkeypatch):
    a, b = servers.start(), servers.start()
    report = measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False, rpc=[a, b],
                     local_memory=0, output_path=str(bench_machine.work / "chosen.gguf"))
    record = json.loads(report.to_json())
    calls = bench_machine.calls()
    assert calls and all(flag(call, "--rpc") == f"{a},{b}" for call in calls), [flag(c, "--rpc") for c in calls]
    blocks = 2  # the tiny sample's
    placed = [call for call in calls if "-ts" in call]
    assert placed, "the leaders were tried at the predicted placement"
    assert all(flag(call, "-ngl") == str(blocks + 1) for call in calls if "-ts" not in call), [(flag(c, "-ngl"), "-ts" in c, c[c.index("-m") + 1][-10:]) for c in calls]
    assert all("/" in flag(call, "-ts") or flag(call, "-ts").isdigit() for call in placed)
    assert record["rpc"] == f"{a},{b}"
    assert any(row.get("tensor_split") for row in record["rows"])
    server_line = shlex.split(record["commands"]["llama_server"])
    assert server_line[server_line.index("--rpc") + 1] == f"{a},{b}"
    assert "# Ollama cannot split a model across machines" in record["commands"]["modelfile"]
    assert not any("Calibrated" in note for note in report.notes)
    # Another set of servers is another answer: nothing is served from the first one's cache.
    again = measure(str(bench_machine.model), budget_s=600, max_kld="none", rpc=[a],
                    output_path=str(bench_machine.work / "chosen.gguf"))
    assert json.loads(again.to_json())["rpc"] == a


def test_measure_refuses_before_anything_runs_when_a_server_does_not_answer(bench_machine):
    endpoint = closed_port()
    with pytest.raises(RuntimeError) as failed:
        measure(str(bench_machine.model), budget_s=600, max_kld="none", rpc=endpoint)
    assert endpoint in str(failed.value)
    assert bench_machine.calls() == []


def test_a_server_that_goes_away_mid_run_is_named_among_the_failures(bench_machine, servers, monkeypatch):
    # The stand-in llama-bench's third call finds its server gone: llama.cpp aborts without naming
    # it, so measure asks the servers which one no longer answers.
    endpoint = servers.start()
    original = bench_machine.bin / "llama-bench"
    original.rename(bench_machine.bin / "llama-bench-stand-in")
    count = bench_machine.work / "bench-calls"
    import stand_ins
    stand_ins.tool(bench_machine.bin, "llama-bench", f"""
n=$(cat '{count}' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '{count}'
if [ "$n" -ge 3 ]; then
  kill -9 {servers.processes[0].pid} 2>/dev/null
  echo "ggml/src/ggml-rpc/ggml-rpc.cpp:580: Remote RPC server crashed or returned malformed response" >&2
  exit 134
fi
exec '{bench_machine.bin / "llama-bench-stand-in"}' "$@"
""")
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failed:
        measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False, rpc=endpoint,
                output_path=str(bench_machine.work / "chosen.gguf"))
    assert time.monotonic() - started < 120, "bounded, never a hang"
    message = str(failed.value)
    assert message.startswith("every configuration failed to run: ")
    for failure in message.split("; "):
        assert "Remote RPC server crashed" in failure
        assert failure.endswith(f"the RPC server {endpoint} cannot be reached: Connection refused"), failure


def test_the_copies_are_scored_across_the_servers_too(bench_machine, servers):
    # A model that fits on none of the machines alone is scored where it runs: every
    # llama-perplexity run gets the servers and llama.cpp's default placement.
    import stand_ins
    endpoint = servers.start()
    stand_ins.llama_perplexity(bench_machine.bin, stand_ins.COPY_KLD)
    (bench_machine.bin / "llama-perplexity").rename(bench_machine.bin / "llama-perplexity-stand-in")
    logged = bench_machine.work / "perplexity-args"
    stand_ins.tool(bench_machine.bin, "llama-perplexity",
                   f'echo "$*" >> \'{logged}\'\nexec \'{bench_machine.bin / "llama-perplexity-stand-in"}\' "$@"\n')
    measure(str(bench_machine.model), budget_s=600, use_cache=False, rpc=endpoint,
            output_path=str(bench_machine.work / "chosen.gguf"))
    runs = logged.read_text().splitlines()
    assert runs, "the copies were scored"
    for run in runs:
        assert f"--rpc {endpoint} -ngl 3" in run, run


def test_the_forecast_counts_sending_the_weights_over_a_slow_link(bench_machine, servers, monkeypatch):
    # Every timing process sends the weights to the servers again: over a link of 2 MB/s the tiny
    # sample's bytes take a fifth of a second a process, which the forecast counts.
    fast = servers.start()
    monkeypatch.setenv("QUENRITH_RPC_STAND_IN_MB_PER_S", "2")
    slow = servers.start()
    forecasts = {}
    for name, endpoint in (("fast", fast), ("slow", slow)):
        report = measure(str(bench_machine.model), budget_s=600, max_kld="none", use_cache=False, rpc=endpoint,
                         output_path=str(bench_machine.work / "chosen.gguf"))
        forecasts[name] = json.loads(report.to_json())["forecast"]
    source_mb = bench_machine.model.stat().st_size / 1e6
    processes_s = forecasts["slow"]["timing_s"] - forecasts["fast"]["timing_s"]
    per_process_s = source_mb / 2
    # At least one timing process, and no more than one per configuration timed.
    assert per_process_s * 0.8 <= processes_s <= per_process_s * 1.25 * forecasts["slow"]["timed"], forecasts
