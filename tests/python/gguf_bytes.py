"""Builds GGUF files byte by byte, so tests can write exactly the metadata (or damage) they need."""

import struct

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)

_SCALAR = {UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i", FLOAT32: "<f",
           BOOL: "<?", UINT64: "<Q", INT64: "<q", FLOAT64: "<d"}


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(data)) + data


def value(value_type, payload):
    if value_type == STRING:
        return string(payload)
    if value_type == ARRAY:
        element_type, elements = payload
        return struct.pack("<IQ", element_type, len(elements)) + b"".join(value(element_type, e) for e in elements)
    return struct.pack(_SCALAR[value_type], payload)


def tensor_info(name, *dimensions):
    """One tensor info: name, dimension count, dimensions, type F32 and data offset 0."""
    return string(name) + struct.pack(f"<I{len(dimensions)}q", len(dimensions), *dimensions) + struct.pack("<IQ", 0, 0)


def gguf(entries, version=3, tensor_count=0):
    """entries: (key, value_type, payload) triples."""
    out = b"GGUF" + struct.pack("<IQQ", version, tensor_count, len(entries))
    for key, value_type, payload in entries:
        out += string(key) + struct.pack("<I", value_type) + value(value_type, payload)
    return out
