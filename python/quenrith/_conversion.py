"""What the two converter scripts share: the call-and-reply protocol and the way GGUF metadata
travels through an ONNX model.

Protocol (the helper scripts' call and reply, _reply.py). The script reads one JSON object from
standard input, {"input_path": P, "output_path": Q}, converts P into Q and writes one compact JSON
object to standard output: {"output_path": Q} on success, {"error": "..."} on any failure (exit
status 1). Standard output carries nothing else: while the script runs, file descriptor 1 points
at standard error, so whatever the libraries print (from Python or native code) cannot corrupt
the reply, and a traceback never reaches it.

Metadata. Each GGUF key/value entry becomes one ONNX `metadata_props` entry whose key is
"gguf:" followed by the GGUF key and whose value is compact ASCII JSON naming the GGUF type:
    {"type":"UINT32","value":256}
    {"type":"ARRAY","item_type":"STRING","value":["<unk>","<s>"]}
Strings that are not valid UTF-8 keep their bytes as escaped surrogates, so every value comes
back exactly, in its original order.
"""

import json
import os
from pathlib import Path

from _reply import ErrorReply, read_request, serve as serve_request

META_PREFIX = "gguf:"
# The extension's package, named for messages: the scripts sit in its directory.
PACKAGE = Path(__file__).resolve().parent.name


def import_libraries():
    """The gguf, onnx and numpy modules, or an ErrorReply that says how to install them."""
    try:
        import gguf
        import numpy
        import onnx
    except ImportError as error:
        raise ErrorReply(
            f"model conversion needs the gguf, onnx and numpy packages "
            f"(pip install '{PACKAGE}[convert]'): {error}"
        )
    return gguf, onnx, numpy


def describe_os_error(error):
    return error.strerror or str(error)


def read_paths(raw):
    request = read_request(raw)
    paths = []
    for key in ("input_path", "output_path"):
        value = request.get(key)
        if not isinstance(value, str) or not value:
            raise ErrorReply(f"request field {key} must be a non-empty string")
        paths.append(value)
    return paths


def require_file_start(path, magic, what):
    """Fails unless `path` is a readable file starting with `magic` (no magic: any readable file)."""
    try:
        with open(path, "rb") as stream:
            start = stream.read(len(magic))
    except OSError as error:
        raise ErrorReply(f"cannot read '{path}': {describe_os_error(error)}")
    if magic and start != magic:
        raise ErrorReply(f"'{path}' is not {what}")


class PendingOutput:
    """The output file, written under a temporary name beside it and put in place by `commit`,
    so a failed conversion never leaves a half-written file under the output's name. Creating
    it checks at once that the output's directory is writable."""

    def __init__(self, output_path):
        self.path = Path(output_path)
        self.temporary = self.path.with_name(f".{self.path.name}.{os.getpid()}.partial")
        try:
            self.temporary.open("wb").close()
        except OSError as error:
            raise ErrorReply(f"cannot write '{output_path}': {describe_os_error(error)}")
        self.extra = []  # files written under their final names, removed on failure

    def commit(self):
        try:
            os.replace(self.temporary, self.path)
        except OSError as error:
            raise ErrorReply(f"cannot write '{self.path}': {describe_os_error(error)}")

    def discard(self):
        for leftover in [self.temporary] + self.extra:
            try:
                leftover.unlink()
            except OSError:
                pass


def convert_with(convert, input_path, output_path):
    pending = PendingOutput(output_path)
    try:
        convert(input_path, pending)
        pending.commit()
    except BaseException:
        pending.discard()
        raise
    return output_path


def serve(convert):
    """Answers one request read from standard input; returns the exit status."""

    def answer(raw):
        try:
            input_path, output_path = read_paths(raw)
            return {"output_path": convert_with(convert, input_path, output_path)}
        except MemoryError:
            raise ErrorReply("out of memory while converting the model")

    return serve_request(answer, error_status=1)


# --- GGUF metadata as ONNX metadata_props -------------------------------------------------------

def _text(raw):
    return bytes(raw).decode("utf-8", "surrogateescape")


def encode_field(gguf, field):
    """One GGUFReader field as the JSON text of its metadata_props value."""
    value_type = gguf.GGUFValueType(field.types[0])
    if value_type == gguf.GGUFValueType.STRING:
        encoded = {"type": "STRING", "value": _text(field.parts[field.data[0]])}
    elif value_type == gguf.GGUFValueType.ARRAY:
        # parts: key length, key, value type, item type, item count, items...
        item_type = gguf.GGUFValueType(int(field.parts[3][0]))
        if item_type == gguf.GGUFValueType.ARRAY:
            raise ErrorReply(f"metadata '{field.name}' is an array of arrays, which cannot be converted")
        if item_type == gguf.GGUFValueType.STRING:
            items = [_text(field.parts[index]) for index in field.data]
        else:
            items = [field.parts[index].tolist()[0] for index in field.data]
        encoded = {"type": "ARRAY", "item_type": item_type.name, "value": items}
    else:
        encoded = {"type": value_type.name, "value": field.parts[field.data[0]].tolist()[0]}
    return json.dumps(encoded, separators=(",", ":"), ensure_ascii=True)


_INTEGER_RANGES = {
    "UINT8": (0, 2**8 - 1), "INT8": (-(2**7), 2**7 - 1),
    "UINT16": (0, 2**16 - 1), "INT16": (-(2**15), 2**15 - 1),
    "UINT32": (0, 2**32 - 1), "INT32": (-(2**31), 2**31 - 1),
    "UINT64": (0, 2**64 - 1), "INT64": (-(2**63), 2**63 - 1),
}

_SCALAR_TYPES = set(_INTEGER_RANGES) | {"FLOAT32", "FLOAT64", "BOOL", "STRING"}


def _scalar(value, type_name):
    """The value ready for GGUFWriter, or ValueError when it does not fit the type."""
    if type_name in _INTEGER_RANGES:
        low, high = _INTEGER_RANGES[type_name]
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise ValueError(f"{value!r} is not a {type_name} value")
        return value
    if type_name in ("FLOAT32", "FLOAT64"):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError(f"{value!r} is not a {type_name} value")
        return float(value)
    if type_name == "BOOL":
        if not isinstance(value, bool):
            raise ValueError(f"{value!r} is not a BOOL value")
        return value
    if type_name == "STRING":
        if not isinstance(value, str):
            raise ValueError(f"{value!r} is not a STRING value")
        return value.encode("utf-8", "surrogateescape")
    raise ValueError(f"unknown GGUF value type {type_name!r}")


def decode_prop(gguf, key, text):
    """A metadata_props value written by encode_field, as (value, type, item type) for
    GGUFWriter.add_key_value."""
    try:
        encoded = json.loads(text)
        if not isinstance(encoded, dict):
            raise ValueError("not a JSON object")
        type_name = encoded.get("type")
        if type_name == "ARRAY":
            item_name = encoded.get("item_type")
            items = encoded.get("value")
            if item_name == "ARRAY" or not isinstance(items, list):
                raise ValueError("not an array of scalar values")
            if item_name not in _SCALAR_TYPES:
                raise ValueError(f"unknown GGUF item type {item_name!r}")
            values = [_scalar(item, item_name) for item in items]
            return values, gguf.GGUFValueType.ARRAY, gguf.GGUFValueType[item_name]
        return _scalar(encoded.get("value"), type_name), gguf.GGUFValueType[type_name], None
    except (ValueError, KeyError, TypeError) as error:
        raise ErrorReply(f"metadata_props entry '{META_PREFIX}{key}' is not a GGUF metadata value: {error}")
