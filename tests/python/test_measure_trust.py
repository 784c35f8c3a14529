"""measure() trusts nothing it finds in its cache unchecked, writes its output whole or not at
all, and shares a model with another call without spoiling either's figures; against the
stand-in llama.cpp programs of test_measure.py."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import stand_ins
from must_run import unavailable, wait_for_quiet
from quenrith import measure
from test_measure import LLAMA_COMPLETION, LLAMA_QUANTIZE, log_lines, machine  # noqa: F401 (machine is a fixture)

# Its calls start on a machine whose bandwidth and clock are known (measured once for the session).
pytestmark = pytest.mark.known_machine

# Speed only, so that no quality runs stand between the calls and the copies.
FAST = dict(budget_s=30, repetitions=1, max_kld="none")


def copies(world):
    (folder,) = (world.cache / "quants").iterdir()
    return folder


def manifest(copy):
    return copy.with_name(copy.stem + ".manifest.json")


def replace_with_link(copy):
    copy.unlink()
    copy.symlink_to("/etc/passwd")


def replace_with_folder(copy):
    copy.unlink()
    copy.mkdir()


def truncate(copy):
    copy.write_bytes(copy.read_bytes()[:1000])


# What may sit under a cached copy's name, and why it is not trusted.
HOSTILE_COPIES = [
    ("truncated", truncate, "is 1000 bytes, not the "),
    ("a link to another file", replace_with_link, "is a symbolic link"),
    ("a folder", replace_with_folder, "is not a regular file"),
    ("other bytes of the same length", lambda copy: copy.write_bytes(b"X" * copy.stat().st_size),
     "has another header than the copy written"),
    ("without its manifest", lambda copy: manifest(copy).unlink(), "has no record of the copy llama-quantize wrote"),
    ("a manifest that is not one", lambda copy: manifest(copy).write_text('{"size": -1}'),
     "has no record of the copy llama-quantize wrote"),
]


@pytest.mark.parametrize("damage, expected", [case[1:] for case in HOSTILE_COPIES],
                         ids=[case[0] for case in HOSTILE_COPIES])
def test_a_cached_copy_that_does_not_match_what_was_written_is_made_again(machine, damage, expected):
    first = measure(str(machine.model), **FAST)
    assert first.best.quantization == "Q4_0"
    output = machine.work / "tiny-llama-optimized.gguf"
    output.unlink()
    copy = copies(machine) / "q4_0.gguf"
    damage(copy)

    # The stored answer is served, but the file it names is checked before it is written out.
    second = measure(str(machine.model), **FAST)
    assert [args[0] for args in log_lines(machine, "quantize")].count("q4_0") == 2
    notes = [note for note in second.notes if note.startswith("the cached Q4_0 copy ")]
    assert len(notes) == 1 and expected in notes[0], second.notes
    assert not copy.is_symlink() and copy.read_bytes() == machine.model.read_bytes()
    assert output.read_bytes() == machine.model.read_bytes()
    assert json.loads(manifest(copy).read_text())["size"] == copy.stat().st_size


# A llama-quantize whose copies are larger than the mebibyte whose digest is checked at every use.
PADDED_QUANTIZE = LLAMA_QUANTIZE + 'head -c 1500000 /dev/zero >> "$output"\n'
PAST_THE_HEAD = (1 << 20) + 4096


def flip_a_byte_past_the_head(copy, keep_time):
    stat = copy.stat()
    with open(copy, "r+b") as f:
        f.seek(PAST_THE_HEAD)
        f.write(b"\x01")
    if keep_time:  # what a disk's damage, or a careful hand, leaves
        os.utime(copy, ns=(stat.st_atime_ns, stat.st_mtime_ns))


@pytest.mark.parametrize("keep_time, expected", [
    (True, "has other bytes than the copy written"),
    (False, "was modified after it was written"),
])
def test_damage_past_the_first_mebibyte_is_found_before_the_copy_is_the_answer(machine, keep_time, expected):
    stand_ins.tool(machine.bin, "llama-quantize", PADDED_QUANTIZE)
    first = measure(str(machine.model), **FAST)
    assert first.best.quantization == "Q4_0"
    copy = copies(machine) / "q4_0.gguf"
    assert copy.stat().st_size > PAST_THE_HEAD
    written = copy.read_bytes()
    flip_a_byte_past_the_head(copy, keep_time)

    if first.busy_machine and keep_time:
        # Not kept as an answer (measured beside other work): the next call measures again, on
        # the copy as it looks, and refuses to hand it out once it is found changed.
        with pytest.raises(RuntimeError, match="the Q4_0 copy in the cache has other bytes than the copy written"):
            measure(str(machine.model), **FAST)
        assert not copy.exists()
        return
    # The stored answer goes out again: its copy is checked whole and made again. (Not stored, a
    # modification time that moved is seen before the copy is used.)
    second = measure(str(machine.model), **FAST)
    assert [args[0] for args in log_lines(machine, "quantize")].count("q4_0") == 2
    notes = [note for note in second.notes if note.startswith("the cached Q4_0 copy ")]
    assert len(notes) == 1 and expected in notes[0], second.notes
    assert Path(second.output_path).read_bytes() == written


def test_a_reused_copy_that_changed_unseen_is_not_written_out(machine):
    stand_ins.tool(machine.bin, "llama-quantize", PADDED_QUANTIZE)
    measure(str(machine.model), **FAST)
    copy = copies(machine) / "q4_0.gguf"
    flip_a_byte_past_the_head(copy, keep_time=True)
    output = machine.work / "tiny-llama-optimized.gguf"
    output.unlink()

    # Another quality budget: no stored answer, the copies reused as they look. The changed one
    # was timed unknowingly, so it is not the answer: the call fails and removes it.
    with pytest.raises(RuntimeError, match="the Q4_0 copy in the cache has other bytes than the copy written; it was "
                                           "removed"):
        measure(str(machine.model), budget_s=30, repetitions=1, max_kld=0.5)
    assert not copy.exists() and not output.exists()
    measure(str(machine.model), budget_s=30, repetitions=1, max_kld=0.5)
    assert [args[0] for args in log_lines(machine, "quantize")].count("q4_0") == 2
    assert output.exists()


def test_no_cache_makes_every_copy_again(machine):
    measure(str(machine.model), use_cache=False, **FAST)
    made_once = sorted(args[0] for args in log_lines(machine, "quantize"))
    measure(str(machine.model), use_cache=False, **FAST)
    made = sorted(args[0] for args in log_lines(machine, "quantize"))
    assert made_once and made == sorted(made_once * 2)


def test_the_output_may_not_be_the_model_itself(machine):
    before = machine.model.read_bytes()
    for spelling in (machine.model, Path("..") / machine.work.name / machine.model.name):
        with pytest.raises(RuntimeError, match="is the input model itself"):
            measure(str(machine.model), output_path=str(spelling), **FAST)
    assert log_lines(machine, "start") == [] and log_lines(machine, "quantize") == []
    assert machine.model.read_bytes() == before


def test_a_full_disk_leaves_no_file_and_fails(machine, tmp_path, capfd):
    full = tmp_path / "full"
    full.mkdir()
    # A file system smaller than the model: only root may mount one.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(full)], capture_output=True,
                             env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    if mounted.returncode != 0:
        unavailable(f"cannot mount a small file system here: {mounted.stderr.decode().strip()}")
    try:
        with pytest.raises(RuntimeError, match="no space left on device") as raised:
            measure(str(machine.model), output_path=str(full / "out.gguf"), **FAST)
        assert "could not write the chosen model to" in str(raised.value)
        assert list(full.iterdir()) == []
        # The measurement was kept (unless other work disturbed it): the same call, once there is
        # room, measures nothing again.
        kept = "The measurement is kept in the cache" in capfd.readouterr().err
        timed = len(log_lines(machine, "start"))
        again = measure(str(machine.model), output_path=str(machine.work / "out.gguf"), **FAST)
        assert (len(log_lines(machine, "start")) == timed) == kept
        assert Path(again.output_path).read_bytes() == machine.model.read_bytes()
    finally:
        subprocess.run(["umount", str(full)], env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})


def cli(machine, *args, **options):
    return subprocess.Popen([sys.executable, "-m", "quenrith", *map(str, args)], cwd=machine.work,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def test_a_killed_writers_partial_copy_is_removed_by_the_next_call(machine):
    # A llama-quantize that writes half its copy, notes its pid, and hangs until killed.
    stand_ins.tool(machine.bin, "llama-quantize", r"""
for last; do :; done
n=$#; i=0
for a in "$@"; do i=$((i + 1)); [ $i -eq $((n - 1)) ] && output=$a; done
head -c 5000 /dev/zero > "$output"
echo $$ > "$LOG.quantize-pid"
sleep 60
""")
    running = cli(machine, "optimize", machine.model, "--max-kld", "none", "--budget", 30, start_new_session=True)
    pid_file = Path(str(machine.log) + ".quantize-pid")
    deadline = time.monotonic() + 30
    while not pid_file.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert pid_file.exists(), running.communicate()
    os.killpg(running.pid, signal.SIGKILL)
    running.wait()
    os.kill(int(pid_file.read_text()), signal.SIGKILL)
    left = [path for path in copies(machine).iterdir() if path.name.endswith(".partial")]
    assert len(left) == 1

    from test_measure import LLAMA_QUANTIZE
    stand_ins.tool(machine.bin, "llama-quantize", LLAMA_QUANTIZE)
    measure(str(machine.model), **FAST)
    assert not left[0].exists()
    assert not [path for path in copies(machine).iterdir() if path.name.endswith(".partial")]


def test_two_calls_on_one_model_take_turns(machine):
    # Runs a little longer, still too short for the load check to judge.
    stand_ins.tool(machine.bin, "llama-completion", LLAMA_COMPLETION.replace("sleep 0.01", "sleep 0.15"))
    first = cli(machine, "optimize", machine.model, "--max-kld", "none", "--budget", 30, "--repetitions", 1)
    # The second starts once the first holds the model and has looked at the machine's load.
    seen = []
    for line in first.stderr:
        seen.append(line)
        if " copy made with llama-quantize" in line:
            break
    second = cli(machine, "optimize", machine.model, "--max-kld", "none", "--budget", 30, "--repetitions", 1)
    outputs = [call.communicate(timeout=120) for call in (first, second)]
    outputs[0] = (outputs[0][0], "".join(seen) + outputs[0][1])
    assert [call.returncode for call in (first, second)] == [0, 0], outputs
    errs = [err for _, err in outputs]

    # Each copy made once, by whichever call came first, and the other call's answer is its.
    made = [args[0] for args in log_lines(machine, "quantize")]
    assert made and len(made) == len(set(made))
    waited = [err for err in errs if "Waiting: another call is measuring this model" in err]
    assert len(waited) == 1 and "Cache hit" in waited[0]
    # No two timed runs overlapped.
    spans = sorted(zip((float(a[0]) for a in log_lines(machine, "start")),
                       (float(a[0]) for a in log_lines(machine, "end"))))
    assert all(end <= next_start for (_, end), (next_start, _) in zip(spans, spans[1:]))


def test_runs_beside_other_work_are_measured_again_then_marked_and_never_kept(machine, capfd):
    # Two threads on the Q4_0 copy run beside a busy loop that the tool neither waits for nor
    # owns: other work, as another program's would be.
    disturbing = LLAMA_COMPLETION.replace(
        "sleep 0.01\n",
        'case "$model:$threads" in *q4_0.gguf:2) (timeout 0.6 sh -c "while :; do :; done" &) ; sleep 0.5 ;; '
        '*) sleep 0.01 ;; esac\n')
    stand_ins.tool(machine.bin, "llama-completion", disturbing)

    def others(report):
        return [row for row in report.rows if (row["quantization"], row["threads"]) != ("Q4_0", 2)]

    # The tools' own time is not other work: on an otherwise quiet machine no other row is marked.
    # Other developers' work may still start midway, so a marked row is measured once more after
    # waiting for quiet; marked on every attempt, the fault is the tool's.
    for _ in range(3):
        if not wait_for_quiet():
            unavailable("other work kept this machine busy: no row could be measured beside the loop alone")
        report = measure(str(machine.model), **FAST)
        err = capfd.readouterr().err
        assert json.loads(report.to_json())["busy_cores"] is not None
        if not any(other["disturbed"] for other in others(report)):
            break
    assert others(report) and not any(other["disturbed"] for other in others(report)), err
    disturbing_run = [row for row in report.rows if (row["quantization"], row["threads"]) == ("Q4_0", 2)]
    assert len(disturbing_run) == 1 and disturbing_run[0]["disturbed"]
    assert report.busy_machine
    assert "not kept in the cache: measured beside other work" in report.notes
    assert "; measured again" in err and "; marked disturbed" in err

    # Nothing was kept, so the next call measures again.
    timed = len(log_lines(machine, "start"))
    measure(str(machine.model), **FAST)
    assert len(log_lines(machine, "start")) > timed
