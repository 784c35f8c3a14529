#!/usr/bin/env python3
"""Writes small seed corpora for the fuzzers with the tests' own builders:

    python3 fuzz/make_seeds.py GGUF_DIR ONNX_DIR

GGUF seeds come from tests/python/gguf_bytes.py (and the sample model when it exists); ONNX
seeds from tests/python/onnx_models.py when the onnx package is installed, else a few
hand-encoded protobuf messages."""

import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

import gguf_bytes as g  # noqa: E402


def gguf_seeds():
    yield "empty-v3", g.gguf([])
    yield "llama-metadata", g.gguf([
        ("general.architecture", g.STRING, "llama"),
        ("general.name", g.STRING, "seed"),
        ("llama.block_count", g.UINT32, 2),
        ("llama.context_length", g.UINT32, 256),
        ("llama.embedding_length", g.UINT32, 64),
        ("llama.attention.head_count", g.UINT32, 4),
        ("general.file_type", g.UINT32, 15),
    ])
    yield "arrays", g.gguf([
        ("tokenizer.ggml.tokens", g.ARRAY, (g.STRING, ["<s>", "</s>", "a"])),
        ("tokenizer.ggml.scores", g.ARRAY, (g.FLOAT32, [0.0, -1.0, -2.0])),
        ("nested", g.ARRAY, (g.ARRAY, [(g.UINT8, [1, 2]), (g.INT64, [-1])])),
        ("flag", g.BOOL, True),
        ("ratio", g.FLOAT64, 0.5),
    ])
    tensors = g.tensor_info("token_embd.weight", 64, 300) + g.tensor_info("output.weight", 64, 300)
    yield "tensors", g.gguf([("general.architecture", g.STRING, "llama")], tensor_count=2) + tensors
    yield "version-2", g.gguf([("general.architecture", g.STRING, "llama")], version=2)
    sample = REPO / "samples" / "tiny-llama.gguf"
    if sample.exists() and sample.stat().st_size < 1 << 20:
        yield "sample-model", sample.read_bytes()


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def field(number, wire_type, payload):
    key = varint(number << 3 | wire_type)
    if wire_type == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def onnx_seeds():
    try:
        import onnx_models
        yield "decoder", onnx_models.decoder().SerializeToString()
        yield "decoder-positions", onnx_models.decoder(with_positions=True).SerializeToString()
        yield "classifier", onnx_models.classifier().SerializeToString()
        return
    except ImportError:
        pass
    # ModelProto: ir_version (1), opset_import (8) {version (2)}, graph (7) {name (2),
    # initializer (5) {dims (1), data_type (2), name (8), raw_data (9)}}.
    initializer = field(1, 0, 2) + field(1, 0, 3) + field(2, 0, 1) + field(8, 2, b"w") + \
        field(9, 2, struct.pack("<6f", *range(6)))
    graph = field(2, 2, b"g") + field(5, 2, initializer)
    yield "hand-encoded", field(1, 0, 8) + field(8, 2, field(2, 0, 17)) + field(7, 2, graph)
    yield "ir-version-only", field(1, 0, 8)


def write(directory, seeds):
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in seeds:
        (directory / name).write_bytes(data)


if __name__ == "__main__":
    write(Path(sys.argv[1]), gguf_seeds())
    write(Path(sys.argv[2]), onnx_seeds())
