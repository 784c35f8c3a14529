"""Standard output kept for one result, and the helper scripts' call and reply built on it.

The command line and the helper scripts (onnx_runner.py and the two converters) print one result
on standard output, while the tools and libraries they drive print progress there too, from
Python or from native code. So file descriptor 1 points at standard error while they run, and the
result alone goes to the real standard output.

A helper script reads one JSON object from standard input and writes one compact JSON object on
one line to standard output: its answer on success, {"error": "..."} on any failure, never a
traceback. An `ErrorReply` carries its text as it stands; any other exception is replied as
"{type name}: {message}". The exit status after an error reply is each script's own, set by
what reads it: the extension takes a benchmark's reply only from a run that exits 0, so
onnx_runner.py exits 0; it reads a converter's reply whatever the status, and the converters
exit 1.
"""

import contextlib
import json
import os
import sys


class ErrorReply(Exception):
    """A failure reported to the caller as the error reply, with its text as it stands."""


def stdout_to_stderr():
    """Points file descriptor 1 at standard error; returns a new descriptor of the real standard
    output."""
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(2, 1)
    return saved


@contextlib.contextmanager
def stdout_on_stderr():
    """Sends what is written to file descriptor 1 to standard error until the block ends, what
    Python's sys.stdout holds by then included."""
    saved = stdout_to_stderr()
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def read_request(raw):
    """The request, which must be one JSON object (text or bytes)."""
    try:
        request = json.loads(raw)
    except ValueError as error:
        raise ErrorReply(f"request is not JSON: {error}")
    if not isinstance(request, dict):
        raise ErrorReply("request is not a JSON object")
    return request


def serve(answer, error_status):
    """Replies to the request on standard input with `answer(raw request bytes)`, a JSON object,
    or with the error reply; returns the exit status: 0, or `error_status` after an error."""
    # Standard output stays on standard error to the end: what native code still holds in its
    # buffers when the script exits must not follow the reply.
    reply_fd = stdout_to_stderr()
    try:
        reply, status = answer(sys.stdin.buffer.read()), 0
    except ErrorReply as error:
        reply, status = {"error": str(error)}, error_status
    except BaseException as error:  # every failure is a reply, never a traceback
        reply, status = {"error": f"{type(error).__name__}: {error}"}, error_status
    with open(reply_fd, "w", encoding="utf-8") as reply_stream:
        reply_stream.write(json.dumps(reply, separators=(",", ":"), ensure_ascii=False) + "\n")
    return status
