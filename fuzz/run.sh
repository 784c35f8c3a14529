#!/usr/bin/env bash
# Coverage-guided fuzzing of the two model readers: installs clang from Debian's packages when
# missing, builds the libFuzzer harnesses under AddressSanitizer and UndefinedBehaviorSanitizer,
# writes small seed corpora with the tests' builders and runs each harness for
# FUZZ_SECONDS (default 60). A crash, sanitizer report, leak or timeout fails the script; the
# input that caused it is printed (hex) into the log and left in the build directory.
#
#   fuzz/run.sh [BUILD_DIR]     (default: build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

clang_version=19
seconds="${FUZZ_SECONDS:-60}"
build="${1:-build/fuzz}"

# Debian 12's default clang (14) knows no C++23; 19 is packaged for it as well.
bash dev/debian_packages.sh "clang-$clang_version" "libclang-rt-$clang_version-dev"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="clang-$clang_version" -DCMAKE_CXX_COMPILER="clang++-$clang_version" \
  -DQUENRITH_BUILD_FUZZERS=ON -DQUENRITH_BUILD_MODULES=OFF -DQUENRITH_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target gguf_reader_fuzzer onnx_decoder_fuzzer

python3 fuzz/make_seeds.py "$build/seeds/gguf" "$build/seeds/onnx"

status=0
for harness in gguf_reader_fuzzer onnx_decoder_fuzzer; do
  corpus="$build/corpus/$harness"
  artifacts="$build/artifacts/$harness/"
  seeds="$build/seeds/${harness%%_*}"
  mkdir -p "$corpus" "$artifacts"
  echo "== $harness: ${seconds} s"
  # The fresh corpus comes first: new inputs go there, the seeds stay as written.
  if ! "$build/fuzz/$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$seeds"; then
    status=1
    for input in "$artifacts"*; do
      [ -f "$input" ] || continue
      echo "== failing input $input ($(stat -c %s "$input") bytes):"
      od -A x -t x1z -v "$input" | head -n 200
    done
  fi
done
exit $status
