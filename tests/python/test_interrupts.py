"""optimize does not hold the interpreter while its tools run, and Ctrl-C ends it."""

import os
import signal
import subprocess
import sys
import threading
import time

import stand_ins
from quenrith import optimize

# A chat client that answers its probes and then hangs on the benchmark, with a descendant,
# writing both process ids to `pids` so the test can look for them afterwards.
HANGING_LLAMA_CLI = r"""
case "$1" in
  --version) echo "version: 7000 (stand-in)"; exit 0 ;;
  --help) echo "-st,    --single-turn           run conversation for a single turn only, then exit"; exit 0 ;;
esac
sleep 300 &
echo $! > "{pids}.tmp"
echo $$ >> "{pids}.tmp"
mv "{pids}.tmp" "{pids}"
wait
"""

CHILD = r"""
import sys
from quenrith import optimize
try:
    optimize(sys.argv[1], "gguf", max_latency_ms=1.0, use_cache=False)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(42)
print("returned", flush=True)
"""


def running(pid):
    """Alive and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_ctrl_c_ends_optimize_with_keyboard_interrupt_and_stops_its_tools(world):
    pids = world.work / "llama.pids"
    stand_ins.tool(world.bin, "llama-cli", HANGING_LLAMA_CLI.replace("{pids}", str(pids)))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(world.model)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(pids.exists, 60), "the benchmark tool never started"
        tool_pids = [int(p) for p in pids.read_text().split()]
        assert all(running(p) for p in tool_pids)
        child.send_signal(signal.SIGINT)
        # Does not hang: the tool would run for five minutes.
        out, err = child.communicate(timeout=15)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out) == (42, "KeyboardInterrupt\n"), err
    assert wait_for(lambda: not any(running(p) for p in tool_pids), 5), tool_pids


def interrupt_when_the_tool_hangs(world, command):
    """Starts `command`, waits until the hanging benchmark tool runs, presses Ctrl-C; returns the
    child's exit status, standard output and standard error, and the tool's processes."""
    pids = world.work / "llama.pids"
    stand_ins.tool(world.bin, "llama-cli", HANGING_LLAMA_CLI.replace("{pids}", str(pids)))
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(pids.exists, 60), "the benchmark tool never started"
        tool_pids = [int(p) for p in pids.read_text().split()]
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=15)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, err, tool_pids


def test_ctrl_c_at_the_command_line_prints_one_line_and_exits_130(world):
    status, out, err, tool_pids = interrupt_when_the_tool_hangs(
        world, [sys.executable, "-m", "quenrith", "optimize", str(world.model), "--latency", "1", "--no-cache"])
    assert (status, out) == (130, ""), err
    assert err.endswith("\ninterrupted\n") and "Traceback" not in err, err
    assert wait_for(lambda: not any(running(p) for p in tool_pids), 5), tool_pids


def test_calls_from_four_threads_wait_on_their_tools_together(world, capfd):
    stand_ins.tool(world.bin, "llama-quantize", "sleep 1\nexit 0\n")

    def call(index):
        optimize(str(world.model), "gguf", output_path=str(world.work / f"out{index}.gguf"), use_cache=False)

    start = time.monotonic()
    call(0)
    one = time.monotonic() - start

    counter = {"n": 0, "stop": False}

    def spin():
        while not counter["stop"]:
            counter["n"] += 1
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.5)
        idle_rate = counter["n"] / 0.5
        before = counter["n"]
        callers = [threading.Thread(target=call, args=(i,)) for i in range(1, 5)]
        start = time.monotonic()
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        four = time.monotonic() - start
        during_rate = (counter["n"] - before) / four
    finally:
        counter["stop"] = True
        spinner.join()
    # One after the other they would take four times as long as one.
    assert four < 2.5 * one, (one, four)
    # A fifth thread kept running meanwhile.
    assert during_rate > idle_rate / 4, (idle_rate, during_rate)
