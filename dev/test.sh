#!/usr/bin/env bash
# Runs every test: the C++ units through CTest, then the Python surface with pytest against the
# installed package (dev/setup.sh installs it).
#   dev/test.sh             all tests
#   dev/test.sh --sanitize  the C++ units only, built with AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/tests
# The binding layer's own tests embed the interpreter, so the normal build includes the modules.
# Unoptimised: the units check behaviour, not speed, and build in two thirds of the time.
cmake_flags=(-DQUENRITH_BUILD_MODULES=ON "-Dpybind11_DIR=$(python3 -m pybind11 --cmakedir)"
             -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0)
if [[ "${1:-}" == "--sanitize" ]]; then
  build_dir=build/sanitize
  cmake_flags=(-DQUENRITH_BUILD_MODULES=OFF -DQUENRITH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$build_dir" -G Ninja -DQUENRITH_BUILD_TESTS=ON "${cmake_flags[@]}" >/dev/null
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure

if [[ "${1:-}" != "--sanitize" ]]; then
  python3 -m pytest -q tests/python
fi
