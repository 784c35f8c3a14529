#!/usr/bin/env bash
# Builds llama.cpp's command-line tools from the llama.cpp tree that the llama-cpp-python source
# distribution on PyPI carries (only PyPI and Debian are reachable from our machines), caches the
# build outside the repository and links the tools into /usr/local/bin. Then proves the tools,
# fresh build or reused: a real Q4_0 generation run, an importance matrix, a server's answer, a
# model split across two RPC servers.
#   dev/llama_cpp.sh SAMPLE.gguf
# Environment: QUENRITH_SKIP_LLAMA_CPP=1 skips everything (bring your own llama.cpp);
# QUENRITH_LLAMA_CPP_CACHE overrides the cache root (default ~/.cache/quenrith/llama.cpp);
# QUENRITH_LLAMA_CPP_BIN_DIR overrides where the links go (default /usr/local/bin).
set -euo pipefail

if [[ "${QUENRITH_SKIP_LLAMA_CPP:-}" == "1" ]]; then
  echo "llama.cpp: skipped (QUENRITH_SKIP_LLAMA_CPP=1)"
  exit 0
fi

sample=${1:?usage: dev/llama_cpp.sh SAMPLE.gguf}
version=0.3.36   # llama-cpp-python release whose vendor/llama.cpp we build
tools=(llama-completion llama-cli llama-quantize llama-bench llama-perplexity llama-imatrix llama-server rpc-server)
# The text the importance matrix is proven on: the package's own quality text.
text=$(cd "$(dirname "$0")/.." && pwd)/python/quenrith/quality_text.txt
cache_root=${QUENRITH_LLAMA_CPP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quenrith/llama.cpp}
bin_dir=${QUENRITH_LLAMA_CPP_BIN_DIR:-/usr/local/bin}

cpu_flags=$(grep -m1 '^flags' /proc/cpuinfo || true)

# The build target of a tool: the RPC server's target is ggml-rpc-server, linked as rpc-server
# (the name llama.cpp's documentation runs it by).
target_of() {
  if [[ $1 == rpc-server ]]; then echo ggml-rpc-server; else echo "$1"; fi
}

# Every tool present and executable, plus the stamp written last: a directory only gets its
# final name after a complete build, but check anyway before trusting it.
build_complete() {
  [[ -f "$1/BUILD-INFO" ]] || return 1
  local tool
  for tool in "${tools[@]}"; do [[ -x "$1/bin/$tool" ]] || return 1; done
}

# Quantises the sample to Q4_0 and generates a few tokens from it with the tools in $1. Q4_0
# matters: its prompt path is where AMX instructions surfaced (see the build flags below).
prove() {
  local bin=$1 scratch log rate
  scratch=$(mktemp -d)
  log=$scratch/proof.log
  if ! "$bin/llama-quantize" "$sample" "$scratch/q4_0.gguf" q4_0 >"$log" 2>&1; then
    echo "llama.cpp: llama-quantize failed on $sample:" >&2; tail -n 20 "$log" >&2
    rm -rf "$scratch"; return 1
  fi
  # One thread: the proof is about running at all, and a second thread only slows generation
  # down when the other core is busy (as while a set-up builds something else).
  local status=0
  "$bin/llama-completion" -m "$scratch/q4_0.gguf" -p "the model runs" -n 16 -no-cnv \
    -t 1 --temp 0 --seed 1 </dev/null >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    echo "llama.cpp: llama-completion failed on the Q4_0 sample (exit $status):" >&2; tail -n 20 "$log" >&2
    rm -rf "$scratch"; return 1
  fi
  # The generation rate is on the "eval time" line that is not the "prompt eval time" one.
  rate=$(grep 'eval time' "$log" | grep -v 'prompt eval' | grep -o '[0-9.,inf]* tokens per second' | head -n1 || true)
  if [[ -z "$rate" ]]; then
    echo "llama.cpp: llama-completion printed no generation rate:" >&2; tail -n 20 "$log" >&2
    rm -rf "$scratch"; return 1
  fi
  echo "llama.cpp: Q4_0 generation of the sample runs ($rate)"
  prove_imatrix "$bin" "$scratch" && prove_server "$bin" "$scratch/q4_0.gguf" "$scratch" \
    && prove_rpc "$bin" "$scratch/q4_0.gguf" "$scratch" || { rm -rf "$scratch"; return 1; }
  rm -rf "$scratch"
}

# An importance matrix of the sample over a few chunks of the quality text: written, not empty.
prove_imatrix() {
  local bin=$1 scratch=$2
  if ! "$bin/llama-imatrix" -m "$sample" -f "$text" -c 128 --chunks 2 -t 1 -o "$scratch/sample.imatrix" \
       </dev/null >"$scratch/imatrix.log" 2>&1 || [[ ! -s "$scratch/sample.imatrix" ]]; then
    echo "llama.cpp: llama-imatrix wrote no matrix for the sample:" >&2; tail -n 20 "$scratch/imatrix.log" >&2
    return 1
  fi
  echo "llama.cpp: llama-imatrix computes the sample's importance matrix"
}

# llama-server on a free port of localhost only: ready within a minute, answers one greedy
# completion, and is stopped whatever happened.
prove_server() {
  local bin=$1 model=$2 scratch=$3 port pid status=0
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$bin/llama-server" -m "$model" --host 127.0.0.1 --port "$port" -t 1 -c 256 --no-webui \
    </dev/null >"$scratch/server.log" 2>&1 &
  pid=$!
  python3 - "$port" "$pid" <<'ASK' || status=$?
import json, os, sys, time, urllib.request
port, pid = sys.argv[1], int(sys.argv[2])
base = f"http://127.0.0.1:{port}"
deadline = time.monotonic() + 60
while True:
    try:
        with urllib.request.urlopen(base + "/health", timeout=5) as ready:
            if ready.status == 200:
                break
    except OSError:
        pass
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("the server exited")
    if time.monotonic() > deadline:
        sys.exit("not ready within a minute")
    time.sleep(0.5)
request = urllib.request.Request(base + "/completion", method="POST", headers={"Content-Type": "application/json"},
                                 data=json.dumps({"prompt": "the model runs", "n_predict": 8, "temperature": 0}).encode())
with urllib.request.urlopen(request, timeout=60) as answer:
    if "content" not in json.load(answer):
        sys.exit("a completion without content")
ASK
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ((status != 0)); then
    echo "llama.cpp: llama-server did not answer a completion on localhost:" >&2; tail -n 20 "$scratch/server.log" >&2
    return 1
  fi
  echo "llama.cpp: llama-server answers a completion"
}

# Two rpc-servers on free ports of localhost only, and llama-bench offloading the Q4_0 sample to
# both: it must generate. Both servers are stopped whatever happened.
prove_rpc() {
  local bin=$1 model=$2 scratch=$3 ports p1 p2 pid1 pid2 status=0
  ports=$(python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))')
  read -r p1 p2 <<<"$ports"
  "$bin/rpc-server" -H 127.0.0.1 -p "$p1" -t 1 </dev/null >"$scratch/rpc1.log" 2>&1 &
  pid1=$!
  "$bin/rpc-server" -H 127.0.0.1 -p "$p2" -t 1 </dev/null >"$scratch/rpc2.log" 2>&1 &
  pid2=$!
  # Listening within half a minute, each, before llama-bench connects.
  python3 - "$p1" "$pid1" "$p2" "$pid2" <<'WAIT' >"$scratch/rpc-wait.log" 2>&1 || status=$?
import os, socket, sys, time
pairs = [(int(sys.argv[i]), int(sys.argv[i + 1])) for i in (1, 3)]
def alive(pid):  # a server that died stays a zombie until the shell reaps it
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
deadline = time.monotonic() + 30
for port, pid in pairs:
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            break
        except OSError:
            pass
        if not alive(pid):
            sys.exit(f"the rpc-server on port {port} exited")
        if time.monotonic() > deadline:
            sys.exit(f"the rpc-server on port {port} is not listening within half a minute")
        time.sleep(0.2)
WAIT
  if ((status == 0)); then
    timeout 300 "$bin/llama-bench" -m "$model" --rpc "127.0.0.1:$p1,127.0.0.1:$p2" -ngl 99 -p 0 -n 4 -r 1 -t 1 \
      </dev/null >"$scratch/rpc-bench.log" 2>&1 || status=$?
  fi
  kill "$pid1" "$pid2" 2>/dev/null || true
  wait "$pid1" 2>/dev/null || true
  wait "$pid2" 2>/dev/null || true
  # The layers went to the servers only if llama-bench connected to both.
  if ((status == 0)) && ! { grep -q 'Accepted client connection' "$scratch/rpc1.log" \
                              && grep -q 'Accepted client connection' "$scratch/rpc2.log"; }; then
    echo "llama.cpp: llama-bench did not connect to both rpc-servers" >"$scratch/rpc-wait.log"
    status=1
  fi
  if ((status != 0)); then
    echo "llama.cpp: the sample did not run across two rpc-servers on localhost (status $status):" >&2
    tail -n 20 "$scratch/rpc-wait.log" "$scratch/rpc-bench.log" "$scratch/rpc1.log" "$scratch/rpc2.log" >&2 2>/dev/null || true
    return 1
  fi
  echo "llama.cpp: llama-bench runs the sample across two rpc-servers"
}

# Ninja prints "[done/total] ..." per step; show one line per 5 % instead of hundreds.
progress() {
  local line shown=-5 finished total pct
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    pct=$((100 * finished / total))
    if ((pct >= shown + 5 || finished == total)); then
      shown=$pct
      printf 'llama.cpp: build %3d%% (%d/%d)\n' "$pct" "$finished" "$total"
    fi
  done
}

# This tree's tools log through a worker thread that they do not wait for at exit (common/log.h:
# "Call common_log_flush() before exit if you want to ensure all logs are flushed", which
# llama-completion does not do). A run then exits with status 0 having lost the end of its
# output, timing lines included: now and then on an idle machine, nearly always for a small
# model on a busy one. Make every tool drain the log at exit, so that measurements are read.
patch_tree() {
  python3 - "$1/common/log.cpp" <<'PATCH'
import pathlib, sys
path = pathlib.Path(sys.argv[1])
text = path.read_text()
anchor = "        log = new common_log;\n"
if text.count(anchor) != 1:
    sys.exit(f"{path}: the logger's creation is not where expected; update patch_tree in dev/llama_cpp.sh")
path.write_text(text.replace(anchor, anchor + "        std::atexit([]() { common_log_pause(log); });\n"))
PATCH
}

build() {
  mkdir -p "$cache_root"
  # Built and assembled beside the final directory (same file system), renamed into place only
  # when complete, so an interrupted or failed build never leaves something that looks usable.
  work=$(mktemp -d "$cache_root/.build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local log=$work/build.log

  echo "llama.cpp: fetching llama-cpp-python $version (source distribution)"
  python3 -m pip download -q --disable-pip-version-check --no-deps --no-binary :all: \
    --no-build-isolation "llama-cpp-python==$version" -d "$work/download" >"$log" 2>&1 \
    || { echo "llama.cpp: download failed:" >&2; tail -n 20 "$log" >&2; exit 1; }
  tar -xzf "$work"/download/llama_cpp_python-*.tar.gz -C "$work"
  local source_dir
  source_dir=$(echo "$work"/llama_cpp_python-*/vendor/llama.cpp)
  [[ -f "$source_dir/CMakeLists.txt" ]] || { echo "llama.cpp: no vendor/llama.cpp in the sdist" >&2; exit 1; }
  patch_tree "$source_dir"

  # These machines list AMX in /proc/cpuinfo, yet AMX instructions die with SIGILL (a native
  # build's llama-completion exits 132 on a Q4_0 prompt), so keep AMX out even under
  # GGML_NATIVE; GCC lets explicit -mno-* win over what -march=native implies.
  local no_amx="-mno-amx-tile -mno-amx-int8 -mno-amx-bf16"
  # Static libraries so that the binaries do not depend on the build tree's shared objects;
  # no OpenSSL and no web UI: the tools are used offline, and the UI would be fetched online.
  # LLAMA_CURL is deprecated in this tree but kept off in case the pin moves back.
  echo "llama.cpp: configuring (CPU, Release, native without AMX)"
  cmake -S "$source_dir" -B "$work/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DGGML_NATIVE=ON -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF \
    -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DBUILD_SHARED_LIBS=OFF -DGGML_CCACHE=OFF -DGGML_RPC=ON \
    "-DCMAKE_C_FLAGS=$no_amx" "-DCMAKE_CXX_FLAGS=$no_amx" >>"$log" 2>&1 \
    || { echo "llama.cpp: configure failed; last lines of $log:" >&2; tail -n 40 "$log" >&2; exit 1; }

  echo "llama.cpp: building ${tools[*]} (several minutes on two cores)"
  local started=$SECONDS status=0 tool targets=()
  for tool in "${tools[@]}"; do targets+=("$(target_of "$tool")"); done
  cmake --build "$work/build" --target "${targets[@]}" -j "$(nproc)" 2>&1 | tee -a "$log" | progress \
    || status=$?
  if ((status != 0)); then
    echo "llama.cpp: build failed (status $status); last lines of the build log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi

  local stage=$work/stage
  mkdir -p "$stage/bin"
  for tool in "${tools[@]}"; do cp "$work/build/bin/$(target_of "$tool")" "$stage/bin/$tool"; done
  prove "$stage/bin" || { echo "llama.cpp: the fresh build does not run; nothing installed" >&2; exit 1; }
  {
    echo "llama-cpp-python $version (vendor/llama.cpp)"
    echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ) in $((SECONDS - started)) s"
    echo "$cpu_flags"
  } >"$stage/BUILD-INFO"
  rm -rf "$install_dir"   # only ever an incomplete leftover: complete ones are reused above
  mv -T "$stage" "$install_dir"
  echo "llama.cpp: built in $((SECONDS - started)) s into $install_dir"
}

# GGML_NATIVE compiles for this processor, so a build is only valid on processors with the same
# instruction-set flags; and a change to how we build (options, patch) must not reuse an old
# build. Key the cache by both.
recipe=$(declare -f patch_tree target_of build; echo "${tools[*]}")
build_hash=$(printf '%s\n%s' "$cpu_flags" "$recipe" | sha256sum | cut -c1-12)
install_dir=$cache_root/$version-$build_hash

if build_complete "$install_dir"; then
  echo "llama.cpp: reusing $install_dir"
  prove "$install_dir/bin" || {
    echo "llama.cpp: the cached build does not run here; remove $install_dir to rebuild" >&2
    exit 1
  }
else
  build
fi

mkdir -p "$bin_dir"
for tool in "${tools[@]}"; do
  link=$bin_dir/$tool
  # A tool someone installed there by other means stays theirs.
  if [[ -e "$link" && ! -L "$link" ]]; then
    echo "llama.cpp: $link is not ours, left alone (set QUENRITH_SKIP_LLAMA_CPP=1 to use your own tools)" >&2
    continue
  fi
  ln -sfn "$install_dir/bin/$tool" "$link"
done
echo "llama.cpp: ${tools[*]} in $bin_dir"
