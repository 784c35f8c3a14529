"""The command line: `python3 -m quenrith` (or `quenrith` once installed).

    quenrith profile [--json]
    quenrith analyze MODEL [--json]
    quenrith optimize MODEL [--format FORMAT] [--gpu NAME] [--latency MS] [--no-cache]
                            [--output PATH] [--json]
    quenrith export MODEL OUTPUT_DIR [optimize's options]
    quenrith convert INPUT OUTPUT

Results go to standard output, readable by default and as JSON with --json; progress and
warnings go to standard error. A failure prints "error: " and the message on standard error and
exits with status 1; a mistake on the command line exits with status 2.
"""

import argparse
import contextlib
import json
import os
import sys
from pathlib import Path

import quenrith

FORMATS_BY_SUFFIX = {".gguf": "gguf", ".onnx": "onnx"}


class CommandError(Exception):
    """A request that cannot be carried out, reported like the module's own failures."""


@contextlib.contextmanager
def tool_output_on_stderr():
    """Sends what child programs print on standard output (llama-quantize's progress) to
    standard error for a while, so standard output carries the result alone."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def model_format(model, given):
    if given is not None:
        return given
    found = FORMATS_BY_SUFFIX.get(Path(model).suffix.lower())
    if found is None:
        raise CommandError(f"cannot tell the format of {model} from its name; pass --format gguf or --format onnx")
    return found


def run_optimize(args):
    with tool_output_on_stderr():
        return quenrith.optimize(
            args.model,
            model_format(args.model, args.format),
            gpu=args.gpu,
            max_latency_ms=args.latency,
            output_path=args.output,
            use_cache=not args.no_cache,
        )


def print_rows(rows):
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"  {label:<{width}}  {value}")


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
    print_rows(rows)


def cmd_analyze(args):
    description = quenrith.analyze_model(args.model)
    if args.json:
        print(json.dumps(description, indent=2))
        return
    print(f"Model {args.model}")
    print_rows([(key.replace("_", " "), show(value)) for key, value in description.items()])


def cmd_optimize(args):
    result = run_optimize(args)
    record = json.loads(result.to_json())
    if args.json:
        print(json.dumps({"model_path": args.model, "output_path": result.output_path, **record}, indent=2))
        return
    config, metrics = record["config"], record["metrics"]
    print(f"Best configuration for {args.model}")
    print_rows([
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


def cmd_export(args):
    result = run_optimize(args)
    with tool_output_on_stderr():
        manifest = json.loads(quenrith.export_ollama(result, args.output_dir))
    if args.json:
        print(json.dumps(manifest, indent=2))
        return
    print(f"Ollama bundle in {manifest['output_dir']}")
    print_rows([("model", manifest["model_gguf_path"]), ("Modelfile", manifest["modelfile_path"])])
    print("Import and run it with:")
    for command in manifest["ollama_commands"]:
        print(f"  {command}")


def cmd_convert(args):
    source = model_format(args.input, None)
    convert = quenrith.convert_gguf_to_onnx if source == "gguf" else quenrith.convert_onnx_to_gguf
    print(convert(args.input, args.output))


def add_optimize_options(parser):
    parser.add_argument("--format", help="gguf or onnx (default: from the model file's extension)")
    parser.add_argument("--gpu", metavar="NAME", help='plan for this GPU instead of the detected one ("4090", "a100", "cpu")')
    parser.add_argument("--latency", metavar="MS", type=float, help="ceiling on the per-token latency in milliseconds")
    parser.add_argument("--no-cache", action="store_true", help="neither use nor fill the result cache")
    parser.add_argument("--output", metavar="PATH", help="where the re-quantized model goes (default: {stem}-optimized.gguf beside the model)")


def build_parser():
    parser = argparse.ArgumentParser(
        prog="quenrith",
        description="Find the fastest way to run a GGUF or ONNX language model on this machine.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    profile = commands.add_parser("profile", help="show this machine's hardware profile")
    profile.add_argument("--json", action="store_true", help="print JSON")
    profile.set_defaults(run=cmd_profile)

    analyze = commands.add_parser("analyze", help="describe a model file from its header and metadata")
    analyze.add_argument("model", metavar="MODEL")
    analyze.add_argument("--json", action="store_true", help="print JSON")
    analyze.set_defaults(run=cmd_analyze)

    optimize = commands.add_parser("optimize", help="find the best runtime configuration and re-quantize the model")
    optimize.add_argument("model", metavar="MODEL")
    add_optimize_options(optimize)
    optimize.add_argument("--json", action="store_true", help="print JSON")
    optimize.set_defaults(run=cmd_optimize)

    export = commands.add_parser("export", help="optimize, then write an Ollama bundle for the result")
    export.add_argument("model", metavar="MODEL")
    export.add_argument("output_dir", metavar="OUTPUT_DIR")
    add_optimize_options(export)
    export.add_argument("--json", action="store_true", help="print the bundle's manifest as JSON")
    export.set_defaults(run=cmd_export)

    convert = commands.add_parser("convert", help="convert a .gguf file to ONNX or an .onnx file to GGUF")
    convert.add_argument("input", metavar="INPUT")
    convert.add_argument("output", metavar="OUTPUT")
    convert.set_defaults(run=cmd_convert)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except (RuntimeError, ValueError, OverflowError, CommandError) as error:
        sys.stdout.flush()
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
