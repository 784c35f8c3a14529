"""analyze_model on GGUF files: the twelve-key description and the reader's errors."""

import math
from pathlib import Path

import gguf
import pytest

import gguf_bytes as g
from descriptions import KEYS
from quenrith import analyze_model


def write(tmp_path, data, name="model.gguf"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


REAL_FILES = Path(__file__).resolve().parents[1] / "data" / "gguf-real"


def tensor_elements(path):
    """The tensors' element count, as the gguf package reads it."""
    return sum(int(tensor.n_elements) for tensor in gguf.GGUFReader(str(path)).tensors)


def test_sample_model(sample_model):
    info = analyze_model(str(sample_model))
    assert list(info) == KEYS
    # 2 blocks of width 64, 4 heads (2 for keys/values), context 256, no stored parameter count:
    # the parameters are the tensors' elements.
    params = tensor_elements(sample_model)
    assert params > 12 * 2 * 64 * 64
    assert info == {
        "format": "gguf",
        "param_count": params,
        "architecture": "llama",
        "context_length": 256,
        "layer_count": 2,
        "hidden_size": 64,
        "attention_head_count": 4,
        "attention_head_count_kv": 2,
        "feed_forward_length": 128,
        "kv_cache_size_mb": 2 * 2 * 2 * (64 / 4) * 256 * 2 / 2**20,
        "memory_footprint_mb": 2 * params / 2**20,
        "flops_per_token": 2.0 * params,
    }
    assert isinstance(info["kv_cache_size_mb"], float)


def test_llama_7b_shaped_metadata(tmp_path):
    path = write(tmp_path, g.gguf([
        ("general.architecture", g.STRING, "llama"),
        ("general.parameter_count", g.UINT64, 7_000_000_000),
        ("llama.context_length", g.UINT32, 4096),
        ("llama.block_count", g.UINT32, 32),
        ("llama.embedding_length", g.UINT32, 4096),
        ("llama.attention.head_count", g.UINT32, 32),
        ("llama.attention.head_count_kv", g.UINT32, 8),
        ("llama.feed_forward_length", g.UINT32, 11008),
        ("tokenizer.ggml.tokens", g.ARRAY, (g.STRING, ["<s>", "</s>", "hello"])),
    ]))
    info = analyze_model(path)
    assert info["param_count"] == 7_000_000_000
    assert info["flops_per_token"] == 14_000_000_000.0
    assert info["memory_footprint_mb"] == 13351.4404296875
    assert info["kv_cache_size_mb"] == 512.0
    assert (info["attention_head_count"], info["attention_head_count_kv"], info["feed_forward_length"]) == (32, 8, 11008)


def test_missing_metadata_gives_none_for_every_key(tmp_path):
    info = analyze_model(write(tmp_path, g.gguf([]), "bare.GGUF"))
    assert list(info) == KEYS
    assert info["format"] == "gguf"
    assert all(info[key] is None for key in KEYS[1:])


def test_architecture_absent_is_none(tmp_path):
    info = analyze_model(write(tmp_path, g.gguf([("llama.block_count", g.UINT32, 32),
                                                 ("llama.embedding_length", g.UINT32, 4096)])))
    assert info["architecture"] is None
    assert info["param_count"] == 6_442_450_944
    assert info["memory_footprint_mb"] == 12288.0


@pytest.mark.parametrize("name", ["ggml-vocab-falcon.gguf", "ggml-vocab-gpt-2.gguf",
                                  "ggml-vocab-llama-spm.gguf", "ggml-vocab-phi-3.gguf"])
def test_real_vocabulary_files_without_tensors_get_the_estimate(name):
    path = REAL_FILES / name
    reader = gguf.GGUFReader(str(path))
    assert not reader.tensors and "general.parameter_count" not in reader.fields
    architecture = bytes(reader.fields["general.architecture"].parts[-1]).decode()
    blocks = int(reader.fields[f"{architecture}.block_count"].parts[-1][0])
    width = int(reader.fields[f"{architecture}.embedding_length"].parts[-1][0])
    info = analyze_model(str(path))
    assert info["param_count"] == 12 * blocks * width * width
    assert info["flops_per_token"] == 2.0 * info["param_count"]


SHAPED = [("llama.block_count", g.UINT32, 2), ("llama.embedding_length", g.UINT32, 8)]
TENSORS = g.tensor_info("token_embd.weight", 8, 100) + g.tensor_info("output_norm.weight", 8)


@pytest.mark.parametrize("data, params", [
    (g.gguf(SHAPED, tensor_count=2) + TENSORS, 808),
    (g.gguf(SHAPED + [("general.parameter_count", g.UINT64, 7)], tensor_count=2) + TENSORS, 7),
    # Tensor infos cut short, or announcing more tensors than there are: 12 × 2 × 8².
    (g.gguf(SHAPED, tensor_count=2) + TENSORS[:-1], 1536),
    (g.gguf(SHAPED, tensor_count=3) + TENSORS, 1536),
])
def test_parameter_count_sources(tmp_path, data, params):
    assert analyze_model(write(tmp_path, data))["param_count"] == params


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "read GGUF magic"),
        (b"PK\x03\x04rest", "not a GGUF file (bad magic: [80, 75, 3, 4])"),
        (b"GGUF\x04\x00\x00\x00", "unsupported GGUF version 4; expected 1\u20133"),
        (g.gguf([("general.parameter_count", g.FLOAT32, 7.0)]),
         "read general.parameter_count (type=Float32): cannot coerce value type Float32 to u64"),
    ],
)
def test_reader_errors_carry_their_messages(tmp_path, data, message):
    with pytest.raises(RuntimeError) as raised:
        analyze_model(write(tmp_path, data))
    assert str(raised.value).startswith(message)
