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
# logits file and its final estimate; a copy's run (with --kl-divergence) prints the statistics
# blocks with the mean KL divergence `kld_of` gives for the copy's file name, or for a run with a
# KV cache of another type (-ctk TYPE) for "NAME+TYPE"; a copy without a figure fails to load.
# Every run is logged as "perplexity MODEL" to $LOG when LOG is set.
def llama_perplexity(directory: Path, kld_of: dict) -> Path:
    def pattern(name):
        copy, plus, cache = name.partition("+")
        return f"*{copy}.gguf{plus}{cache}"
    cases = "\n".join(f"  {pattern(name)}) kld={value} ;;" for name, value in kld_of.items())
    return tool(directory, "llama-perplexity", r"""
model=""; base=""; compare=0; prev=""; cache=""
for a in "$@"; do
  [ "$prev" = "-m" ] && model=$a
  [ "$prev" = "--kl-divergence-base" ] && base=$a
  [ "$prev" = "-ctk" ] && cache="+$a"
  [ "$a" = "--kl-divergence" ] && compare=1
  prev=$a
done
[ -n "$LOG" ] && echo "perplexity $model" >> "$LOG"
echo "0.00.059.201 I perplexity: calculating perplexity over 8 chunks, n_ctx=512, batch_size=2048, n_seq=4" >&2
if [ $compare -eq 0 ]; then
  printf 'logits' > "$base"
  echo "0.08.525.326 I Final estimate: PPL = 997.3179 +/- 36.65150" >&2
  exit 0
fi
kld=""
case "$model$cache" in
""" + cases + r"""
esac
[ -z "$kld" ] && { echo "0.00.010 E llama_model_load: error loading model" >&2; exit 1; }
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
