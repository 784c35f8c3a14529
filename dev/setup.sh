#!/usr/bin/env bash
# Set-up on a fresh Debian 12 machine (as root): the C++ libraries from Debian's packages, the
# Python tools from PyPI, then builds and installs the package, writes the sample models and
# builds llama.cpp's tools (cached, see dev/llama_cpp.sh; QUENRITH_SKIP_LLAMA_CPP=1 skips that).
set -euo pipefail
cd "$(dirname "$0")/.."

bash dev/debian_packages.sh g++ make libfmt-dev nlohmann-json3-dev libprotobuf-dev libgtest-dev libssl-dev \
  pkg-config libcpp-httplib-dev

python3 -m pip install -q --disable-pip-version-check cmake ninja "pybind11>=3.0" "scikit-build-core>=0.10"
python3 -m pip install -q --disable-pip-version-check ".[test,convert,plot]"
python3 samples/make_sample_model.py samples/tiny-llama.gguf >/dev/null
# The small sample is 200 MB: written again only when the generator changed since, and under
# another name first so that an interrupted write never passes for a complete file.
if [[ samples/make_sample_model.py -nt samples/small-llama.gguf ]]; then
  python3 samples/make_sample_model.py --size small samples/small-llama.partial.gguf >/dev/null
  mv samples/small-llama.partial.gguf samples/small-llama.gguf
fi
bash dev/llama_cpp.sh samples/small-llama.gguf
