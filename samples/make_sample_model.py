#!/usr/bin/env python3
"""Writes valid llama-architecture GGUF models of random weights: real metadata, a small
vocabulary and deterministic tensors (fixed seed). Used by the demo and by tests; nothing is
downloaded.

The weights are drawn so that the next-token distributions are peaked, as a trained model's
are: unit norm weights, the output layer wider than the rest. With every weight small the
distributions come out near uniform, and then no quantisation costs any measurable quality
(the KL divergence of every copy rounds to zero), which would make the samples useless for
the quality checks. The figures they give are still those of random weights, not of a
trained model.

    python3 samples/make_sample_model.py [OUTPUT] [--size tiny|small]

  tiny   (default, samples/tiny-llama.gguf): about 100 thousand F32 parameters, for tests that
         only read the file or run it once.
  small  (samples/small-llama.gguf): about 100 million F16 parameters, large enough that
         threads, quantisation and batch size change its speed measurably on a CPU. Its rows are
         multiples of 256 elements so that llama-quantize can make every K-quant of it.
"""

import argparse
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import gguf


@dataclass(frozen=True)
class Shape:
    name: str
    blocks: int
    context: int
    embedding: int
    heads: int
    kv_heads: int
    feed_forward: int
    dtype: type
    file_type: gguf.LlamaFileType
    # Standard deviations of the weights: every matrix but the output layer, and the output layer.
    weight_std: float = 0.02
    output_std: float = 0.06


SHAPES = {
    "tiny": Shape("tiny-llama-sample", blocks=2, context=256, embedding=64, heads=4, kv_heads=2,
                  feed_forward=128, dtype=np.float32, file_type=gguf.LlamaFileType.ALL_F32),
    # 12 blocks of width 768 (12 heads of 64, 4 for keys/values) and feed-forward 3072:
    # 12 × (2·768² + 2·768·256 + 3·768·3072) ≈ 104 million parameters, 208 MB in F16. Its
    # weights' spreads make the copies' mean KL divergence over the package's text about 0.001
    # for Q8_0, 0.04 for Q5_K_M and 0.2 for Q4_0, an ordering and a range like a trained model's.
    "small": Shape("small-llama-sample", blocks=12, context=2048, embedding=768, heads=12, kv_heads=4,
                   feed_forward=3072, dtype=np.float16, file_type=gguf.LlamaFileType.MOSTLY_F16),
}


def vocabulary():
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    words = ["▁the", "▁a", "▁model", "▁runs", "▁fast", "▁on", "▁this", "▁machine", "er", "ing", "▁quick"]
    tokens += words
    scores = [0.0] * 3 + [0.0] * 256 + [-float(i) for i in range(len(words))]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.NORMAL] * len(words)
    return tokens, scores, types


def write(path: Path, size: str = "tiny") -> None:
    write_shape(path, SHAPES[size])


def write_shape(path: Path, shape: Shape) -> None:
    """A model of any shape (the benchmarks write larger ones), with the samples' vocabulary."""
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name(shape.name)
    writer.add_context_length(shape.context)
    writer.add_embedding_length(shape.embedding)
    writer.add_block_count(shape.blocks)
    writer.add_feed_forward_length(shape.feed_forward)
    writer.add_head_count(shape.heads)
    writer.add_head_count_kv(shape.kv_heads)
    writer.add_rope_dimension_count(shape.embedding // shape.heads)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(shape.file_type)

    tokens, scores, types = vocabulary()
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)

    rng = np.random.default_rng(7)

    def tensor(name, *dims, std=shape.weight_std):
        writer.add_tensor(name, (rng.standard_normal(dims) * std).astype(shape.dtype))

    # Norm weights stay F32, as llama.cpp's converters write them: 1-D tensors are not quantised.
    # At one they pass the normalised activations on whole, which is what peaks the output.
    def norm(name):
        writer.add_tensor(name, np.ones(shape.embedding, dtype=np.float32))

    width, kv_width = shape.embedding, shape.kv_heads * (shape.embedding // shape.heads)
    tensor("token_embd.weight", len(tokens), width)
    for b in range(shape.blocks):
        norm(f"blk.{b}.attn_norm.weight")
        tensor(f"blk.{b}.attn_q.weight", width, width)
        tensor(f"blk.{b}.attn_k.weight", kv_width, width)
        tensor(f"blk.{b}.attn_v.weight", kv_width, width)
        tensor(f"blk.{b}.attn_output.weight", width, width)
        norm(f"blk.{b}.ffn_norm.weight")
        tensor(f"blk.{b}.ffn_gate.weight", shape.feed_forward, width)
        tensor(f"blk.{b}.ffn_up.weight", shape.feed_forward, width)
        tensor(f"blk.{b}.ffn_down.weight", width, shape.feed_forward)
    norm("output_norm.weight")
    tensor("output.weight", len(tokens), width, std=shape.output_std)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main() -> None:
    parser = argparse.ArgumentParser(description="Write a llama-architecture sample model of random weights.")
    parser.add_argument("output", nargs="?", type=Path, help="where to write it (default: samples/SIZE-llama.gguf)")
    parser.add_argument("--size", choices=sorted(SHAPES), default="tiny")
    args = parser.parse_args()
    out = args.output or Path(__file__).with_name(f"{args.size}-llama.gguf")
    write(out, args.size)
    print(out)


if __name__ == "__main__":
    main()
