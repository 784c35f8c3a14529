// kernel_figures: what one core of llama.cpp's processor backend spends on each weight, per
// family of kernels, and where each figure came from.
//
// Decoding spends cycles per weight beside reading it (decoding_model.hpp, CpuCores); prompt
// processing multiplies every weight by every prompt token and is bounded by those cycles
// alone (prompt_model.hpp). Both differ between processors far more than between models, so
// they are measured on this machine where llama.cpp is installed (the kernel probe, kept in the
// machine record) and otherwise taken from a table chosen by the instruction set the processor
// offers, each entry naming its source. Families are what llama.cpp's kernels group the tensor
// types into: F16, Q8_0, Q4_0, Q5_0, the K-quants and three of i-quants (IQ4_XS, IQ4_NL, and
// IQ3_S for those that look their weights up in a grid). Pure functions; safe from any thread.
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
//
// The i-quants apart from the K-quants and from each other: their weights are indices into a
// table of values (IQ4_XS, IQ4_NL) or of grid points (IQ3_S and the smaller i-quants), looked up
// by shuffles; on x86 with AVX2 and on ARM, IQ4_NL's matrices are repacked for the batched
// kernels as Q4_0's and Q4_K's are, IQ4_XS's and IQ3_S's are not. On a two-core AVX-512 machine
// IQ4_XS generated a quarter slower than Q4_K_M and processed prompts faster, IQ3_M (mostly IQ3_S)
// generated at a third of Q4_K_M's rate.
enum class KernelFamily { F16, Q8_0, Q4_0, KQuant, Q5_0, IQ4_XS, IQ4_NL, IQ3_S };
inline constexpr std::size_t kKernelFamilyCount = 8;
inline constexpr std::array<KernelFamily, kKernelFamilyCount> kKernelFamilies{
    KernelFamily::F16,  KernelFamily::Q8_0,   KernelFamily::Q4_0,   KernelFamily::KQuant,
    KernelFamily::Q5_0, KernelFamily::IQ4_XS, KernelFamily::IQ4_NL, KernelFamily::IQ3_S};

// "F16", "Q8_0", "Q4_0", "K-quants", "Q5_0", "IQ4_XS", "IQ4_NL", "IQ3_S".
std::string_view to_text(KernelFamily family);
std::optional<KernelFamily> kernel_family_from_text(std::string_view text);

// The family whose kernels run a quantisation's main type (Int8 and Int4 as Q8_0 and Q4_0,
// IQ3_M as IQ3_S, a "+imatrix" kind as its plain kind).
KernelFamily kernel_family(core::QuantizationStrategy quantization);
// The family whose kernels run a tensor type: the floating types F16's, Q4_0 and Q4_1 Q4_0's,
// Q5_0 and Q5_1 Q5_0's, Q8_0 its own, IQ4_XS and IQ4_NL their own, IQ3_S, IQ3_XXS, IQ2 and IQ1
// types IQ3_S's, the other 256-weight types (K and ternary) the K-quants'.
KernelFamily kernel_family(core::GgmlType type);
// What a probe runs to time a family: `mix`'s tensors (Q4_K_M's for the K-quants), every matrix
// at `matrices` where given (Q5_0 and the i-quants, which no quantisation writes whole).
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
