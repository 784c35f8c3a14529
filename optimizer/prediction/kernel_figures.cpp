#include "optimizer/prediction/kernel_figures.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "core/quantization_kinds.hpp"
#include "core/text.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

constexpr std::array<std::string_view, kKernelFamilyCount> kFamilyTexts{"F16",  "Q8_0",   "Q4_0",   "K-quants",
                                                                         "Q5_0", "IQ4_XS", "IQ4_NL", "IQ3_S"};

// Cycles per weight, decoding, in family order; the tables hold no Q5_0 figure of its own (its
// slot is ignored: Q5_0 takes Q4_0's).
using Cycles = std::array<double, kKernelFamilyCount>;
constexpr double kQ4_0sFigure = 0.0;

// AVX-512: llama-bench (llama.cpp from llama-cpp-python 0.3.36, built for the host) decoding
// 128 tokens of a 487-million-parameter llama model on both cores of a two-core AVX-512 Xeon
// virtual machine at 3.5 GHz, three rounds, each against a fresh measurement of the read
// bandwidth (16 to 21 GB/s) and of the clock: what the measured time per token left after the
// reading, times the threads and the clock, over the weights; the median of the rounds. Q4_0 30
// to 31 tokens/s, Q4_K_M 31 to 35, Q8_0 20 to 21, F16 13 to 14.
// The i-quants: llama-bench at two threads on an AVX-512 machine with this llama.cpp, against
// Q4_K_M of the same model: IQ4_XS generating at 0.75 of its rate, IQ4_NL at about the same, IQ3_M
// at a third. Through the same arithmetic at that Xeon's clock, bandwidth and model (Q4_K_M at 33
// tokens/s): 0.37 cycles per weight for IQ4_XS, 0.22 for IQ4_NL, and 1.36 for IQ3_S, the four
// fifths of IQ3_M's weights that are not Q4_K.
constexpr Cycles kAvx512Decode{0.25, 0.24, 0.23, 0.20, kQ4_0sFigure, 0.37, 0.22, 1.36};
constexpr std::string_view kAvx512Source =
    "instruction-set table, AVX-512: llama-bench on a two-core AVX-512 Xeon virtual machine at 3.5 GHz";
constexpr std::string_view kAvx512NoVnniSource =
    "instruction-set table, AVX-512 without VNNI: the figures of a two-core AVX-512 Xeon virtual machine "
    "(the integer families' dot products take more instructions without VNNI, so these may be low)";

// AVX2: llama-bench at two threads on a two-core AMD EPYC virtual machine (AVX2, no AVX-512) at
// 1.63 GHz decoding a generated 290-million-parameter llama model, Q8_0 at 59.9 tokens/s and Q4_0
// at 68.4. The cores model with the AVX-512 figures predicted Q8_0 at 0.45 of that, which puts
// its read bandwidth at 19.6 GB/s; at that bandwidth the time left beside the reading is 0.011
// cycles per weight for Q8_0 and 0.071 for Q4_0. F16 and the K-quants were not run there: Q4_0's
// figure scaled by their AVX-512 ratios to Q4_0 (0.25 and 0.20 against 0.23), and so were the
// i-quants' (0.37, 0.22 and 1.36).
constexpr Cycles kAvx2Decode{0.077, 0.011, 0.071, 0.061, kQ4_0sFigure, 0.114, 0.068, 0.42};
constexpr std::string_view kAvx2Source =
    "instruction-set table, AVX2: llama-bench on a two-core AMD EPYC virtual machine at 1.63 GHz "
    "(F16, K-quants and i-quants scaled from Q4_0)";

// Prompt processing multiplies each weight by a batch of tokens, so it runs at the vector units'
// arithmetic rate. No measured figure per instruction set is at hand: the multiply-add peak at
// half its rate, a weight and token being two operations. AVX2: two 8-wide fused multiply-adds
// per cycle, 32 operations, so 2 / 16 cycles; AVX-512: 64 operations, 2 / 32; NEON: two 4-wide,
// 16 operations, 2 / 8.
constexpr double kAvx2PromptCycles = 0.125;
constexpr double kAvx512PromptCycles = 0.0625;
constexpr double kNeonPromptCycles = 0.25;
constexpr std::string_view kPromptSourceSuffix = "; prompt: half the multiply-add peak";

// NEON: on a Raspberry Pi 5, llama-bench's decoding moved the weights at 84 to 91 % of the
// read bandwidth (decoding_model.hpp, kDefaultCpuEfficiency): no cycles per weight, the
// bandwidth over that efficiency.
constexpr std::string_view kNeonSource =
    "instruction-set table, NEON: the bandwidth over an efficiency (published Raspberry Pi 5 runs)";
constexpr std::string_view kGenericSource =
    "instruction-set table, no vector set known: the bandwidth over an efficiency";

KernelFigures table(const Cycles* decode, std::optional<double> prompt, std::string_view source) {
  KernelFigures figures;
  for (KernelFamily family : kKernelFamilies) {
    KernelFigure& f = figures.of(family);
    const KernelFamily figure_of = family == KernelFamily::Q5_0 ? KernelFamily::Q4_0 : family;
    if (decode) f.decode_cycles_per_weight = (*decode)[static_cast<std::size_t>(figure_of)];
    f.prompt_cycles_per_weight = prompt;
    f.source = std::string(source) + (prompt ? std::string(kPromptSourceSuffix) : std::string()) +
               (family == figure_of || !decode ? "" : "; Q5_0 at Q4_0's figure");
  }
  return figures;
}

}  // namespace

std::string_view to_text(KernelFamily family) { return kFamilyTexts[static_cast<std::size_t>(family)]; }

std::optional<KernelFamily> kernel_family_from_text(std::string_view text) {
  for (KernelFamily family : kKernelFamilies) {
    if (to_text(family) == text) return family;
  }
  return std::nullopt;
}

KernelFamily kernel_family(QuantizationStrategy quantization) {
  switch (quantization) {
    case QuantizationStrategy::F16: return KernelFamily::F16;
    case QuantizationStrategy::Q8_0:
    case QuantizationStrategy::Int8: return KernelFamily::Q8_0;
    case QuantizationStrategy::Q4_0:
    case QuantizationStrategy::Int4: return KernelFamily::Q4_0;
    case QuantizationStrategy::Q4_K_M:
    case QuantizationStrategy::Q6_K:
    case QuantizationStrategy::Q5_K_M:
    case QuantizationStrategy::Q3_K_M:
    case QuantizationStrategy::Q4_K_S: return KernelFamily::KQuant;
    case QuantizationStrategy::IQ4_XS: return KernelFamily::IQ4_XS;
    case QuantizationStrategy::IQ4_NL: return KernelFamily::IQ4_NL;
    case QuantizationStrategy::IQ3_M: return KernelFamily::IQ3_S;
    case QuantizationStrategy::Q4_K_M_imatrix:
    case QuantizationStrategy::Q4_K_S_imatrix:
    case QuantizationStrategy::Q3_K_M_imatrix: return kernel_family(core::plain_kind(quantization));
  }
  return KernelFamily::F16;
}

KernelFamily kernel_family(core::GgmlType type) {
  using core::GgmlType;
  switch (type) {
    case GgmlType::F32:
    case GgmlType::F16:
    case GgmlType::BF16:
    case GgmlType::F64: return KernelFamily::F16;
    case GgmlType::Q8_0:
    case GgmlType::Q8_1: return KernelFamily::Q8_0;
    case GgmlType::Q4_0:
    case GgmlType::Q4_1: return KernelFamily::Q4_0;
    case GgmlType::Q5_0:
    case GgmlType::Q5_1: return KernelFamily::Q5_0;
    case GgmlType::IQ4_XS: return KernelFamily::IQ4_XS;
    case GgmlType::IQ4_NL: return KernelFamily::IQ4_NL;
    case GgmlType::IQ3_S:
    case GgmlType::IQ3_XXS:
    case GgmlType::IQ2_XXS:
    case GgmlType::IQ2_XS:
    case GgmlType::IQ2_S:
    case GgmlType::IQ1_S:
    case GgmlType::IQ1_M: return KernelFamily::IQ3_S;
    default: return KernelFamily::KQuant;
  }
}

ProbedKind probed_kind(KernelFamily family) {
  switch (family) {
    case KernelFamily::F16: return {QuantizationStrategy::F16, std::nullopt};
    case KernelFamily::Q8_0: return {QuantizationStrategy::Q8_0, std::nullopt};
    case KernelFamily::Q4_0: return {QuantizationStrategy::Q4_0, std::nullopt};
    case KernelFamily::KQuant: return {QuantizationStrategy::Q4_K_M, std::nullopt};
    case KernelFamily::Q5_0: return {QuantizationStrategy::Q4_0, core::GgmlType::Q5_0};
    case KernelFamily::IQ4_XS: return {QuantizationStrategy::IQ4_XS, core::GgmlType::IQ4_XS};
    case KernelFamily::IQ4_NL: return {QuantizationStrategy::IQ4_NL, core::GgmlType::IQ4_NL};
    case KernelFamily::IQ3_S: return {QuantizationStrategy::IQ3_M, core::GgmlType::IQ3_S};
  }
  return {};
}

std::string_view to_text(InstructionSet set) {
  switch (set) {
    case InstructionSet::Generic: return "generic";
    case InstructionSet::Avx2: return "AVX2";
    case InstructionSet::Avx512: return "AVX-512";
    case InstructionSet::Avx512Vnni: return "AVX-512 VNNI";
    case InstructionSet::Neon: return "NEON";
  }
  return "generic";
}

InstructionSet instruction_set_of(std::string_view cpu_flags) {
  std::set<std::string_view> flags;
  for (std::string_view word : core::split_white_space(cpu_flags)) flags.insert(word);
  const auto has = [&](std::string_view flag) { return flags.contains(flag); };
  if (has("avx512f")) return has("avx512_vnni") || has("avx512vnni") ? InstructionSet::Avx512Vnni : InstructionSet::Avx512;
  if (has("avx2")) return InstructionSet::Avx2;
  if (has("asimd") || has("neon")) return InstructionSet::Neon;
  return InstructionSet::Generic;
}

KernelFigures instruction_set_figures(InstructionSet set) {
  switch (set) {
    case InstructionSet::Avx512Vnni: return table(&kAvx512Decode, kAvx512PromptCycles, kAvx512Source);
    case InstructionSet::Avx512: return table(&kAvx512Decode, kAvx512PromptCycles, kAvx512NoVnniSource);
    case InstructionSet::Avx2: return table(&kAvx2Decode, kAvx2PromptCycles, kAvx2Source);
    case InstructionSet::Neon: return table(nullptr, kNeonPromptCycles, kNeonSource);
    case InstructionSet::Generic: break;
  }
  return table(nullptr, std::nullopt, kGenericSource);
}

}  // namespace quenrith::optimizer
