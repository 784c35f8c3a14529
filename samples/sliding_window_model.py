"""Writes a gemma3-architecture model of random weights, with the attention metadata of the real
ones: a sliding window, keys and values wider than the width over the heads, one KV head, five
windowed blocks in every six. The tests write a tiny one; the plan benchmark one of about 270
million parameters whose vocabulary is most of the file, as in small models of recent families
(the token embedding doubles as the output layer)."""

from dataclasses import dataclass
from pathlib import Path

import gguf
import numpy as np

from make_sample_model import vocabulary


@dataclass(frozen=True)
class SlidingWindowShape:
    blocks: int = 12
    width: int = 64
    heads: int = 4
    kv_heads: int = 1
    head_width: int = 32
    feed_forward: int = 128
    window: int = 1024
    context: int = 32768
    vocabulary: int = 0  # 0: the samples' own vocabulary; more: padded with word pieces
    dtype: type = np.float32


def write_sliding_window_model(path: Path, shape: SlidingWindowShape = SlidingWindowShape()) -> Path:
    writer = gguf.GGUFWriter(str(path), "gemma3")
    writer.add_context_length(shape.context)
    writer.add_embedding_length(shape.width)
    writer.add_block_count(shape.blocks)
    writer.add_feed_forward_length(shape.feed_forward)
    writer.add_head_count(shape.heads)
    writer.add_head_count_kv(shape.kv_heads)
    writer.add_key_length(shape.head_width)
    writer.add_value_length(shape.head_width)
    writer.add_sliding_window(shape.window)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32 if shape.dtype == np.float32 else gguf.LlamaFileType.MOSTLY_F16)
    tokens, scores, types = vocabulary()
    padding = max(0, shape.vocabulary - len(tokens))
    tokens += [f"\u2581w{i}" for i in range(padding)]
    scores += [-20.0] * padding
    types += [gguf.TokenType.NORMAL] * padding
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)

    rng = np.random.default_rng(7)

    def tensor(name, *dims):
        writer.add_tensor(name, (rng.standard_normal(dims, dtype=np.float32) * 0.02).astype(shape.dtype))

    def norm(name, size=shape.width):
        writer.add_tensor(name, np.ones(size, dtype=np.float32))

    q_width, kv_width = shape.heads * shape.head_width, shape.kv_heads * shape.head_width
    tensor("token_embd.weight", len(tokens), shape.width)
    for b in range(shape.blocks):
        norm(f"blk.{b}.attn_norm.weight")
        tensor(f"blk.{b}.attn_q.weight", q_width, shape.width)
        tensor(f"blk.{b}.attn_k.weight", kv_width, shape.width)
        tensor(f"blk.{b}.attn_v.weight", kv_width, shape.width)
        tensor(f"blk.{b}.attn_output.weight", shape.width, q_width)
        norm(f"blk.{b}.attn_q_norm.weight", shape.head_width)
        norm(f"blk.{b}.attn_k_norm.weight", shape.head_width)
        norm(f"blk.{b}.post_attention_norm.weight")
        norm(f"blk.{b}.ffn_norm.weight")
        tensor(f"blk.{b}.ffn_gate.weight", shape.feed_forward, shape.width)
        tensor(f"blk.{b}.ffn_up.weight", shape.feed_forward, shape.width)
        tensor(f"blk.{b}.ffn_down.weight", shape.width, shape.feed_forward)
        norm(f"blk.{b}.post_ffw_norm.weight")
    norm("output_norm.weight")

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path
