// kernel_figures: what one core of llama.cpp's processor backend spends on each weight, per
// family of kernels, and where each figure came from.
//
// Decoding spends cycles per weight beside reading it (decoding_model.hpp, CpuCores); prompt
// processing multiplies every weight by every prompt token and is bounded by those cycles
// alone (prompt_model.hpp). Both differ between processors far more than between models, so
// they are measured on this machine where llama.cpp is installed (the kernel probe, kept in the
// machine record) and otherwise taken from a table chosen by the instruction set the processor
// offers, each entry naming its source. Families are what llama.cpp's kernels group the tensor
// types into: F16, Q8_0, Q4_0, Q5_0 and the K-quants. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "core/ggml_type.hpp"

namespace quenrith::optimizer {

// Q5_0 apart from Q4_0: its kernels unpack a fifth bit per weight and run well below Q4_0's in
// prompts; Q4_K_M writes it wherever a row is not whole 256-weight blocks (widths of 640, 896,
// 1152 in small models).
enum class KernelFamily { F16, Q8_0, Q4_0, KQuant, Q5_0 };
inline constexpr std::size_t kKernelFamilyCount = 5;
inline constexpr std::array<KernelFamily, kKernelFamilyCount> kKernelFamilies{
    KernelFamily::F16, KernelFamily::Q8_0, KernelFamily::Q4_0, KernelFamily::KQuant, KernelFamily::Q5_0};

// "F16", "Q8_0", "Q4_0", "K-quants", "Q5_0".
std::string_view to_text(KernelFamily family);
std::optional<KernelFamily> kernel_family_from_text(std::string_view text);

// The family whose kernels run a quantisation (Int8 and Int4 as Q8_0 and Q4_0).
KernelFamily kernel_family(core::QuantizationStrategy quantization);
// The family whose kernels run a tensor type: the floating types F16's, Q4_0 and Q4_1 Q4_0's,
// Q5_0 and Q5_1 Q5_0's, Q8_0 its own, the 256-weight K and IQ types the K-quants'.
KernelFamily kernel_family(core::GgmlType type);
// What a probe runs to time a family: `mix`'s tensors (Q4_K_M's for the K-quants), every matrix
// at `matrices` where given (Q5_0, which no quantisation writes whole).
struct ProbedKind {
  core::QuantizationStrategy mix = core::QuantizationStrategy::F16;
  std::optional<core::GgmlType> matrices;
};
ProbedKind probed_kind(KernelFamily family);

enum class InstructionSet { Generic, Avx2, Avx512, Avx512Vnni, Neon };

// "generic", "AVX2", "AVX-512", "AVX-512 VNNI", "NEON".
std::string_view to_text(InstructionSet set);

// The widest set llama.cpp's kernels use among `cpu_flags` (hardware/cpu_flags.hpp): AVX-512
// VNNI needs avx512f and avx512_vnni (or avx512vnni), AVX-512 avx512f, AVX2 avx2, NEON asimd or
// neon; else generic.
InstructionSet instruction_set_of(std::string_view cpu_flags);

struct KernelFigure {
  // One core's cycles per weight while decoding, beside the reading; absent: the processor is
  // modelled by its bandwidth over an efficiency.
  std::optional<double> decode_cycles_per_weight;
  // One core's cycles per weight and prompt token; absent: prompt processing is not predicted.
  std::optional<double> prompt_cycles_per_weight;
  std::string source;  // where the figures came from, as the plan shows it
};

struct KernelFigures {
  std::array<KernelFigure, kKernelFamilyCount> families;

  const KernelFigure& of(KernelFamily family) const { return families[static_cast<std::size_t>(family)]; }
  KernelFigure& of(KernelFamily family) { return families[static_cast<std::size_t>(family)]; }
  const KernelFigure& of(core::QuantizationStrategy quantization) const { return of(kernel_family(quantization)); }
};

// The table's figures for `set`, each with its source.
KernelFigures instruction_set_figures(InstructionSet set);

}  // namespace quenrith::optimizer
