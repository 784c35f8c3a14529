#!/usr/bin/env python3
"""Writes a tiny but valid llama-style GGUF model: real metadata, a small vocabulary and a few
F32 tensors of random weights. Used by the demo and by tests; nothing is downloaded.

    python3 samples/make_sample_model.py [OUTPUT]   (default: samples/tiny-llama.gguf)
"""

import sys
from pathlib import Path

import numpy as np
import gguf

BLOCKS = 2
CONTEXT = 256
EMBEDDING = 64
HEADS = 4
KV_HEADS = 2
FEED_FORWARD = 128


def vocabulary():
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    words = ["▁the", "▁a", "▁model", "▁runs", "▁fast", "▁on", "▁this", "▁machine", "er", "ing", "▁quick"]
    tokens += words
    scores = [0.0] * 3 + [0.0] * 256 + [-float(i) for i in range(len(words))]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.NORMAL] * len(words)
    return tokens, scores, types


def write(path: Path) -> None:
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name("tiny-llama-sample")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(EMBEDDING)
    writer.add_block_count(BLOCKS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(KV_HEADS)
    writer.add_rope_dimension_count(EMBEDDING // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)

    tokens, scores, types = vocabulary()
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)

    rng = np.random.default_rng(7)

    def tensor(name, *shape):
        writer.add_tensor(name, (rng.standard_normal(shape) * 0.02).astype(np.float32))

    head_dim = EMBEDDING // HEADS
    tensor("token_embd.weight", len(tokens), EMBEDDING)
    for b in range(BLOCKS):
        tensor(f"blk.{b}.attn_norm.weight", EMBEDDING)
        tensor(f"blk.{b}.attn_q.weight", EMBEDDING, EMBEDDING)
        tensor(f"blk.{b}.attn_k.weight", KV_HEADS * head_dim, EMBEDDING)
        tensor(f"blk.{b}.attn_v.weight", KV_HEADS * head_dim, EMBEDDING)
        tensor(f"blk.{b}.attn_output.weight", EMBEDDING, EMBEDDING)
        tensor(f"blk.{b}.ffn_norm.weight", EMBEDDING)
        tensor(f"blk.{b}.ffn_gate.weight", FEED_FORWARD, EMBEDDING)
        tensor(f"blk.{b}.ffn_up.weight", FEED_FORWARD, EMBEDDING)
        tensor(f"blk.{b}.ffn_down.weight", EMBEDDING, FEED_FORWARD)
    tensor("output_norm.weight", EMBEDDING)
    tensor("output.weight", len(tokens), EMBEDDING)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("tiny-llama.gguf")
    write(out)
    print(out)
