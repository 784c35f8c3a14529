#!/usr/bin/env python3
"""Writes the models the plan benchmark predicts for, with the gguf package; nothing is
downloaded.

    python3 bench/make_bench_model.py OUTPUT --kind llama|sliding-window|workload|large|llama-7b-metadata

  llama              a llama-architecture F16 model of random weights, about 300 million
                     parameters (600 MB), of another shape than the kernel probe's: 12 blocks of
                     width 1536 (12 heads of 128, 4 for keys and values), feed-forward 4096.
  sliding-window     a gemma3-architecture F16 model of random weights, about 270 million
                     parameters, shaped as the small models of that family: 18 blocks of width
                     640 (4 heads, 1 for keys and values, each 256 wide), feed-forward 2048, a
                     window of 512 on five blocks in six, and a 262,144-token vocabulary whose
                     embedding (also the output layer) is most of the file.
  workload           a llama-architecture F16 model of random weights, about 87 million
                     parameters: 10 blocks of width 768 (12 heads of 64, 4 for keys and values),
                     feed-forward 3072; for the workload benchmark.
  large              a llama-architecture F16 model of random weights, about 1.2 billion
                     parameters (2.4 GB): 24 blocks of width 2048 (32 heads of 64, 4 for keys and
                     values), feed-forward 5632 and a 32,000-token vocabulary; for the benchmark of
                     how measurement scales with the model.
  llama-7b-metadata  Llama 2 7B's figures and no tensors: 32 blocks, width 4096, 32 heads (all
                     for keys and values), feed-forward 11008, a 32,000-token vocabulary, 6.74
                     billion parameters; for the published GPU runs the plan is checked against.
"""

import argparse
import sys
from contextlib import contextmanager
from pathlib import Path

import gguf
import numpy as np

# The samples' writers make the models; only the shapes are the benchmark's own.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "samples"))
import make_sample_model  # noqa: E402
from make_sample_model import Shape, write_shape  # noqa: E402
from sliding_window_model import SlidingWindowShape, write_sliding_window_model  # noqa: E402

LLAMA = Shape("plan-bench-llama", blocks=12, context=4096, embedding=1536, heads=12, kv_heads=4,
              feed_forward=4096, dtype=np.float16, file_type=gguf.LlamaFileType.MOSTLY_F16)

WORKLOAD = Shape("workload-bench-llama", blocks=10, context=4096, embedding=768, heads=12, kv_heads=4,
                 feed_forward=3072, dtype=np.float16, file_type=gguf.LlamaFileType.MOSTLY_F16)

# 24 × (2·2048² + 2·2048·256 + 3·2048·5632) + 2 · 32000 · 2048 ≈ 1.19 billion parameters. The
# spreads keep each matrix's outputs and the logits as wide as the small sample's (the standard
# deviation times the square root of the width: 0.02·√768 ≈ 0.0122·√2048, 0.06·√768 ≈ 0.0367·√2048),
# which keeps the copies' mean KL divergence over the package's text on about the small sample's
# ladder: about 0.001 for Q8_0, 0.03 for Q5_K_M, 0.12 for Q4_K_M and 0.23 for Q4_0 over its first
# two chunks of 512 tokens.
LARGE = Shape("scale-bench-llama", blocks=24, context=4096, embedding=2048, heads=32, kv_heads=4,
              feed_forward=5632, dtype=np.float16, file_type=gguf.LlamaFileType.MOSTLY_F16,
              weight_std=0.0122, output_std=0.0367)
LARGE_VOCABULARY = 32000

SLIDING_WINDOW = SlidingWindowShape(blocks=18, width=640, heads=4, kv_heads=1, head_width=256, feed_forward=2048,
                                    window=512, context=32768, vocabulary=262144, dtype=np.float16)


@contextmanager
def vocabulary_of(size: int):
    """The samples' vocabulary padded to `size` tokens while the block runs, so that write_shape
    gives a model a real vocabulary's embedding and output layer. The padding is of unused tokens
    that no text tokenises to ("<unused_N>" cannot be merged from the samples' pieces), so the
    text is read as before and only the distributions get wider."""
    samples = make_sample_model.vocabulary

    def padded():
        tokens, scores, types = samples()
        extra = size - len(tokens)
        return (tokens + [f"<unused_{i}>" for i in range(extra)], scores + [-1e4] * extra,
                types + [gguf.TokenType.UNUSED] * extra)

    make_sample_model.vocabulary = padded
    try:
        yield
    finally:
        make_sample_model.vocabulary = samples


def write_llama_7b_metadata(path: Path) -> None:
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name("llama-2-7b-figures")
    writer.add_uint64("general.parameter_count", 6_738_415_616)
    writer.add_context_length(4096)
    writer.add_embedding_length(4096)
    writer.add_block_count(32)
    writer.add_feed_forward_length(11008)
    writer.add_head_count(32)
    writer.add_head_count_kv(32)
    writer.add_vocab_size(32000)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path)
    parser.add_argument("--kind", choices=["llama", "sliding-window", "workload", "large", "llama-7b-metadata"],
                        required=True)
    args = parser.parse_args()
    if args.kind == "llama":
        write_shape(args.output, LLAMA)
    elif args.kind == "workload":
        write_shape(args.output, WORKLOAD)
    elif args.kind == "large":
        with vocabulary_of(LARGE_VOCABULARY):
            write_shape(args.output, LARGE)
    elif args.kind == "sliding-window":
        write_sliding_window_model(args.output, SLIDING_WINDOW)
    else:
        write_llama_7b_metadata(args.output)
    print(args.output)


if __name__ == "__main__":
    main()
