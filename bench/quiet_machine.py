"""How busy this machine is, and waiting until it is quiet: benchmarks that time llama.cpp start
their runs only then, since other work slows its threads far more than a streaming read."""

import os
import time


# Other work above this many busy cores disturbs a timing.
QUIET_BUSY_CORES = 0.5


def busy_cores(window=0.5):
    """Cores kept busy over `window` seconds, from /proc/stat."""
    def sample():
        with open("/proc/stat") as stat:
            fields = [int(x) for x in stat.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]
    total0, idle0 = sample()
    time.sleep(window)
    total1, idle1 = sample()
    return (1 - (idle1 - idle0) / max(total1 - total0, 1)) * (os.cpu_count() or 1)


def wait_for_quiet(limit_s=180.0):
    """Returns once the machine is quiet, or after `limit_s`, with the load last seen (to print
    beside the figure)."""
    started = time.monotonic()
    while True:
        busy = busy_cores()
        if busy < QUIET_BUSY_CORES or time.monotonic() - started > limit_s:
            return busy


def no_verdict(busy):
    """What a benchmark prints in place of its verdict when other work kept more than
    QUIET_BUSY_CORES busy as one of its timings started (`busy`: the loads seen), else None."""
    worst = max(busy, default=0.0)
    if worst < QUIET_BUSY_CORES:
        return None
    return f"NO VERDICT: other work kept {worst:.1f} cores busy when a timing started"


def print_verdicts(missed, unjudged, missed_label="missed", unjudged_label="no verdict on a busy machine",
                   all_met="all goals met"):
    """Prints the goals missed and the figures given no verdict, or that every goal was met; returns
    the exit status: 1 for a miss, else 2 when a figure went unjudged, else 0."""
    if missed:
        print(f"\n{missed_label}: {', '.join(missed)}")
    if unjudged:
        print(f"\n{unjudged_label}: {', '.join(unjudged)}")
    if not missed and not unjudged:
        print(f"\n{all_met}")
    return 1 if missed else 2 if unjudged else 0
