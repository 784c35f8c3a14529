#!/usr/bin/env python3
"""ONNX Runtime benchmark, run by the ONNX Runtime adapter as `python3 onnx_runner.py`.

    onnx_runner.py --check   exit status 0 when the onnxruntime package imports, else 1
    onnx_runner.py           read one JSON request on standard input, reply on standard output

Request (one JSON object):
    {"batch_size": B, "execution_provider": "CPUExecutionProvider" | "CUDAExecutionProvider",
     "model_path": P, "prompt_tokens": N, "threads": T}
Reply (one compact JSON object on one line, and nothing else on standard output):
    {"tokens_per_sec": X, "latency_ms": Y, "peak_memory_mb": M}   or   {"error": "..."}

The model runs in an InferenceSession with the requested execution provider and T intra-op
threads (0 lets ONNX Runtime choose). Inputs are made from the session's input metadata:
token ids, attention masks and position ids as integer token inputs, other integer inputs as
zeros, floating-point inputs as zeros; a dynamic dimension becomes B when it is the leading
(batch) dimension or is named like one, 0 when it counts past (cached) positions alone, and N
otherwise (a total of past and new positions is N too). After one warm-up run the model is
timed for at least 3 runs and about half a second.
  tokens_per_sec  throughput: token positions processed per second, the element count of the
                  token-id input per run (B x N for a decoder with dynamic dimensions), or B
                  per run for a model without token ids
  latency_ms      latency per token of one sequence: the mean wall time of one run divided by
                  the positions of one sequence (N, or 1 without token ids), so that it compares
                  with a per-token latency ceiling; B sequences share each run
  peak_memory_mb  peak resident memory of this process, MiB

Every failure, a missing package included, is an error reply with exit status 0 (see _reply.py);
library output that would land on standard output is sent to standard error instead, so the
reply is always the only text there.
"""

import os
import sys
import time

# The shared module sits beside this script, also when Python does not put the script's
# directory on the import path itself (python3 -P, PYTHONSAFEPATH).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _reply import ErrorReply, read_request, serve  # noqa: E402

MIN_TIMED_RUNS = 3
MAX_TIMED_RUNS = 1000
TIMED_SECONDS = 0.5
PROVIDERS = ("CPUExecutionProvider", "CUDAExecutionProvider")


def check():
    try:
        import onnxruntime  # noqa: F401
    except Exception as error:  # any import failure means the runtime is unusable
        print(f"onnxruntime is not usable: {error}", file=sys.stderr)
        return 1
    return 0


def read_benchmark_request(raw):
    request = read_request(raw)

    def unsigned(key, minimum):
        value = request.get(key)
        if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
            raise ErrorReply(f"request field {key} must be an integer >= {minimum}")
        return value

    model_path = request.get("model_path")
    if not isinstance(model_path, str) or not model_path:
        raise ErrorReply("request field model_path must be a non-empty string")
    provider = request.get("execution_provider")
    if provider not in PROVIDERS:
        raise ErrorReply(f"request field execution_provider must be one of {', '.join(PROVIDERS)}")
    return {
        "batch_size": unsigned("batch_size", 1),
        "prompt_tokens": unsigned("prompt_tokens", 1),
        "threads": unsigned("threads", 0),
        "execution_provider": provider,
        "model_path": model_path,
    }


def element_type(type_text):
    """numpy dtype for an ONNX tensor type text such as 'tensor(int64)'."""
    import numpy as np

    types = {
        "tensor(float)": np.float32, "tensor(float16)": np.float16, "tensor(double)": np.float64,
        "tensor(int64)": np.int64, "tensor(int32)": np.int32, "tensor(int16)": np.int16,
        "tensor(int8)": np.int8, "tensor(uint64)": np.uint64, "tensor(uint32)": np.uint32,
        "tensor(uint16)": np.uint16, "tensor(uint8)": np.uint8, "tensor(bool)": np.bool_,
    }
    if type_text not in types:
        raise ErrorReply(f"unsupported input type {type_text}")
    return types[type_text]


def concrete_shape(shape, batch_size, prompt_tokens):
    dims = []
    for index, dim in enumerate(shape or []):
        if isinstance(dim, int) and dim >= 0:
            dims.append(dim)
            continue
        name = dim.lower() if isinstance(dim, str) else ""
        if "+" in name or "total" in name:
            dims.append(prompt_tokens)  # past + new positions, with nothing cached
        elif "past" in name:
            dims.append(0)
        elif "batch" in name or (index == 0 and len(shape) > 1):
            dims.append(batch_size)
        else:
            dims.append(prompt_tokens)
    return dims


def token_role(name):
    name = name.lower()
    if "mask" in name:
        return "mask"
    if "position" in name:
        return "position"
    if "ids" in name and "type" not in name:
        return "ids"
    return None


def make_inputs(session, batch_size, prompt_tokens):
    import numpy as np

    feeds = {}
    token_elements = None
    for node in session.get_inputs():
        dtype = element_type(node.type)
        dims = concrete_shape(node.shape, batch_size, prompt_tokens)
        role = token_role(node.name) if np.issubdtype(dtype, np.integer) else None
        if role == "ids":
            # Small ids stay inside any vocabulary a language model has.
            values = (np.arange(int(np.prod(dims)), dtype=np.int64) % 7 + 1).reshape(dims).astype(dtype)
            if token_elements is None:
                token_elements = values.size
        elif role == "mask":
            values = np.ones(dims, dtype=dtype)
        elif role == "position" and dims:
            positions = np.arange(dims[-1], dtype=np.int64)
            values = np.broadcast_to(positions, dims).astype(dtype)
        else:
            values = np.zeros(dims, dtype=dtype)
        feeds[node.name] = values
    if token_elements is None:
        first = session.get_inputs()[0] if session.get_inputs() else None
        dims = concrete_shape(first.shape, batch_size, prompt_tokens) if first is not None else []
        token_elements = dims[0] if dims else 1
    return feeds, max(token_elements, 1)


def has_token_ids(session):
    import numpy as np

    return any(token_role(node.name) == "ids" and np.issubdtype(element_type(node.type), np.integer)
               for node in session.get_inputs())


def peak_memory_mb():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024  # KiB on Linux


def benchmark(request):
    import onnxruntime as ort

    ort.set_default_logger_severity(3)
    provider = request["execution_provider"]
    available = ort.get_available_providers()
    if provider not in available:
        raise ErrorReply(f"execution provider {provider} is not available (available: {', '.join(available)})")
    if not os.path.isfile(request["model_path"]):
        raise ErrorReply(f"model file not found: {request['model_path']}")

    options = ort.SessionOptions()
    options.intra_op_num_threads = request["threads"]
    options.log_severity_level = 3
    session = ort.InferenceSession(request["model_path"], sess_options=options, providers=[provider])
    feeds, tokens_per_run = make_inputs(session, request["batch_size"], request["prompt_tokens"])

    session.run(None, feeds)  # warm-up: first-run allocations and kernel selection
    runs = 0
    started = time.perf_counter()
    elapsed = 0.0
    while runs < MIN_TIMED_RUNS or (elapsed < TIMED_SECONDS and runs < MAX_TIMED_RUNS):
        session.run(None, feeds)
        runs += 1
        elapsed = time.perf_counter() - started
    seconds_per_run = elapsed / runs
    # Token positions of one sequence: what a per-token latency divides the run time by.
    positions = max(tokens_per_run // max(request["batch_size"], 1), 1) if has_token_ids(session) else 1
    return {
        "tokens_per_sec": tokens_per_run / seconds_per_run if seconds_per_run > 0 else 0.0,
        "latency_ms": seconds_per_run * 1000.0 / positions,
        "peak_memory_mb": peak_memory_mb(),
    }


def main(argv):
    if argv[1:] == ["--check"]:
        return check()
    if len(argv) > 1:
        print("usage: onnx_runner.py [--check]  (request on standard input)", file=sys.stderr)
        return 2
    # The adapter reads the reply only from a run that exits 0.
    return serve(lambda raw: benchmark(read_benchmark_request(raw)), error_status=0)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
