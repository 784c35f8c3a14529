"""Stand-in executables for the external tools, put first on PATH by tests."""

import os
import stat
from pathlib import Path


def install(directory: Path, name: str, script: str) -> Path:
    """Writes an executable shell script `name` into `directory`."""
    path = directory / name
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def printing(directory: Path, name: str, output: str, status: int = 0) -> Path:
    """A tool that prints `output` exactly and exits with `status`."""
    body = directory / f".{name}.out"
    body.write_text(output)
    return install(directory, name, f"/bin/cat '{body}'\nexit {status}\n")


def path_with(directory: Path) -> str:
    return f"{directory}{os.pathsep}{os.environ.get('PATH', '')}"


def tool(directory: Path, name: str, body: str) -> Path:
    """A stand-in that finds the system's utilities itself, for when PATH holds only stand-ins."""
    return install(directory, name, "PATH=/usr/bin:/bin\n" + body)


# llama-perplexity as it prints: the source's run (--kl-divergence-base FILE alone) writes the
# logits file and its final estimate, over as many chunks of the context (-c) as the text (-f)
# holds, at most --chunks, reading the text as a token a byte (the samples' vocabulary falls back
# on bytes), and refuses a text of fewer than two contexts' tokens as the tool does; a copy's run
# (with --kl-divergence) prints a line per chunk (running means, as the tool does) and the
# statistics blocks with the mean KL divergence `kld_of` gives for the copy's file name, or for a
# run with a KV cache of another type (-ctk TYPE) for "NAME+TYPE": a number for every chunk, or a
# list of chunk figures taken in turn, two a slice of the text (the slice read from the logits
# file's name, "slice-N.logits"). A copy without a figure fails to load. Every run is logged as
# "perplexity MODEL LOGITS" to $LOG when LOG is set.
def llama_perplexity(directory: Path, kld_of: dict) -> Path:
    def pattern(name):
        copy, plus, cache = name.partition("+")
        return f"*{copy}.gguf{plus}{cache}"

    def figures(value):
        return " ".join(str(v) for v in (value if isinstance(value, (list, tuple)) else [value]))
    cases = "\n".join(f"  {pattern(name)}) kld='{figures(value)}' ;;" for name, value in kld_of.items())
    return tool(directory, "llama-perplexity", r"""
model=""; text=""; base=""; compare=0; prev=""; cache=""; chunks=""; ctx=512
for a in "$@"; do
  [ "$prev" = "-m" ] && model=$a
  [ "$prev" = "-f" ] && text=$a
  [ "$prev" = "--kl-divergence-base" ] && base=$a
  [ "$prev" = "-ctk" ] && cache="+$a"
  [ "$prev" = "--chunks" ] && chunks=$a
  [ "$prev" = "-c" ] && ctx=$a
  [ "$a" = "--kl-divergence" ] && compare=1
  prev=$a
done
[ -n "$LOG" ] && echo "perplexity $model $(basename "$base")" >> "$LOG"
seqs=$((2048 / ctx)); [ $seqs -lt 1 ] && seqs=1
if [ $compare -eq 0 ]; then
  tokens=$(($(wc -c < "$text")))
  if [ $tokens -lt $((2 * ctx)) ]; then
    echo "0.00.068.215 E perplexity: you need at least $((2 * ctx)) tokens to evaluate perplexity with a context of $ctx" >&2
    echo "0.00.068.216 E perplexity: the data file you provided tokenizes to only $tokens tokens" >&2
    exit 0
  fi
  if [ -z "$chunks" ] || [ $chunks -gt $((tokens / ctx)) ]; then chunks=$((tokens / ctx)); fi
  echo "0.00.059.201 I perplexity: calculating perplexity over $chunks chunks, n_ctx=$ctx, batch_size=2048, n_seq=$seqs" >&2
  printf '%s' "$chunks" > "$base"
  echo "0.08.525.326 I Final estimate: PPL = 997.3179 +/- 36.65150" >&2
  exit 0
fi
chunks=$(cat "$base")
slice=$(basename "$base" | sed -n 's/^slice-\([0-9]*\)\.logits$/\1/p')
[ -z "$slice" ] && slice=0
kld=""
case "$model$cache" in
""" + cases + r"""
esac
[ -z "$kld" ] && { echo "0.00.010 E llama_model_load: error loading model" >&2; exit 1; }
echo "0.00.111.658 I kl_divergence: computing over $chunks chunks, n_ctx=$ctx, batch_size=2048, n_seq=$seqs" >&2
echo "chunk             PPL               ln(PPL(Q)/PPL(base))          KL Divergence              Δp RMS            Same top p"
mean=$(echo "$kld" | awk -v slice="$slice" -v chunks="$chunks" '{
  sum = 0
  for (j = 0; j < chunks; j++) {
    v = $((slice * chunks + j) % NF + 1); sum += v
    printf "%4d    1014.8256 ±   37.2098       0.01740 ±    0.00491    %10.5f ±    0.00029     0.304 ±  0.042 %%    62.255 ±  1.074 %%\n", j + 1, sum / (j + 1)
  }
  printf "MEAN %.6f\n", sum / chunks
}')
echo "$mean" | grep -v '^MEAN'
kld=$(echo "$mean" | sed -n 's/^MEAN //p')
cat <<END
====== Perplexity statistics ======
Mean PPL(Q)                   : 1014.825600 ±  37.209783
Mean PPL(base)                : 997.318463 ±  36.651534
Cor(ln(PPL(Q)), ln(PPL(base))):  99.10%
Mean ln(PPL(Q)/PPL(base))     :   0.017402 ±   0.004915
Mean PPL(Q)/PPL(base)         :   1.017554 ±   0.005001
Mean PPL(Q)-PPL(base)         :  17.507137 ±   4.975285

====== KL divergence statistics ======
Mean    KLD:   $kld ±   0.000288
Maximum KLD:   0.987559
99.9%   KLD:   0.983215
99.0%   KLD:   0.976955
95.0%   KLD:   0.968999
90.0%   KLD:   0.962180
Median  KLD:   $kld
10.0%   KLD:   0.000101
Minimum KLD:   0.000014

====== Token probability statistics ======
Mean    Δp: -0.012 ± 0.007 %
RMS Δp    :  0.304 ± 0.042 %
Same top p: 62.255 ± 1.074 %
END
""")


# The copies' mean KL divergence on the stand-in machine, like a trained model's ordering.
COPY_KLD = {"q8_0": 0.0012, "q6_k": 0.011, "q5_k_m": 0.041, "q4_k_m": 0.105, "q4_0": 0.196, "q3_k_m": 0.30,
            "f16": 0.0001}
