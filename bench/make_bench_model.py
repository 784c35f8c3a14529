#!/usr/bin/env python3
"""Writes the models the plan benchmark predicts for, with the gguf package; nothing is
downloaded.

    python3 bench/make_bench_model.py OUTPUT [--kind stream|llama-8b-metadata]

  stream             a llama-architecture F16 model of random weights, about 490 million
                     parameters (980 MB): 32 blocks of width 1024 (16 heads of 64, 4 for keys
                     and values) and feed-forward 4096. At Q4_0 it is still 280 MB, more than the
                     processor caches hold, so decoding streams it from memory every token.
  llama-8b-metadata  Llama 3.1 8B's figures and no tensors: 32 blocks, width 4096, 32 heads, 8
                     key/value heads, a 128,256-token vocabulary, 8.03 billion parameters.
"""

import argparse
from pathlib import Path

import numpy as np
import gguf

BLOCKS, WIDTH, HEADS, KV_HEADS, FEED_FORWARD, CONTEXT = 32, 1024, 16, 4, 4096, 2048


def vocabulary():
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    words = ["▁the", "▁a", "▁model", "▁runs", "▁fast", "▁on", "▁this", "▁machine", "er", "ing", "▁quick"]
    tokens += words
    scores = [0.0] * 259 + [-float(i) for i in range(len(words))]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.NORMAL] * len(words)
    return tokens, scores, types


def write_stream_model(path: Path) -> None:
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name("plan-bench-stream")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(BLOCKS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(KV_HEADS)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    tokens, scores, types = vocabulary()
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)

    rng = np.random.default_rng(11)

    def tensor(name, *dims, dtype=np.float16):
        writer.add_tensor(name, (rng.standard_normal(dims, dtype=np.float32) * 0.02).astype(dtype))

    kv_width = KV_HEADS * (WIDTH // HEADS)
    tensor("token_embd.weight", len(tokens), WIDTH)
    for b in range(BLOCKS):
        tensor(f"blk.{b}.attn_norm.weight", WIDTH, dtype=np.float32)
        tensor(f"blk.{b}.attn_q.weight", WIDTH, WIDTH)
        tensor(f"blk.{b}.attn_k.weight", kv_width, WIDTH)
        tensor(f"blk.{b}.attn_v.weight", kv_width, WIDTH)
        tensor(f"blk.{b}.attn_output.weight", WIDTH, WIDTH)
        tensor(f"blk.{b}.ffn_norm.weight", WIDTH, dtype=np.float32)
        tensor(f"blk.{b}.ffn_gate.weight", FEED_FORWARD, WIDTH)
        tensor(f"blk.{b}.ffn_up.weight", FEED_FORWARD, WIDTH)
        tensor(f"blk.{b}.ffn_down.weight", WIDTH, FEED_FORWARD)
    tensor("output_norm.weight", WIDTH, dtype=np.float32)
    tensor("output.weight", len(tokens), WIDTH)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def write_llama_8b_metadata(path: Path) -> None:
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name("llama-3.1-8b-figures")
    writer.add_uint64("general.parameter_count", 8_030_000_000)
    writer.add_context_length(131072)
    writer.add_embedding_length(4096)
    writer.add_block_count(32)
    writer.add_feed_forward_length(14336)
    writer.add_head_count(32)
    writer.add_head_count_kv(8)
    writer.add_vocab_size(128256)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q4_K_M)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path)
    parser.add_argument("--kind", choices=["stream", "llama-8b-metadata"], default="stream")
    args = parser.parse_args()
    (write_stream_model if args.kind == "stream" else write_llama_8b_metadata)(args.output)
    print(args.output)


if __name__ == "__main__":
    main()
