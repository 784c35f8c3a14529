#!/usr/bin/env python3
"""How the default measurement scales with the model: its forecast against its own time, and the
text it scores and the time it takes against an exhaustive pass that scores and times every copy.

    python3 bench/measure_scale_bench.py [--models small,large] [--passes default,exhaustive] [--calibrated]
                                         [--keep-large PATH]

Needs the built package (`pip install .`) and llama.cpp's tools on PATH (llama-quantize,
llama-perplexity, llama-bench, llama-completion). Two generated llama models of random weights:

  small  samples/small-llama.gguf, about 100 million F16 parameters (written by dev/setup.sh);
  large  about 1.2 billion F16 parameters (2.4 GB, bench/make_bench_model.py --kind large),
         written into a temporary folder and removed at the end, failure or not; with
         --keep-large PATH it is written there once and reused on later runs.

Each model gets three passes, one at a time, each after waiting for a quiet machine; the default
measurement and the exhaustive pass each have a home of their own, so that the cache under
~/.brimlow starts empty:

1. The default measurement: quenrith.measure(model, use_cache=False), everything else default
   (budget "auto", max_kld 0.05, the default request). Its wall time against the forecast it gave
   before the work (goal: 0.7 to 1.4 times); the copies it made (files in the cache), the copies
   it scored, and the tokens llama-perplexity read: each copy's slices read times the slice's
   tokens (two chunks of the context, which is 512 or the model's own when shorter), and the
   source's run over every slice some copy read.
2. The exhaustive pass, quality: quenrith.quality(model, use_cache=False), which makes every copy
   on the ladder and scores each, and the source, over the whole text (8 chunks of 512).
3. The exhaustive pass, timing: every file, the source and each copy step 2 made, timed with
   llama-bench for measure's default request (a 16-token prompt, 50 generated), over 1 to all
   cores and flash attention on and off, 3 repetitions each; a request's time is the prompt at its
   rate and the generated tokens at theirs, repetition by repetition. Not measure(max_kld="none"):
   without a quality budget its grid holds only F16, Q8_0, Q4_K_M and Q4_0, and its successive
   halving, led by the copies over the budget, cuts the others short and ranks them after the
   ones it kept, so its first row within the budget can be the source at a quarter of a copy's
   speed. The choice is measure's rule on the sweep's figures: of the source and the copies whose
   whole-text mean KLD is within 0.05, the fastest median request, and among the rows that tie
   with it (each median inside the other's range) the one closest to the source, then the one on
   fewer threads.

With --passes default only the default measurement runs: its forecast against its time, without
the comparison. With --calibrated the default measurement is a second call in its home: the first
call on a machine forecasts with the runtime's default efficiency, and every later one with the
efficiency and the llama-quantize rate the first measured.

Goals: the forecast within 0.7 to 1.4 times the wall time; on the 1.2B model, tokens read at most
0.4 of the exhaustive pass's and time at most half of it, and the same quantisation chosen. On the
small sample the choices are shown side by side without a verdict: its leaders' requests (Q8_0,
Q6_K, Q5_K_M) lie closer together than one sweep's figures move from one run of the sweep to the
next, so the exhaustive pass itself does not choose the same twice. A model
whose passes ran on a busy machine (over half a core busy before a pass, or a report saying so)
gets no verdict; so does one where other processes kept over half a core busy during a pass (the
machine's busy time less this process's and the tools'). Exits 1 when a goal is missed or a pass
fails.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

from quiet_machine import print_verdicts, wait_for_quiet

HERE = Path(__file__).resolve().parent
SMALL = HERE.parent / "samples" / "small-llama.gguf"
MAX_KLD = 0.05
FORECAST_RANGE = (0.7, 1.4)
TOKENS_SHARE_GOAL = 0.4   # the large model's tokens read, of the exhaustive pass's
TIME_SHARE_GOAL = 0.5     # the large model's time, of the exhaustive pass's
BUSY_CORES = 0.5
CHUNKS_PER_SLICE = 2      # a slice of the text is two chunks of the context
LARGEST_CONTEXT = 512     # scoring's context, or the model's own when shorter
PROMPT_TOKENS, GEN_TOKENS = 16, 50   # measure's default request
REPETITIONS = 3
# Closest to the source first: a tie goes to the earlier.
LADDER = ("F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M", "Q4_0", "Q3_K_M")
MODELS = ("small", "large")
PASSES = ("default", "exhaustive")


def say(text):
    print(f"[scale-bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def model_context(path):
    """The model's own context length, from its GGUF metadata."""
    import gguf
    reader = gguf.GGUFReader(str(path))
    for name, field in reader.fields.items():
        if name.endswith(".context_length"):
            return int(field.parts[field.data[0]][0])
    raise RuntimeError(f"{path} names no context length")


def fresh_home(scratch, label):
    """A home of its own for one pass: the cache under ~/.brimlow starts empty."""
    home = Path(tempfile.mkdtemp(prefix=f"home-{label}-", dir=scratch))
    os.environ["HOME"] = str(home)
    return home


def copies_in(home):
    return sorted((home / ".brimlow" / "cache" / "quants").glob("*/*.gguf"))


def quiet_before(label):
    say(f"{label}: waiting for a quiet machine")
    busy = wait_for_quiet()
    say(f"{label}: starting ({busy:.1f} cores busy)")
    return busy


class OtherWork:
    """Cores kept busy by other processes while a pass ran: the machine's busy time from
    /proc/stat less this process's and its finished children's (the tools the package ran)."""

    def __init__(self):
        self.started = time.monotonic()
        self.busy0, self.own0 = self.busy_s(), self.own_s()

    @staticmethod
    def busy_s():
        with open("/proc/stat") as stat:
            fields = [int(x) for x in stat.readline().split()[1:9]]
        return (sum(fields) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def own_s():
        t = os.times()
        return t.user + t.system + t.children_user + t.children_system

    def cores(self):
        other = (self.busy_s() - self.busy0) - (self.own_s() - self.own0)
        return max(0.0, other) / max(time.monotonic() - self.started, 1e-9)


def default_pass(quenrith, model, scratch, label, calibrated=False):
    home = fresh_home(scratch, "default")
    try:
        if calibrated:
            # A first call on this machine: it keeps the runtime's calibration and llama-quantize's
            # rate in this home, and the measured call after it forecasts with them.
            say(f"{label} default measurement: a first call to calibrate the machine")
            quenrith.measure(str(model), use_cache=False, output_path=str(home / "first.gguf"))
        busy = quiet_before(f"{label} default measurement")
        started, other = time.monotonic(), OtherWork()
        report = quenrith.measure(str(model), use_cache=False, output_path=str(home / "chosen.gguf"))
        wall = time.monotonic() - started
        during = other.cores()
        data = json.loads(report.to_json())
        copies = copies_in(home)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    context = min(LARGEST_CONTEXT, model_context(model))
    slice_tokens = CHUNKS_PER_SLICE * context
    quality = data.get("quality") or []
    copy_slices = sum(q.get("slices_read") or 0 for q in quality)
    # The source runs once over every slice some copy read; slices are read from the first on.
    source_slices = max((q.get("slices_read") or 0 for q in quality), default=0)
    scored = [q for q in quality if q["standing"] in ("within", "over") and q.get("statistics")]
    winner = data["rows"][0] if data.get("rows") else None
    say(f"{label} default measurement: done in {wall:.0f} s, chose "
        f"{winner['quantization'] if winner else 'nothing'}")
    return {
        "wall_s": wall, "busy_before": [busy], "busy_during": [during], "busy_report": bool(data.get("busy_machine")),
        "forecast": data.get("forecast") or {}, "spent": data.get("spent") or {}, "elapsed_s": data.get("elapsed_s"),
        "budget_s": data.get("budget_s"), "budget_exhausted": data.get("budget_exhausted"),
        "copies_made": len(copies), "copies_scored": len(scored), "quality": quality,
        "slice_runs": copy_slices + source_slices, "tokens": (copy_slices + source_slices) * slice_tokens,
        "winner": winner, "notes": data.get("notes") or [],
    }


def sweep_file(path, threads):
    """{(threads, flash attention on): request seconds per repetition} of one file, from llama-bench."""
    done = subprocess.run(["llama-bench", "-m", str(path), "-p", str(PROMPT_TOKENS), "-n", str(GEN_TOKENS),
                           "-t", ",".join(map(str, threads)), "-fa", "on,off", "-r", str(REPETITIONS), "-o", "json"],
                          check=True, capture_output=True, text=True)
    rates = {}
    for test in json.loads(done.stdout):
        key = (test["n_threads"], test["flash_attn"] in (1, True, "on"))
        rates.setdefault(key, {})["prompt" if test["n_prompt"] else "gen"] = test.get("samples_ts") or [test["avg_ts"]]
    return {key: [PROMPT_TOKENS / p + GEN_TOKENS / g for p, g in zip(r["prompt"], r["gen"])]
            for key, r in rates.items() if "prompt" in r and "gen" in r}


TIE_SHARE = 0.05  # measure's: medians this close tie


def ties(a, b):
    """measure's tie: the median request times within TIE_SHARE of each other, or each within the
    other's range."""
    if abs(a["median_s"] - b["median_s"]) <= TIE_SHARE * min(a["median_s"], b["median_s"]):
        return True
    return min(b["seconds"]) <= a["median_s"] <= max(b["seconds"]) and \
        min(a["seconds"]) <= b["median_s"] <= max(a["seconds"])


def exhaustive_pass(quenrith, model, scratch, label, source_kind):
    home = fresh_home(scratch, "exhaustive")
    try:
        busy_quality = quiet_before(f"{label} exhaustive quality")
        started, other = time.monotonic(), OtherWork()
        quality = quenrith.quality(str(model), use_cache=False)
        quality_s = time.monotonic() - started
        during_quality = other.cores()
        made = copies_in(home)
        say(f"{label} exhaustive quality: {len(quality['rows'])} copies scored in {quality_s:.0f} s")

        kld = {row["quantization"]: row["mean_kld"]["value"] for row in quality["rows"]}
        by_name = {path.stem.upper(): path for path in made}
        files = {source_kind: model, **{q: by_name[q] for q in kld if q in by_name}}
        cores = os.cpu_count() or 1
        threads = sorted({1, cores} | {t for t in (2, 4, 8) if t <= cores})
        busy_timing = quiet_before(f"{label} exhaustive timing")
        started, other = time.monotonic(), OtherWork()
        rows = []
        for quant, path in files.items():
            say(f"{label} exhaustive timing: llama-bench {quant} on {threads} threads, flash attention on and off")
            for (t, flash), seconds in sweep_file(path, threads).items():
                rows.append({"quantization": quant, "threads": t, "flash_attention": flash, "seconds": seconds,
                             "median_s": statistics.median(seconds)})
        timing_s = time.monotonic() - started
        during_timing = other.cores()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    rows.sort(key=lambda r: r["median_s"])
    eligible = [r for r in rows if r["quantization"] == source_kind or kld.get(r["quantization"], 1e9) <= MAX_KLD]
    choice = None
    if eligible:
        tied = [r for r in eligible if ties(r, eligible[0])]
        closeness = {q: i for i, q in enumerate(LADDER)}
        choice = min(tied, key=lambda r: (closeness.get(r["quantization"], len(LADDER)), r["threads"]))
    say(f"{label} exhaustive timing: {len(rows)} rows in {timing_s:.0f} s, "
        f"choice {choice['quantization'] if choice else 'none'}")
    return {
        "quality_s": quality_s, "timing_s": timing_s, "wall_s": quality_s + timing_s,
        "busy_before": [busy_quality, busy_timing], "busy_during": [during_quality, during_timing],
        "busy_report": False,
        "copies_made": len(made), "copies_scored": len(quality["rows"]), "files_timed": len(files),
        "kld": kld, "context": quality["context_length"], "chunks": quality["chunks"],
        "scored_tokens": quality["scored_tokens"],
        "tokens": (len(quality["rows"]) + 1) * quality["chunks"] * quality["context_length"],
        "rows": rows, "choice": choice, "threads": threads, "notes": list(quality.get("notes") or []),
    }


def flash_text(flash):
    return "auto" if flash is None else "on" if flash else "off"


def default_row_text(row):
    if row is None:
        return "none"
    request = row.get("request") or {}
    return (f"{row['quantization']} on {row['threads']} threads, flash attention "
            f"{flash_text(row.get('flash_attention'))}, {figure(request.get('total_ms'))} ms a request")


def sweep_row_text(row):
    if row is None:
        return "none"
    return (f"{row['quantization']} on {row['threads']} threads, flash attention {flash_text(row['flash_attention'])}, "
            f"{1000 * row['median_s']:,.0f} ms a request")


def share(part, whole):
    return part / whole if part is not None and whole else None


def figure(value, digits=0):
    return "?" if value is None else f"{value:,.{digits}f}"


def report_model(label, model, default, exhaustive, passes):
    """Prints the model's table and verdicts; returns the goals missed (a failed pass is one) and
    whether any verdict was given."""
    size_gb = model.stat().st_size / 1e9
    print(f"\n{label}: {model.name}, {size_gb:.2f} GB")
    missed = []
    if ("default" in passes and default is None) or ("exhaustive" in passes and exhaustive is None):
        missed.append(f"{label}: a pass failed")
    if default:
        forecast = default["forecast"]
        spent = default["spent"]
        ratio = share(default["wall_s"], forecast.get("total_s"))
        print(f"  forecast {figure(forecast.get('total_s'))} s, actual {default['wall_s']:.0f} s "
              f"(wall; the report's elapsed {figure(default['elapsed_s'])} s): ratio {figure(ratio, 2)}")
        for stage in ("copies", "scoring", "timing"):
            print(f"    {stage:8} forecast {figure(forecast.get(f'{stage}_s')):>6} s, spent "
                  f"{figure(spent.get(f'{stage}_s')):>6} s")
        print(f"    forecast {forecast.get('copies', '?')} copies, {forecast.get('scores', '?')} scores, "
              f"{forecast.get('slice_runs', '?')} slice runs, {forecast.get('timed', '?')} timed; "
              f"{default['slice_runs']} slice runs made; budget {figure(default['budget_s'])} s"
              f"{', exhausted' if default['budget_exhausted'] else ''}")
        standings = ", ".join(
            f"{q['quantization']} {q['standing']}"
            + (f" {q['statistics']['mean_kld']['value']:.4f}" if q.get("statistics") else "")
            + (f" ({q['slices_read']}/{q['slices_total']} slices)" if q.get("slices_read") else "")
            for q in default["quality"])
        print(f"    standings: {standings}")
    if exhaustive:
        ladder = ", ".join(f"{q} {k:.4f}" for q, k in exhaustive["kld"].items())
        print(f"  exhaustive: whole-text mean KLD {ladder}")
        print(f"    quality {exhaustive['quality_s']:.0f} s ({exhaustive['chunks']} chunks of {exhaustive['context']} "
              f"tokens, {exhaustive['scored_tokens']} scored a run) + timing {exhaustive['timing_s']:.0f} s "
              f"({exhaustive['files_timed']} files on {exhaustive['threads']} threads, flash attention on and off, "
              f"{REPETITIONS} repetitions)")
        fastest = {}
        for row in exhaustive["rows"]:
            fastest.setdefault(row["quantization"], row)
        print("    fastest request per file: " + ", ".join(
            f"{q} {1000 * r['median_s']:,.0f} ms" for q, r in sorted(fastest.items(), key=lambda i: i[1]["median_s"])))
        for note in exhaustive["notes"]:
            print(f"    note: {note}")

    def pair(key):
        return (default or {}).get(key), (exhaustive or {}).get(key)

    print(f"  {'':22}{'default':>14}{'exhaustive':>14}{'share':>8}")
    made, made_all = pair("copies_made")
    scored, scored_all = pair("copies_scored")
    tokens, tokens_all = pair("tokens")
    took, took_all = pair("wall_s")
    print(f"  {'copies made':22}{figure(made):>14}{figure(made_all):>14}")
    print(f"  {'copies scored':22}{figure(scored):>14}{figure(scored_all):>14}")
    print(f"  {'tokens read':22}{figure(tokens):>14}{figure(tokens_all):>14}{figure(share(tokens, tokens_all), 2):>8}")
    print(f"  {'time (s)':22}{figure(took):>14}{figure(took_all):>14}{figure(share(took, took_all), 2):>8}")
    chosen = (default or {}).get("winner")
    chosen_all = (exhaustive or {}).get("choice")
    same = chosen is not None and chosen_all is not None and chosen["quantization"] == chosen_all["quantization"]
    agreement = "not known" if chosen is None or chosen_all is None else "same" if same else "different"
    print(f"  choice: default {default_row_text(chosen)}")
    print(f"          exhaustive {sweep_row_text(chosen_all)}: {agreement}")
    if chosen is not None and chosen_all is not None and not same:
        # Where the default's choice stands in the sweep.
        theirs = next((r for r in exhaustive["rows"] if r["quantization"] == chosen["quantization"]), None)
        if theirs is not None:
            print(f"          the default's {chosen['quantization']} in the sweep: {sweep_row_text(theirs)}, "
                  f"{theirs['median_s'] / chosen_all['median_s']:.2f} times the exhaustive choice's; "
                  f"{'tied with it' if ties(theirs, chosen_all) else 'not tied with it'}")

    passes = [p for p in (default, exhaustive) if p]
    busy = [b for p in passes for b in p["busy_before"]]
    during = [b for p in passes for b in p["busy_during"]]
    busy_reports = [p["busy_report"] for p in passes]
    load = (f"cores busy before the passes: {', '.join(f'{b:.1f}' for b in busy)}; kept busy by other work "
            f"during them: {', '.join(f'{b:.1f}' for b in during)}; a report said busy: "
            f"{'yes' if any(busy_reports) else 'no'}")
    if any(b > BUSY_CORES for b in busy + during) or any(busy_reports):
        print(f"  busy machine: no verdict ({load})")
        return missed, False
    if passes:
        print(f"  quiet machine ({load})")
    verdicts = []
    if default:
        ratio = share(default["wall_s"], default["forecast"].get("total_s"))
        verdicts.append(("forecast", ratio is not None and FORECAST_RANGE[0] <= ratio <= FORECAST_RANGE[1],
                         f"actual/forecast {figure(ratio, 2)} (goal {FORECAST_RANGE[0]} to {FORECAST_RANGE[1]})"))
    if default and exhaustive:
        if label == "large":
            tokens_share = share(tokens, tokens_all)
            time_share = share(took, took_all)
            verdicts.append(("tokens", tokens_share is not None and tokens_share <= TOKENS_SHARE_GOAL,
                             f"tokens read {figure(tokens_share, 2)} of the exhaustive pass's "
                             f"(goal at most {TOKENS_SHARE_GOAL})"))
            verdicts.append(("time", time_share is not None and time_share <= TIME_SHARE_GOAL,
                             f"time {figure(time_share, 2)} of the exhaustive pass's (goal at most {TIME_SHARE_GOAL})"))
            verdicts.append(("choice", same, "the same quantisation chosen"))
    for name, ok, text in verdicts:
        print(f"  {'ok    ' if ok else 'MISSED'} {text}")
        if not ok:
            missed.append(f"{label} {name}")
    return missed, bool(verdicts)


def source_kind(default):
    """The source's own quantisation as measure names it (both models are written F16)."""
    for entry in (default or {}).get("quality") or []:
        if entry["standing"] == "source":
            return entry["quantization"]
    return "F16"


def write_large(path):
    say(f"writing the 1.2B model to {path} (about a minute)")
    started = time.monotonic()
    partial = path.with_name(path.name + ".partial")
    subprocess.run([sys.executable, str(HERE / "make_bench_model.py"), str(partial), "--kind", "large"],
                   check=True, stdout=subprocess.DEVNULL)
    partial.rename(path)
    say(f"written in {time.monotonic() - started:.0f} s ({path.stat().st_size / 1e9:.2f} GB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default=",".join(MODELS),
                        help="which models, comma-separated: small, large (default both)")
    parser.add_argument("--passes", default=",".join(PASSES),
                        help="which passes, comma-separated: default, exhaustive (default both)")
    parser.add_argument("--calibrated", action="store_true",
                        help="measure the default pass's second call in its home, after a first that calibrated it")
    parser.add_argument("--keep-large", type=Path, metavar="PATH",
                        help="write the 1.2B model here once and reuse it, instead of a temporary copy")
    args = parser.parse_args()
    models = [m.strip() for m in args.models.split(",") if m.strip()]
    if not models or any(m not in MODELS for m in models):
        parser.error(f"--models takes {', '.join(MODELS)}")
    passes = {p.strip() for p in args.passes.split(",") if p.strip()}
    if not passes or not passes <= set(PASSES):
        parser.error(f"--passes takes {', '.join(PASSES)}")
    for tool in ("llama-quantize", "llama-perplexity", "llama-bench", "llama-completion"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not on PATH")
    if "small" in models and not SMALL.exists():
        sys.exit(f"{SMALL} is missing: run dev/setup.sh first")
    # A terminated run still removes what it wrote.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    import quenrith

    brand = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 "unknown")
    print(f"processor: {brand}, {os.cpu_count()} cores; passes run one at a time")
    scratch = Path(tempfile.mkdtemp(prefix="quenrith-scale-bench-"))
    home = os.environ.get("HOME")
    missed, unjudged = [], []
    try:
        for label in models:
            model = SMALL
            if label == "large":
                model = args.keep_large or scratch / "scale-bench-llama-f16.gguf"
                if not model.exists():
                    try:
                        write_large(model)
                    except Exception as error:  # noqa: BLE001 - said, and the next model goes on
                        print(f"\nlarge: the model could not be written: {error}")
                        missed.append("large: not written")
                        continue
            default = exhaustive = None
            if "default" in passes:
                try:
                    default = default_pass(quenrith, model, scratch, label, args.calibrated)
                except Exception:  # noqa: BLE001
                    say(f"{label} default measurement failed")
                    traceback.print_exc()
            if "exhaustive" in passes:
                try:
                    exhaustive = exhaustive_pass(quenrith, model, scratch, label, source_kind(default))
                except Exception:  # noqa: BLE001
                    say(f"{label} exhaustive pass failed")
                    traceback.print_exc()
            missed_here, judged = report_model(label, model, default, exhaustive, passes)
            missed += missed_here
            if not judged:
                unjudged.append(label)
            sys.stdout.flush()
    finally:
        if home is not None:
            os.environ["HOME"] = home
        shutil.rmtree(scratch, ignore_errors=True)
    # The small sample never gets a verdict (see above): that alone is no failure.
    print_verdicts(missed, unjudged, unjudged_label="no verdict for")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
