#!/usr/bin/env python3
"""Writes the models the plan benchmark predicts for, with the gguf package; nothing is
downloaded.

    python3 bench/make_bench_model.py OUTPUT [--kind stream|check|llama-8b-metadata]

  stream             a llama-architecture F16 model of random weights, about 490 million
                     parameters (980 MB): 32 blocks of width 1024 (16 heads of 64, 4 for keys
                     and values) and feed-forward 4096. At Q4_0 it is still 280 MB, more than the
                     processor caches hold, so decoding streams it from memory every token.
  check              a llama-architecture F16 model of random weights, about 300 million
                     parameters (600 MB) of another shape than the kernel probe's: 12 blocks of
                     width 1536 (12 heads of 128, 4 for keys and values) and feed-forward 4096.
  llama-8b-metadata  Llama 3.1 8B's figures and no tensors: 32 blocks, width 4096, 32 heads, 8
                     key/value heads, a 128,256-token vocabulary, 8.03 billion parameters.
"""

import argparse
import sys
from pathlib import Path

import gguf
import numpy as np

# The samples' writer makes the model; only its shape is the benchmark's own.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "samples"))
from make_sample_model import Shape, write_shape  # noqa: E402

STREAM = Shape("plan-bench-stream", blocks=32, context=2048, embedding=1024, heads=16, kv_heads=4,
               feed_forward=4096, dtype=np.float16, file_type=gguf.LlamaFileType.MOSTLY_F16)

CHECK = Shape("plan-bench-check", blocks=12, context=2048, embedding=1536, heads=12, kv_heads=4,
              feed_forward=4096, dtype=np.float16, file_type=gguf.LlamaFileType.MOSTLY_F16)


def write_stream_model(path: Path) -> None:
    write_shape(path, STREAM)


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
    parser.add_argument("--kind", choices=["stream", "check", "llama-8b-metadata"], default="stream")
    args = parser.parse_args()
    if args.kind == "stream":
        write_stream_model(args.output)
    elif args.kind == "check":
        write_shape(args.output, CHECK)
    else:
        write_llama_8b_metadata(args.output)
    print(args.output)


if __name__ == "__main__":
    main()
