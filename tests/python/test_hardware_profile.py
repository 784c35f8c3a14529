"""profile_hardware() and HardwareProfile on this machine, with stand-in GPU tools on PATH."""

import json
import os
import re
import subprocess
import sys

import pytest

import stand_ins
from quenrith import HardwareProfile, profile_hardware


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """A directory put first on PATH, and the vendor tools of this machine (if any) hidden."""
    monkeypatch.setenv("PATH", stand_ins.path_with(tmp_path))
    for name in ("nvidia-smi", "rocm-smi", "amd-smi"):
        stand_ins.install(tmp_path, name, "exit 127\n")
    return tmp_path


def meminfo_mb(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    raise AssertionError(key)


def test_profile_of_this_machine(tools):
    profile = profile_hardware()
    assert isinstance(profile, HardwareProfile)
    assert 1 <= profile.cpu_cores <= len(os.sched_getaffinity(0))
    assert profile.ram_total_mb == meminfo_mb("MemTotal")
    assert profile.gpu_model is None and profile.gpu_vram_mb is None
    assert repr(profile) == f"HardwareProfile(cpu_cores={profile.cpu_cores}, gpu=None)"

    data = json.loads(profile.to_json())
    assert list(data) == ["cpu", "gpu", "ram"]
    assert list(data["cpu"]) == ["core_count", "brand", "simd_level"]
    assert data["gpu"] is None
    assert data["cpu"]["brand"].strip() == data["cpu"]["brand"] != ""
    assert data["cpu"]["simd_level"] in {"None", "AVX", "AVX2", "AVX512"}
    assert re.fullmatch(r'\{"cpu":\{"core_count":\d+,"brand":".*","simd_level":"\w+"\},"gpu":null,'
                        r'"ram":\{"total_mb":\d+,"available_mb":\d+\}\}', profile.to_json())


def test_detect_equals_profile_hardware(tools):
    first, second = HardwareProfile.detect(), profile_hardware()
    strip = lambda p: {**json.loads(p.to_json()), "ram": {"total_mb": p.ram_total_mb}}
    assert strip(first) == strip(second)


def test_nvidia_gpu_from_the_tool(tools):
    stand_ins.printing(tools, "nvidia-smi", "NVIDIA GeForce RTX 4090, 24564, 8.9\nNVIDIA GeForce RTX 3090, 24576, 8.6\n")
    profile = profile_hardware()
    assert profile.gpu_model == "NVIDIA GeForce RTX 4090"
    assert profile.gpu_vram_mb == 24564
    assert repr(profile).endswith("gpu=NVIDIA GeForce RTX 4090)")
    assert json.loads(profile.to_json())["gpu"] == {
        "name": "NVIDIA GeForce RTX 4090", "vram_mb": 24564, "compute_capability": [8, 9], "vendor": "Nvidia"}


def test_amd_gpu_when_nvidia_is_absent(tools):
    (tools / "nvidia-smi").unlink()
    stand_ins.printing(tools, "rocm-smi", (
        "device,GPU use (%),VRAM Total Memory (B),VRAM Total Used Memory (B),Card Series,Card Model,Card Vendor,"
        "Card SKU,Subsystem ID,Device Rev,Node ID,GUID,GFX Version\n"
        "card0,0,21458059264,27856896,Radeon RX 7900 XT,0x744c,Advanced Micro Devices Inc. [AMD/ATI],D70401XT,"
        "0x471e,0xcc,1,26967,gfx1100\n"))
    profile = profile_hardware()
    assert profile.gpu_model == "Radeon RX 7900 XT"
    assert profile.gpu_vram_mb == 20464
    assert json.loads(profile.to_json())["gpu"]["vendor"] == "Amd"
