"""The earlier edition, `brimlow`: its smaller surface and its own pipeline, beside the current
edition in one interpreter (its optimize's signature and argument errors: test_module_functions.py).
PATH holds only the stand-ins each test installs."""

import json

import gguf
import pytest

import brimlow
import quenrith
import stand_ins

LLAMA_CLI_LINE = "[brimlow] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs"


def test_both_editions_live_in_one_interpreter(sample_model):
    assert brimlow._brimlow is not quenrith._quenrith
    assert brimlow.HardwareProfile is not quenrith.HardwareProfile
    assert brimlow._brimlow.__doc__.startswith("Brimlow's native extension module.\n")
    assert "`from brimlow._brimlow import ...` (or via `brimlow`'s" in brimlow._brimlow.__doc__
    assert list(quenrith.analyze_model(str(sample_model)))[:5] == list(brimlow.analyze_model(str(sample_model)))


def test_analyze_model_returns_five_keys(sample_model):
    params = sum(int(tensor.n_elements) for tensor in gguf.GGUFReader(str(sample_model)).tensors)
    assert brimlow.analyze_model(str(sample_model)) == {
        "format": "gguf", "param_count": params, "architecture": "llama", "context_length": 256, "layer_count": 2}


def test_gpu_json_has_no_vendor_and_amd_is_not_probed(world):
    stand_ins.printing(world.bin, "rocm-smi", "device,VRAM Total Memory (B),Card Series\ncard0,21458059264,Radeon RX 7900 XT\n")
    assert brimlow.profile_hardware().gpu_model is None
    assert quenrith.profile_hardware().gpu_model == "Radeon RX 7900 XT"

    stand_ins.printing(world.bin, "nvidia-smi", "NVIDIA GeForce RTX 4090, 24564, 8.9\n")
    assert json.loads(brimlow.profile_hardware().to_json())["gpu"] == {
        "name": "NVIDIA GeForce RTX 4090", "vram_mb": 24564, "compute_capability": [8, 9]}


def test_optimize_without_tools_uses_estimates_quietly(world, capfd):
    result = brimlow.optimize(str(world.model), "gguf")
    err = capfd.readouterr().err.splitlines()
    # No stages, no cache, no quantisation warning: the one line of the llama-cli rule.
    assert err == [LLAMA_CLI_LINE]
    assert result.runtime == "LlamaCpp"
    assert result.output_path is None
    assert json.loads(result.to_json())["config"]["batch_size"] == 512
    assert not (world.home / ".brimlow").exists()


def test_failed_requantisation_leaves_no_warning(world, capfd):
    stand_ins.install(world.bin, "llama-quantize", "exit 3\n")
    result = brimlow.optimize(str(world.model), "gguf")
    assert result.output_path is None
    assert capfd.readouterr().err.splitlines() == [LLAMA_CLI_LINE]


def test_requantisation_takes_no_requantize_flag(world):
    log = world.bin / "args.log"
    stand_ins.install(world.bin, "llama-quantize", f"printf '%s\\n' \"$@\" > '{log}'\n")
    result = brimlow.optimize(str(world.model), "gguf")
    expected = str(world.model.with_name("tiny-llama-optimized.gguf"))
    assert result.output_path == expected
    assert log.read_text().splitlines() == [str(world.model), expected, result.quantization.lower()]


def test_latency_ceiling_error_has_one_layer(world):
    with pytest.raises(RuntimeError) as raised:
        brimlow.optimize(str(world.model), "gguf", max_latency_ms=0.001)
    assert str(raised.value) == (
        "no compatible runtimes found \u2014 install the required binaries and retry.\n"
        "Failure reasons: required binary 'llama-cli' was not found in PATH \u2014 install llama.cpp from "
        "https://github.com/ggml-org/llama.cpp/releases or via your package manager (e.g. brew install llama.cpp)")
