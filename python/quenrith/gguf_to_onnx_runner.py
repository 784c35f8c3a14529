#!/usr/bin/env python3
"""GGUF to ONNX conversion, run as `python3 gguf_to_onnx_runner.py` by the extension module.

    request on standard input    {"input_path": "model.gguf", "output_path": "model.onnx"}
    reply on standard output     {"output_path": "model.onnx"}   or   {"error": "..."}

Every GGUF tensor becomes an ONNX initializer with its name and its shape (row-major: the GGUF
dimensions reversed). F32 and F16 tensors keep their exact bytes; a quantised type that the gguf
package can dequantise becomes float32; any other type fails the conversion with a message
naming it. Every metadata entry is kept in the model's metadata_props (see _conversion.py), so
onnx_to_gguf_runner.py can restore it. The graph has no nodes and the model passes
onnx.checker. When the tensors need more than EXTERNAL_DATA_BYTES they go to an external data
file "{output name}.data" beside the model, because one protobuf message cannot exceed 2 GiB.
The output is written under a temporary name and renamed when complete.
"""

import os
import sys

# The shared module sits beside this script, also when Python does not put the script's
# directory on the import path itself (python3 -P, PYTHONSAFEPATH).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _conversion import (  # noqa: E402
    META_PREFIX,
    PACKAGE,
    encode_field,
    import_libraries,
    require_file_start,
    serve,
)
from _reply import ErrorReply  # noqa: E402

EXTERNAL_DATA_BYTES = 1536 * 1024 * 1024
EXTERNAL_DATA_ALIGNMENT = 64
OPSET = 17
IR_VERSION = 8  # readable by every ONNX Runtime of recent years
# The reader's own entries for the file header, not metadata of the model.
HEADER_FIELDS = ("GGUF.version", "GGUF.tensor_count", "GGUF.kv_count")


def open_gguf(gguf, input_path):
    require_file_start(input_path, b"GGUF", "a GGUF file (it does not start with the GGUF magic)")
    try:
        return gguf.GGUFReader(input_path)
    except Exception as error:  # the reader raises whatever a corrupt file provokes
        raise ErrorReply(f"cannot read GGUF file '{input_path}': {error}")


def tensor_values(gguf, numpy, tensor):
    """The tensor as a little-endian float32 or float16 array of its row-major shape."""
    shape = tuple(reversed([int(d) for d in tensor.shape]))
    kind = tensor.tensor_type
    if kind in (gguf.GGMLQuantizationType.F32, gguf.GGMLQuantizationType.F16):
        values = tensor.data
    else:
        try:
            values = gguf.quants.dequantize(tensor.data, kind)
        except NotImplementedError:
            raise ErrorReply(
                f"tensor '{tensor.name}' has type {kind.name}, which cannot be converted to ONNX "
                f"(only F32, F16 and quantised types that the gguf package can dequantise are)"
            )
    values = numpy.asarray(values.reshape(shape), order="C")
    return values.astype(values.dtype.newbyteorder("<"), copy=False)


def output_bytes(tensor, gguf):
    if tensor.tensor_type in (gguf.GGMLQuantizationType.F32, gguf.GGMLQuantizationType.F16):
        return int(tensor.n_bytes)
    return int(tensor.n_elements) * 4


def external_tensor(onnx, name, values, location, offset):
    tensor = onnx.TensorProto()
    tensor.name = name
    tensor.data_type = onnx.TensorProto.FLOAT16 if values.dtype.itemsize == 2 else onnx.TensorProto.FLOAT
    tensor.dims.extend(values.shape)
    tensor.data_location = onnx.TensorProto.EXTERNAL
    for key, value in (("location", location), ("offset", str(offset)), ("length", str(values.nbytes))):
        entry = tensor.external_data.add()
        entry.key = key
        entry.value = value
    return tensor


def convert(input_path, pending, external_data_bytes=EXTERNAL_DATA_BYTES):
    gguf, onnx, numpy = import_libraries()
    from onnx import helper, numpy_helper

    reader = open_gguf(gguf, input_path)
    props = [
        (META_PREFIX + name, encode_field(gguf, field))
        for name, field in reader.fields.items()
        if name not in HEADER_FIELDS
    ]

    initializers = []
    if sum(output_bytes(t, gguf) for t in reader.tensors) > external_data_bytes:
        data_path = pending.path.with_name(pending.path.name + ".data")
        pending.extra.append(data_path)
        try:
            with open(data_path, "wb") as data:
                for tensor in reader.tensors:
                    values = tensor_values(gguf, numpy, tensor)
                    position = data.tell()
                    offset = position + (-position) % EXTERNAL_DATA_ALIGNMENT
                    data.seek(offset)
                    data.write(values.tobytes())
                    initializers.append(external_tensor(onnx, tensor.name, values, data_path.name, offset))
        except OSError as error:
            raise ErrorReply(f"cannot write '{data_path}': {error.strerror or error}")
    else:
        for tensor in reader.tensors:
            initializers.append(numpy_helper.from_array(tensor_values(gguf, numpy, tensor), tensor.name))

    graph = helper.make_graph([], "weights", [], [], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name=PACKAGE)
    model.ir_version = IR_VERSION
    for key, value in props:
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value

    try:
        pending.temporary.write_bytes(model.SerializeToString())
    except OSError as error:
        raise ErrorReply(f"cannot write '{pending.path}': {error.strerror or error}")
    onnx.checker.check_model(str(pending.temporary), full_check=True)


if __name__ == "__main__":
    sys.exit(serve(convert))
