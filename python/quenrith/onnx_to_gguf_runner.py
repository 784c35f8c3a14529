#!/usr/bin/env python3
"""ONNX to GGUF conversion, run as `python3 onnx_to_gguf_runner.py` by the extension module.

    request on standard input    {"input_path": "model.onnx", "output_path": "model.gguf"}
    reply on standard output     {"output_path": "model.gguf"}   or   {"error": "..."}

Every initializer of the main graph becomes a GGUF tensor with its name and shape: float32 and
float16 keep their exact bytes; any other element type fails the conversion with a message
naming it. Metadata written by gguf_to_onnx_runner.py ("gguf:" entries of metadata_props) is
restored exactly, with its GGUF types and in its order, so a GGUF -> ONNX -> GGUF round trip of
an F32/F16 model gives back the same metadata; the one change: a general.file_type naming a
quantised type (whose tensors became float32 on the way to ONNX) becomes ALL_F32, or
MOSTLY_F16 when a tensor is float16. A model that carries no such metadata (one not made from
GGUF) gets general.architecture "onnx" and general.parameter_count, the tensors' element count,
so that model inspection reads it sensibly. Other metadata_props entries are kept as strings
under "onnx.metadata_props.{key}".
The output is written under a temporary name and renamed when complete.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _conversion import (  # noqa: E402
    META_PREFIX,
    decode_prop,
    import_libraries,
    require_file_start,
    serve,
)
from _reply import ErrorReply  # noqa: E402

FALLBACK_ARCHITECTURE = "onnx"
FOREIGN_PREFIX = "onnx.metadata_props."
MAX_DIMENSIONS = 4  # what GGUF readers accept
FILE_TYPE_ALL_F32 = 0
FILE_TYPE_MOSTLY_F16 = 1


def load_onnx(onnx, input_path):
    require_file_start(input_path, b"", "")
    try:
        model = onnx.load(input_path)
    except Exception as error:  # a decode error, or external data that cannot be read
        raise ErrorReply(f"'{input_path}' is not a readable ONNX model: {error}")
    if not model.HasField("graph"):
        raise ErrorReply(f"'{input_path}' is not an ONNX model: it has no graph")
    return model


def initializer_values(onnx, numpy, initializer):
    kinds = {onnx.TensorProto.FLOAT: numpy.float32, onnx.TensorProto.FLOAT16: numpy.float16}
    if initializer.data_type not in kinds:
        try:
            type_name = onnx.TensorProto.DataType.Name(initializer.data_type)
        except ValueError:
            type_name = f"code {initializer.data_type}"
        raise ErrorReply(
            f"initializer '{initializer.name}' has element type {type_name}, which cannot be converted "
            f"to GGUF (only float32 and float16 are)"
        )
    if len(initializer.dims) > MAX_DIMENSIONS:
        raise ErrorReply(
            f"initializer '{initializer.name}' has {len(initializer.dims)} dimensions; "
            f"GGUF tensors have at most {MAX_DIMENSIONS}"
        )
    values = onnx.numpy_helper.to_array(initializer).astype(kinds[initializer.data_type], copy=False)
    return numpy.asarray(values, order="C")  # keeps a scalar without dimensions


def make_writer(gguf):
    class Writer(gguf.GGUFWriter):
        # GGUF allows an empty array, which the library's writer refuses; its item type is known.
        def _pack_val(self, val, vtype, add_vtype, sub_type=None):
            if vtype == gguf.GGUFValueType.ARRAY and sub_type is not None and len(val) == 0:
                head = self._pack("I", vtype) if add_vtype else b""
                return head + self._pack("I", sub_type) + self._pack("Q", 0)
            return super()._pack_val(val, vtype, add_vtype, sub_type)

    return Writer


def gguf_metadata(gguf, model, tensors):
    """(key, value, type, item type) in writing order."""
    string = gguf.GGUFValueType.STRING
    entries = []
    foreign = []
    for prop in model.metadata_props:
        if prop.key.startswith(META_PREFIX):
            key = prop.key[len(META_PREFIX):]
            entries.append((key, *decode_prop(gguf, key, prop.value)))
        else:
            foreign.append((FOREIGN_PREFIX + prop.key, prop.value.encode("utf-8"), string, None))
    if not entries:
        count = sum(int(values.size) for _, values in tensors)
        entries = [("general.architecture", FALLBACK_ARCHITECTURE.encode(), string, None),
                   ("general.parameter_count", count, gguf.GGUFValueType.UINT64, None)]

    any_f16 = any(values.dtype.itemsize == 2 for _, values in tensors)
    for i, (key, value, kind, item_kind) in enumerate(entries):
        quantised = type(value) is int and value not in (FILE_TYPE_ALL_F32, FILE_TYPE_MOSTLY_F16)
        if key == "general.file_type" and quantised:
            entries[i] = (key, FILE_TYPE_MOSTLY_F16 if any_f16 else FILE_TYPE_ALL_F32, kind, item_kind)
    return entries + foreign


def convert(input_path, pending):
    gguf, onnx, numpy = import_libraries()
    model = load_onnx(onnx, input_path)
    if len(model.graph.sparse_initializer) > 0:
        raise ErrorReply(f"'{input_path}' has sparse initializers, which cannot be converted to GGUF")
    tensors = [(init.name, initializer_values(onnx, numpy, init)) for init in model.graph.initializer]
    entries = gguf_metadata(gguf, model, tensors)

    # The constructor adds an architecture entry of its own; the entries above keep their order.
    writer = make_writer(gguf)(str(pending.temporary), FALLBACK_ARCHITECTURE)
    writer.kv_data[0].clear()
    for key, value, kind, item_kind in entries:
        if key == "general.alignment":
            if kind != gguf.GGUFValueType.UINT32 or value <= 0 or value & (value - 1):
                raise ErrorReply(f"metadata 'general.alignment' must be a UINT32 power of two, not {value!r}")
            writer.data_alignment = value
        writer.add_key_value(key, value, kind, item_kind)
    for name, values in tensors:
        try:
            writer.add_tensor(name, values)
        except ValueError as error:  # a repeated tensor name
            raise ErrorReply(f"cannot write tensor '{name}': {error}")
    try:
        writer.write_header_to_file()
        writer.write_kv_data_to_file()
        writer.write_tensors_to_file()
    except OSError as error:
        raise ErrorReply(f"cannot write '{pending.path}': {error.strerror or error}")
    finally:
        writer.close()


if __name__ == "__main__":
    sys.exit(serve(convert))
