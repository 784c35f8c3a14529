"""The command line: `python3 -m quenrith` (or `quenrith` once installed).

    quenrith profile [--json]
    quenrith analyze MODEL [--json]
    quenrith optimize MODEL [--format FORMAT] [--estimate] [--budget SECONDS|auto] [--repetitions N]
                            [--gpu NAME] [--latency MS] [--no-cache] [--output PATH]
                            [--max-kld X|none] [--prompt-tokens N] [--gen-tokens M] [--depth D]
                            [--draft MODEL] [--text FILE]
                            [--plot FILE.png] [--json]
    quenrith plan MODEL [--format FORMAT] [--gpu NAME] [--context N] [--prompt-tokens N] [--remeasure] [--json]
    quenrith quality MODEL [--text FILE] [--context N] [--chunks N] [--no-cache] [--json]
    quenrith export MODEL OUTPUT_DIR [optimize's options]
    quenrith convert INPUT OUTPUT

`optimize` measures the model with the installed inference tools (`quenrith.measure`) unless
--estimate is given, a GPU is named or a latency ceiling is set (these plan from estimates with
`quenrith.optimize`), or no runtime for the model's format is installed; then the plan's table
(`quenrith.plan`: memory and predicted decoding speed of each quantisation) follows the choice,
so the figures shown always reflect the model's size.

Results go to standard output, readable by default and as JSON with --json; progress and
warnings go to standard error. A failure prints "error: " and the message on standard error and
exits with status 1; a mistake on the command line exits with status 2.
"""

import argparse
import importlib.util
import json
import math
import shutil
import sys
from pathlib import Path

import quenrith
from quenrith._reply import stdout_on_stderr

FORMATS_BY_SUFFIX = {".gguf": "gguf", ".onnx": "onnx"}


class CommandError(Exception):
    """A request that cannot be carried out, reported like the module's own failures."""


def format_of(model, given):
    """--format as given, else the format the model file's extension names. The library infers
    it the same way; the command line needs it first, to know whether a runtime for it is
    installed and which way `convert` goes, and to say how to name it on the command line."""
    if given is not None:
        return given
    found = FORMATS_BY_SUFFIX.get(Path(model).suffix.lower())
    if found is None:
        raise CommandError(f"cannot tell the format of {model} from its name; pass --format gguf or --format onnx")
    return found


# What measuring a format needs, and what to install when none of it is there.
RUNTIME_PROGRAMS = {"gguf": ("llama-completion", "llama-cli", "ollama"), "onnx": ("trtexec",)}
INSTALL_HINTS = {
    "gguf": "install llama.cpp (llama-completion) to measure",
    "onnx": "install onnxruntime (pip install onnxruntime) to measure",
}


def can_measure(model_format):
    if any(shutil.which(program) for program in RUNTIME_PROGRAMS[model_format]):
        return True
    return model_format == "onnx" and importlib.util.find_spec("onnxruntime") is not None


def wants_measurement(args, model_format):
    model_format = model_format.lower()  # the library takes the word in any letter case
    if args.estimate or args.gpu is not None or args.latency is not None or model_format not in RUNTIME_PROGRAMS:
        return False
    if not can_measure(model_format):
        print(f"note: no inference runtime for {model_format.upper()} models is installed; "
              f"{INSTALL_HINTS[model_format]} (showing estimates)", file=sys.stderr)
        return False
    return True


def call_quietly(function, args, model_format, **options):
    """`function` (measure or optimize) on the model with the options both take; what the tools it
    runs print on standard output (llama-quantize's progress) goes to standard error."""
    with stdout_on_stderr():
        return function(args.model, model_format, output_path=args.output, use_cache=not args.no_cache, **options)


def run_measure(args, model_format):
    return call_quietly(quenrith.measure, args, model_format, budget_s=args.budget, repetitions=args.repetitions,
                        max_kld=args.max_kld, prompt_tokens=args.prompt_tokens, gen_tokens=args.gen_tokens,
                        depth=args.depth, calibration_path=args.calibration,
                        draft=getattr(args, "draft", None), text=getattr(args, "text", None),
                        **split_options(args))


# The ranges the module's functions take, so the command line never passes on what they refuse.
REPETITIONS = (1, 1000)
PLAN_CONTEXT = (1, 1 << 24)
PROMPT_TOKENS = (1, 1 << 24)
WORKLOAD_TOKENS = (0, 1 << 24)
GEN_TOKENS = (1, 1 << 24)
QUALITY_CONTEXT = (2, 1 << 24)  # a token and the one it predicts
CHUNKS = (1, 1 << 20)


def positive_number(text):
    """A positive, finite number: the module takes infinity, but no measurement ends at it."""
    try:
        number = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None
    if not 0 < number < math.inf:
        raise argparse.ArgumentTypeError(f"must be a positive finite number, got '{text}'")
    return number


def budget_option(text):
    """A positive, finite number of seconds, or "auto" for the forecast's."""
    return "auto" if text.lower() == "auto" else positive_number(text)


def integer_in(low, high):
    """An integer from `low` to `high`."""
    def parse(text):
        try:
            number = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got '{text}'") from None
        if not low <= number <= high:
            raise argparse.ArgumentTypeError(f"must be between {low} and {high}, got '{text}'")
        return number
    return parse


def max_kld_option(text):
    """A number, or "none" for a choice by speed only."""
    if text.lower() == "none":
        return "none"
    try:
        budget = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number or none, got '{text}'") from None
    # A model scored against its own stored logits stays near 0.0005: a tighter budget cannot be told.
    if not budget >= 0.001 or budget == float("inf"):
        raise argparse.ArgumentTypeError(f"must be at least 0.001 (or none), got '{text}'")
    return budget


def describe(config):
    return (f"{config['runtime']} {config['quantization']}, {config['threads']} threads, "
            f"{config['gpu_layers']} GPU layers, batch {config['batch_size']}")


def quant_label(row):
    """A copy's kind, saying when it was made with an importance matrix (the i-quants always are)."""
    name = row["quantization"]
    return f"{name} (imatrix)" if row.get("imatrix") and not name.endswith("+imatrix") else name


def matrix_gain(winner, rows):
    """What the importance matrix bought a winner made with one, against its plain twin (else the
    fastest copy made without one): "IQ4_XS with imatrix: 1.30x Q4_0's speed at lower KLD (...)"."""
    if not winner.get("imatrix"):
        return None
    name = winner["quantization"].removesuffix("+imatrix")
    plain = [row for row in rows if not row.get("imatrix") and row["runtime"] == winner["runtime"]]
    twin = [row for row in plain if row["quantization"] == name]
    others = twin or [row for row in plain if not row["source_file"]] or plain
    if not others:
        return None
    other = others[0]

    def speed(row):
        request = row.get("request")
        return 1000.0 / request["total_ms"] if request and request["total_ms"] else row["tokens_per_sec"]

    ratio = speed(winner) / speed(other)
    kld, other_kld = (row["quality"]["mean_kld"]["value"] if row["quality"] else None for row in (winner, other))
    if kld is None or other_kld is None:
        quality = "KLD not compared"
    else:
        quality = (f"{'lower' if kld < other_kld else 'higher' if kld > other_kld else 'equal'} KLD "
                   f"({kld:.4f} against {other_kld:.4f})")
    return f"{name} with imatrix: {ratio:.2f}x {other['quantization']}'s speed at {quality}"


def print_table(rows, right=()):
    """Rows of cells (shown with str) in columns two spaces apart, indented by two: each column as
    wide as its widest cell, aligned right when its index is in `right`, else left. Rows may end
    early; a row's last cell, when aligned left, is not padded."""
    rows = [[str(cell) for cell in row] for row in rows]
    widths = {}
    for row in rows:
        for i, text in enumerate(row):
            widths[i] = max(widths.get(i, 0), len(text))
    for row in rows:
        last = len(row) - 1
        print("  " + "  ".join(text.rjust(widths[i]) if i in right else text if i == last else text.ljust(widths[i])
                               for i, text in enumerate(row)))


def kld_cell(row, record):
    """A row's mean KL divergence from the source: "source" for the source file, "by order" for a copy
    placed within the budget by the quality ladder, "?" unknown."""
    if row["source_file"]:
        return "source"
    if row["quality"] is not None:
        return f"{row['quality']['mean_kld']['value']:.4f}"
    placed = any(copy["quantization"] == row["quantization"] and copy["standing"] == "within by order"
                 for copy in record["quality"])
    return "by order" if placed else "?"


def quality_cells(quality):
    if quality is None:
        return ("", "")
    return (f"{quality['same_top_percent']['value']:.1f}%", f"{quality['ppl_ratio']['value']:.3f}")


def requantized_sources(record):
    """The kinds of an already-quantised source the copies were made from."""
    return sorted({copy["requantized_from"] for copy in record["quality"] if copy["requantized_from"]})


def quality_cost(row):
    """What the winner costs in quality, in words."""
    if row["source_file"]:
        return "no quality lost: it is the model file itself"
    quality = row["quality"]
    if quality is None:
        return "quality not measured"
    return (f"mean KL divergence {quality['mean_kld']['value']:.4f} from the model, the same top token "
            f"{quality['same_top_percent']['value']:.1f}% of the time, perplexity x{quality['ppl_ratio']['value']:.3f}")


def knobs_cell(row):
    """llama.cpp's knobs of a row timed with them: flash attention, micro-batch, KV cache type, and
    across servers the placement timed (none: llama.cpp's default)."""
    if "micro_batch" not in row:
        return "-"
    flash = {True: "on", False: "off", None: "auto"}[row["flash_attention"]]
    split = f", -ts {row['tensor_split']}" if row.get("tensor_split") else ""
    return f"fa {flash}, ub {row['micro_batch']}, kv {row['kv_cache_type']}{split}"


def print_measurement(args, report):
    record = json.loads(report.to_json())
    print(f"Measured configurations for {args.model} (best first; each figure the median of the timed runs, "
          f"of two runs their mean)")
    table = [("#", "runtime", "quant", "threads", "gpu", "batch", "knobs", "tokens/s", "spread", "ms/token",
              "prompt tok/s", "first token ms", "request ms", "runs", "KLD", "same top", "ppl ratio", "")]
    for rank, row in enumerate(record["rows"], 1):
        marks = [mark for mark, holds in (("frontier", row["on_frontier"]), ("cut early", row["cut_early"]),
                                          ("disturbed", row["disturbed"])) if holds]
        request = row.get("request")
        table.append((rank, row["runtime"], quant_label(row), row["threads"], row["gpu_layers"], row["batch_size"],
                      knobs_cell(row), f"{row['tokens_per_sec']:.1f}", f"{100 * row['relative_spread']:.0f}%",
                      f"{row['latency_ms']:.2f}",
                      f"{request['prompt_tokens_per_sec']:.1f}" if request and request["prompt_tokens_per_sec"] else "-",
                      f"{request['time_to_first_token_ms']:.0f}" if request else "-",
                      f"{request['total_ms']:.0f}" if request else "-",
                      row["runs"], kld_cell(row, record), *quality_cells(row["quality"]), ", ".join(marks)))
    print_table(table, right=(0, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16))
    workload = record.get("workload")
    if workload:
        print(f"  request: {workload['prompt_tokens']} prompt tokens after {workload['depth']} of context, "
              f"{workload['gen_tokens']} generated; llama.cpp's rows are ranked by its total time")
    untimed = [copy for copy in record["quality"]
               if copy["standing"] in ("over", "unknown", "skipped", "over by order")]
    if untimed:
        print()
        print("Copies not timed")
        for copy in untimed:
            statistics = copy["statistics"]
            why = {"over": f"over the budget: mean KLD {statistics['mean_kld']['value']:.4f}" if statistics else "",
                   "unknown": f"quality unknown: {copy['reason']}",
                   "skipped": f"skipped: {copy['reason']}",
                   "over by order": f"{copy['reason']} (never made)"}[copy["standing"]]
            print(f"  {quant_label(copy)}: {why}")
    best = report.best
    winner = record["rows"][0]
    print()
    budget = record["max_kld"]
    if budget is None:
        print(f"Fastest (by speed only): {describe(winner)} at {best.tokens_per_sec:.1f} tokens/s")
    else:
        print(f"Fastest within the quality budget (mean KLD at most {budget:g}): {describe(winner)} "
              f"at {best.tokens_per_sec:.1f} tokens/s")
    if record["tied_with"] is not None:
        print(f"  tie: on speed with {describe(record['tied_with'])}; the closer to the model, then the fewer "
              f"threads, wins")
    print(f"  quality: {quality_cost(winner)}")
    gain = matrix_gain(winner, record["rows"])
    if gain:
        print(f"  {gain}")
    if report.baseline is not None and report.speedup is not None:
        baseline = report.baseline
        print(f"  speed: {report.speedup:.2f}x the default configuration ({describe(baseline)}: "
              f"{baseline['tokens_per_sec']:.1f} tokens/s)")
    drafting = record.get("drafting")
    if drafting:
        print(f"  drafting: {drafting['verdict']}")
        for row in drafting["rows"]:
            accepted = (f", {row['acceptance_rate'] * 100:.0f}% of {row['drafted']} drafted tokens accepted"
                        if row["acceptance_rate"] is not None else "")
            kind = "no drafting" if row["drafting"] == "none" else f"{row['drafting']} drafting ({row['draft_max']} ahead)"
            spread = (row["slowest_total_ms"] - row["fastest_total_ms"]) / row["total_ms"] * 100
            print(f"    llama-server, {row['config']['quantization']}, {kind}: {row['total_ms']:.1f} ms \u00b1{spread:.0f}%, "
                  f"{row['gen_tokens_per_sec']:.1f} tok/s generating{accepted}")
    for source in requantized_sources(record):
        print(f"  note: the copies are requantised from {source}: re-quantising a quantised model can cost much "
              f"quality; the KLD shows how much")
    print(f"  written to {report.output_path}" if report.output_path else "  no model file written")
    commands = record.get("commands")
    if commands:
        print("  run it with:")
        print(f"    {commands['llama_server']}")
        print(f"    {commands['llama_cli']}")
        print("  or in an Ollama Modelfile:")
        for line in commands["modelfile"].splitlines():
            print(f"    {line}")
    for note in report.notes:
        print(f"  note: {note}")
    if report.busy_machine:
        print("  warning: the machine was busy with other work; the figures are unreliable")
    if report.budget_exhausted:
        print("  note: the time budget ended the measurement; some configurations were measured less")


def draw_plot(args, report):
    if args.plot is None:
        return
    from quenrith._plot import plot_measurement
    plot_measurement(json.loads(report.to_json()), args.plot, title=f"{Path(args.model).name} on this machine")
    print(f"plot written to {args.plot}", file=sys.stderr)


def run_optimize(args, model_format):
    return call_quietly(quenrith.optimize, args, model_format, gpu=args.gpu, max_latency_ms=args.latency)


def show(value):
    return "unknown" if value is None else value


def cmd_profile(args):
    profile = json.loads(quenrith.profile_hardware().to_json())
    if args.json:
        print(json.dumps(profile, indent=2))
        return
    cpu, ram, gpu = profile["cpu"], profile["ram"], profile["gpu"]
    rows = [
        ("CPU", f"{cpu['brand']} ({cpu['core_count']} cores, {cpu['simd_level']})"),
        ("RAM", f"{ram['available_mb']} MB available of {ram['total_mb']} MB"),
    ]
    if gpu is None:
        rows.append(("GPU", "none"))
    else:
        capability = gpu.get("compute_capability")
        extra = f", compute capability {capability[0]}.{capability[1]}" if capability else ""
        rows.append(("GPU", f"{gpu['name']} ({gpu['vram_mb']} MB{extra})"))
    print("Hardware profile")
    print_table(rows)


def cmd_analyze(args):
    description = quenrith.analyze_model(args.model)
    if args.json:
        print(json.dumps(description, indent=2))
        return
    print(f"Model {args.model}")
    print_table([(key.replace("_", " "), show(value)) for key, value in description.items()])


def cmd_optimize(args):
    model_format = format_of(args.model, args.format)
    if wants_measurement(args, model_format):
        report = run_measure(args, model_format)
        if args.json:
            print(json.dumps(json.loads(report.to_json()), indent=2))
        else:
            print_measurement(args, report)
        draw_plot(args, report)
        return
    result = run_optimize(args, model_format)
    record = json.loads(result.to_json())
    if args.json:
        print(json.dumps({"model_path": args.model, "output_path": result.output_path, **record}, indent=2))
        return
    config, metrics = record["config"], record["metrics"]
    print(f"Best configuration for {args.model}")
    print_table([
        ("runtime", config["runtime"]),
        ("quantization", config["quantization"]),
        ("threads", config["threads"]),
        ("batch size", config["batch_size"]),
        ("GPU layers", config["gpu_layers"]),
        ("throughput", f"{metrics['tokens_per_sec']:.1f} tokens/s"),
        ("latency", f"{metrics['latency_ms']:.1f} ms per token"),
        ("peak memory", f"{metrics['peak_memory_mb']} MB"),
        ("re-quantized", result.output_path or "not written (see the warning above)"),
    ])
    print_plan_after_choice(args, model_format)


def cell(value, digits=0):
    if value is None:
        return "?"
    # A tiny model's sizes would all read 0 in whole units.
    return f"{value:,.{digits if abs(value) >= 10 or value == 0 else max(digits, 2)}f}"


def yes_no(value):
    return "-" if value is None else ("yes" if value else "no")


def print_plan(report):
    """The plan as a table, with the bandwidths and efficiencies its figures rest on."""
    machine, efficiency = report["machine"], report["efficiency"]
    params = report["param_count"]
    size = "unknown size" if params is None else f"{params / 1e9:.3g} billion parameters"
    blocks = report["block_count"]
    print(f"Plan for {report['model_path']} ({efficiency['runtime']}, {size}"
          f"{'' if blocks is None else f' in {blocks} blocks'}, context {report['context_length']} tokens)")
    clock = "" if machine["core_ghz"] is None else f" at {machine['core_ghz']:.2f} GHz"
    print(f"  processor: {machine['cpu_brand']}, {machine['core_count']} cores{clock}, "
          f"{cell(machine['cpu_gb_per_s'], 1)} GB/s read, {cell(machine['single_core_gb_per_s'], 1)} GB/s by one "
          f"core ({machine['cpu_bandwidth_source']})")
    print(f"    model: {efficiency['cpu_model']}; efficiency {efficiency['cpu']:.2f}, {efficiency['cpu_source']}")
    gpu = machine["gpu"]
    if gpu is None:
        print("  GPU: none")
    else:
        bandwidth = "bandwidth unknown" if gpu["gb_per_s"] is None else f"{gpu['gb_per_s']:g} GB/s (published)"
        print(f"  GPU: {gpu['name']}{' (named)' if gpu['named'] else ''}, {gpu['vram_mb']} MiB, {bandwidth}, "
              f"efficiency {efficiency['gpu']:.2f}, {efficiency['gpu_source']}")
    kernels = report.get("kernels")
    if kernels is not None:
        print(f"  kernels: {kernels['source']} ({kernels['instruction_set']})")
    table = [("quant", "weights MiB", "KV MiB", "total MiB", "fits VRAM", "fits RAM", "GPU layers", "tokens/s",
              "bound", "prompt tok/s", "first token ms")]
    for row in report["rows"]:
        # A copy made with an importance matrix says so at the end of its row.
        marked = (row["importance_matrix"],) if row.get("importance_matrix") else ()
        table.append((row["quantization"], cell(row["weights_mib"]), cell(row["kv_cache_mib"]), cell(row["total_mib"]),
                      yes_no(row["fits_vram"]), yes_no(row["fits_ram"]), row["gpu_layers"],
                      cell(row["tokens_per_sec"], 1), cell(row["bound_tokens_per_sec"], 1),
                      cell(row["prompt_tokens_per_sec"], 1), cell(row["time_to_first_token_ms"])) + marked)
    print_table(table, right=range(1, 11))
    print(f"  total = weights + KV cache + overhead ({report['overhead']}); tokens/s = decoding, "
          f"bound = at full bandwidth; prompt tok/s = prompt processing, first token = a "
          f"{report['prompt_tokens']}-token prompt processed")
    sources = {row["kernel_source"] for row in report["rows"] if row["kernel_source"]}
    for source in sorted(sources):
        quants = ", ".join(row["quantization"] for row in report["rows"] if row["kernel_source"] == source)
        print(f"  {quants}: kernel figures from {source}")
    sources = {}
    for row in report["rows"]:
        if row["weights_source"]:
            sources.setdefault(row["weights_source"], []).append(row["quantization"])
    for source, quants in sources.items():
        print(f"  weights of {', '.join(quants)}: {source}")
    for row in report["rows"]:
        if row["unknown"]:
            print(f"  {row['quantization']}: no speed predicted: {row['unknown']}")
        elif row["prompt_unknown"]:
            print(f"  {row['quantization']}: no prompt speed predicted: {row['prompt_unknown']}")
    for note in report["notes"]:
        print(f"  note: {note}")
    if report.get("split") is not None:
        print_split(report["split"])


def placement_text(placed):
    """Layers per machine of one placement, the machines that take none left out."""
    return ", ".join(f"{m['layers']} on {m['machine']}" for m in placed["machines"] if m["layers"])


def print_split(split):
    """The plan's section across machines: the machines, then each quantisation's placements."""
    print("Across machines (llama.cpp's RPC backend: no authentication or encryption; trusted networks only)")
    for machine in split["machines"]:
        network = ("" if machine["local"] else
                   f", round trip {machine['round_trip_ms']:.3f} ms, {machine['throughput_mb_per_s']:,.0f} MB/s")
        print(f"  {machine['name']}: {cell(machine['memory_for_layers_mib'])} MiB for layers{network}")
    table = [("quant", "default tok/s", "fits", "best tok/s", "prompt tok/s", "-ngl", "--tensor-split", "placement",
              "one more")]
    for row in split["rows"]:
        default, best, more = row["llama_default"], row["best"], row["one_more_machine"]
        table.append((row["quantization"],
                      "?" if default is None else cell(default["decode_tokens_per_sec"], 1),
                      "?" if default is None else yes_no(default["fits"]),
                      "-" if best is None else cell(best["decode_tokens_per_sec"], 1),
                      "-" if best is None else cell(best["prompt_tokens_per_sec"], 1),
                      "-" if best is None else best["gpu_layers"],
                      "-" if best is None else best["tensor_split"],
                      "fits nowhere" if best is None else placement_text(best),
                      "-" if more is None else cell(more["decode_tokens_per_sec"], 1)))
    print_table(table, right=(1, 3, 4, 5))
    print("  default = -ngl all with llama.cpp's shares by free memory; best = the placement predicted fastest; "
          "one more = the best with one more machine like the slowest server")
    for row in split["rows"]:
        if row["unknown"]:
            print(f"  {row['quantization']}: {row['unknown']}")
    for note in split["notes"]:
        print(f"  note: {note}")


def split_options(args):
    """plan's, measure's and optimize's arguments for a split across machines."""
    return {"rpc": args.rpc, "rpc_memory": args.rpc_memory, "local_memory": args.local_memory}


def add_split_options(parser):
    parser.add_argument("--rpc", metavar="HOST:PORT,...",
                        help="split the model across these llama.cpp rpc-servers (no authentication or encryption: "
                             "trusted networks only)")
    parser.add_argument("--rpc-memory", metavar="GIB[,GIB...]", type=gib_list,
                        help="GiB the model may take on each server (one for all, or one per server; default: what "
                             "each reports free)")
    parser.add_argument("--local-memory", metavar="GIB", type=float,
                        help="GiB the model may take on this machine with --rpc (0: every layer on the servers)")


def gib_list(text):
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of GiB: {text!r}")
    return values[0] if len(values) == 1 else values


def cmd_plan(args):
    report = quenrith.plan(args.model, format_of(args.model, args.format), gpu=args.gpu,
                           context_length=args.context, remeasure=args.remeasure, prompt_tokens=args.prompt_tokens,
                           **split_options(args))
    if args.json:
        print(json.dumps(report, indent=2))
        return
    print_plan(report)


def print_plan_after_choice(args, model_format):
    try:
        report = quenrith.plan(args.model, model_format, gpu=args.gpu)
    except RuntimeError as error:
        print(f"note: no plan for the model: {error}", file=sys.stderr)
        return
    print()
    print_plan(report)


def estimate_cell(estimate, digits, scale=1.0):
    value = f"{estimate['value'] * scale:.{digits}f}"
    return value if estimate["error"] is None else f"{value} \u00b1 {estimate['error'] * scale:.{digits}f}"


def print_quality(report):
    source = report["source_perplexity"]
    print(f"Quality of the copies of {report['model_path']}, against the model itself")
    print(f"  text: {report['text_path']}, {report['scored_tokens']} tokens scored "
          f"({report['chunks']} chunks of {report['context_length']})")
    print(f"  the model's own perplexity: {estimate_cell(source, 4)}")
    if report.get("texts"):
        print(f"  {report['texts']}")
    print()
    rows = [("quant", "size MB", "mean KLD", "median KLD", "99% KLD", "same top token %", "perplexity ratio")]
    for row in report["rows"]:
        rows.append((quant_label(row), f"{row['file_bytes'] / 1e6:.1f}", estimate_cell(row["mean_kld"], 6),
                     f"{row['median_kld']:.6f}", f"{row['p99_kld']:.6f}", estimate_cell(row["same_top_percent"], 1),
                     estimate_cell(row["ppl_ratio"], 4)))
    print_table(rows, right=(1, 2, 3, 4, 5, 6))
    for note in report["notes"]:
        print(f"  note: {note}")


def cmd_quality(args):
    with stdout_on_stderr():
        report = quenrith.quality(args.model, text_path=args.text, context_length=args.context,
                                  use_cache=not args.no_cache, chunks=args.chunks, calibration_path=args.calibration)
    if args.json:
        print(json.dumps(report, indent=2))
        return
    print_quality(report)


def add_calibration_option(parser):
    parser.add_argument("--calibration", metavar="FILE",
                        help="text the importance matrix is computed on (default: the first fifth of the quality "
                             "text, whose rest scores the copies)")


def add_quality_options(parser):
    parser.add_argument("--text", metavar="FILE", help="evaluation text (default: the one the package ships)")
    parser.add_argument("--context", metavar="N", type=integer_in(*QUALITY_CONTEXT),
                        help="context length in tokens (default 512, at most the model's)")
    parser.add_argument("--chunks", metavar="N", type=integer_in(*CHUNKS), help="chunks of the text scored (default 8)")
    add_calibration_option(parser)
    parser.add_argument("--no-cache", action="store_true", help="measure again instead of using kept figures")


def quality_notes(record):
    """The bundle's notes on what a measured winner costs in quality."""
    winner = record["rows"][0]
    budget = record["max_kld"]
    notes = [f"measured: {describe(winner)} at {winner['tokens_per_sec']:.1f} tokens/s",
             f"quality: {quality_cost(winner)}",
             "quality budget: none (chosen by speed only)" if budget is None
             else f"quality budget: mean KL divergence at most {budget:g}"]
    notes += [f"requantised from {source}" for source in requantized_sources(record)]
    return notes


def cmd_export(args):
    model_format = format_of(args.model, args.format)
    notes = None
    if wants_measurement(args, model_format):
        report = run_measure(args, model_format)
        result = report.best  # its model is the chosen copy, once written
        notes = quality_notes(json.loads(report.to_json()))
    else:
        result = run_optimize(args, model_format)
    with stdout_on_stderr():
        manifest = json.loads(quenrith.export_ollama(result, args.output_dir, notes=notes))
    if args.json:
        print(json.dumps(manifest, indent=2))
        return
    print(f"Ollama bundle in {manifest['output_dir']}")
    print_table([("model", manifest["model_gguf_path"]), ("Modelfile", manifest["modelfile_path"])])
    print("Import and run it with:")
    for command in manifest["ollama_commands"]:
        print(f"  {command}")


def cmd_convert(args):
    source = format_of(args.input, None)
    convert = quenrith.convert_gguf_to_onnx if source == "gguf" else quenrith.convert_onnx_to_gguf
    print(convert(args.input, args.output))


def add_format_option(parser):
    # Any letter case, as the module takes it.
    parser.add_argument("--format", type=str.lower, choices=("gguf", "onnx"),
                        help="gguf or onnx (default: from the model file's extension)")


def add_optimize_options(parser):
    add_format_option(parser)
    parser.add_argument("--estimate", action="store_true", help="plan from estimates instead of measuring")
    parser.add_argument("--budget", metavar="SECONDS", type=budget_option, default="auto",
                        help="time budget of a measurement: seconds, or auto (the default: the forecast of a decided "
                             "answer, at most an hour)")
    parser.add_argument("--repetitions", metavar="N", type=integer_in(*REPETITIONS), default=3,
                        help="timed runs per configuration that survives the first round (default 3)")
    parser.add_argument("--gpu", metavar="NAME", help='plan for this GPU instead of the detected one ("4090", "a100", "cpu")')
    parser.add_argument("--latency", metavar="MS", type=positive_number,
                        help="ceiling on the per-token latency in milliseconds")
    parser.add_argument("--no-cache", action="store_true", help="neither use nor fill the result cache")
    parser.add_argument("--output", metavar="PATH", help="where the re-quantized model goes (default: {stem}-optimized.gguf beside the model)")
    parser.add_argument("--max-kld", metavar="X", type=max_kld_option, default=0.05,
                        help="quality budget of a measurement: the most mean KL divergence from the model a chosen "
                             "copy may have (default 0.05; none: choose by speed only)")
    parser.add_argument("--prompt-tokens", metavar="N", type=integer_in(*WORKLOAD_TOKENS), default=16,
                        help="the request measured for: prompt tokens (default 16)")
    parser.add_argument("--gen-tokens", metavar="M", type=integer_in(*GEN_TOKENS), default=50,
                        help="the request measured for: generated tokens (default 50)")
    add_calibration_option(parser)
    parser.add_argument("--depth", metavar="D", type=integer_in(*WORKLOAD_TOKENS), default=0,
                        help="the request measured for: context already filled, as by a chat's history (default 0)")
    parser.add_argument("--draft", metavar="MODEL",
                        help="a smaller model of the same vocabulary to draft tokens with (speculative decoding), "
                             "timed through llama-server for a request of at least 64 generated tokens")
    parser.add_argument("--text", metavar="FILE",
                        help="the text whose start is the prompt of the drafting rows (default: the package's quality "
                             "text)")
    add_split_options(parser)
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw tokens/s against KL divergence, the budget and the frontier (needs quenrith[plot])")


def add_plan_options(parser):
    add_format_option(parser)
    parser.add_argument("--gpu", metavar="NAME", help='plan for this GPU instead of the detected one ("3080", "a100", "cpu")')
    parser.add_argument("--context", metavar="N", type=integer_in(*PLAN_CONTEXT),
                        help="context length in tokens (default: the model's, at most 4096)")
    parser.add_argument("--prompt-tokens", metavar="N", type=integer_in(*PROMPT_TOKENS), default=512,
                        help="prompt length the time to the first token is predicted for (default 512)")
    parser.add_argument("--remeasure", action="store_true",
                        help="measure the memory bandwidth and llama.cpp's kernels again")
    add_split_options(parser)


def add_command(commands, name, help, run, positionals=(), add_options=None, json_help="print JSON"):
    """A command: its positional arguments (named in capitals in the usage), its options, and
    --json last unless `json_help` is None."""
    parser = commands.add_parser(name, help=help)
    for positional in positionals:
        parser.add_argument(positional, metavar=positional.upper())
    if add_options is not None:
        add_options(parser)
    if json_help is not None:
        parser.add_argument("--json", action="store_true", help=json_help)
    parser.set_defaults(run=run, command_parser=parser)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="quenrith",
        description="Find the fastest way to run a GGUF or ONNX language model on this machine.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    add_command(commands, "profile", "show this machine's hardware profile", cmd_profile)
    add_command(commands, "analyze", "describe a model file from its header and metadata", cmd_analyze, ["model"])
    add_command(commands, "optimize", "find the best runtime configuration and re-quantize the model", cmd_optimize,
                ["model"], add_optimize_options)
    add_command(commands, "plan", "memory and predicted decoding speed of every quantisation", cmd_plan, ["model"],
                add_plan_options)
    add_command(commands, "quality", "how far each quantised copy strays from the model (KL divergence)",
                cmd_quality, ["model"], add_quality_options)
    add_command(commands, "export", "optimize, then write an Ollama bundle for the result", cmd_export,
                ["model", "output_dir"], add_optimize_options, json_help="print the bundle's manifest as JSON")
    add_command(commands, "convert", "convert a .gguf file to ONNX or an .onnx file to GGUF", cmd_convert,
                ["input", "output"], json_help=None)
    return parser


def run_command(args):
    try:
        args.run(args)
    except (RuntimeError, ValueError, OverflowError, CommandError) as error:
        sys.stdout.flush()
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


def refuse_output_onto_model(args):
    """--output may not name the model, however spelled: the file written would replace it."""
    if not hasattr(args, "model") or getattr(args, "output", None) is None:
        return
    try:
        same = Path(args.output).samefile(args.model)
    except OSError:  # either file missing: nothing to replace
        same = False
    if same:
        args.command_parser.error(f"argument --output: '{args.output}' is the model itself; name another file")


def main(argv=None):
    try:
        args = build_parser().parse_args(argv)
        refuse_output_onto_model(args)
        return run_command(args)
    except KeyboardInterrupt:
        # Ctrl-C is the user's choice, not a fault: a traceback would only hide that.
        print("interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
