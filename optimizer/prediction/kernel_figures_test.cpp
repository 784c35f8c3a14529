/*
 * Checks the path from a processor's flag string to an instruction set, from that set to its table
 * of cycle figures, and from quantisations and tensor types to the kernel family that picks a
 * figure out of the table. The cases are plain tables walked in loops, with the flags, set name or
 * quantisation printed on failure. Table figures are compared by presence, sign and order rather
 * than by value, so they can be measured anew without touching the tests as long as those
 * relations hold.
 */
#include "optimizer/prediction/kernel_figures.hpp"

#include <gtest/gtest.h>

#include "optimizer/prediction/decoding_model.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// Most flag strings name several sets at once, so these cases fix the precedence: "avx2 avx512f
// avx512vnni" must give AVX-512 VNNI and not stop at AVX2. Both spellings of the VNNI flag and
// both of the NEON one are covered, and an empty string falls to generic.
TEST(InstructionSetOf, TheWidestSetTheKernelsUse) {
  struct Case {
    const char* flags;
    InstructionSet set;
  };
  const Case cases[] = {
      {"fpu sse2 avx avx2 fma avx512f avx512bw avx512_vnni", InstructionSet::Avx512Vnni},
      {"fpu avx2 avx512f avx512vnni", InstructionSet::Avx512Vnni},
      {"fpu avx2 avx512f avx512bw avx512vl", InstructionSet::Avx512},
      // AVX-VNNI (256 bits) without AVX-512 is not AVX-512 VNNI.
      {"fpu sse2 avx avx2 fma avx_vnni", InstructionSet::Avx2},
      {"fpu sse2 avx avx2 fma f16c", InstructionSet::Avx2},
      {"fp asimd evtstrm aes crc32 asimddp", InstructionSet::Neon},
      {"half thumb fastmult vfp edsp neon vfpv3", InstructionSet::Neon},
      {"fpu sse2 avx", InstructionSet::Generic},
      // A flag is a whole word: "avx2x" names nothing.
      {"fpu avx2x avx512fx", InstructionSet::Generic},
      {"", InstructionSet::Generic},
  };
  for (const Case& c : cases) EXPECT_EQ(instruction_set_of(c.flags), c.set) << c.flags;
}

// Presence is part of the contract: NEON has prompt figures but none for decoding, and the generic
// set has neither, yet both must still name a source. A set gaining or losing a kind of figure
// needs its row here changed.
TEST(InstructionSetFigures, EverySetNamesItsSourceAndModelsWhatItKnows) {
  struct Case {
    InstructionSet set;
    bool decode;
    bool prompt;
    const char* in_source;
  };
  const Case cases[] = {
      {InstructionSet::Avx512Vnni, true, true, "AVX-512"},
      {InstructionSet::Avx512, true, true, "without VNNI"},
      {InstructionSet::Avx2, true, true, "AVX2"},
      {InstructionSet::Neon, false, true, "NEON"},
      {InstructionSet::Generic, false, false, "no vector set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.set)));
    const KernelFigures figures = instruction_set_figures(c.set);
    // Presence must be the same for all families of a set, so a family added to the table without
    // its figures fails here.
    for (KernelFamily family : kKernelFamilies) {
      const KernelFigure& f = figures.of(family);
      EXPECT_EQ(f.decode_cycles_per_weight.has_value(), c.decode);
      EXPECT_EQ(f.prompt_cycles_per_weight.has_value(), c.prompt);
      // An absent figure becomes 1.0 and passes; whether it may be absent was settled by the two
      // checks above. Only a zero or negative figure fails.
      EXPECT_GT(f.decode_cycles_per_weight.value_or(1.0), 0.0);
      EXPECT_GT(f.prompt_cycles_per_weight.value_or(1.0), 0.0);
      EXPECT_NE(f.source.find(c.in_source), std::string::npos) << f.source;
      EXPECT_NE(f.source.find("instruction-set table"), std::string::npos) << f.source;
    }
  }
}

// The figures a prediction falls back on without any of its own are the AVX-512 table's.
TEST(InstructionSetFigures, TheFallbackOfPredictionsIsTheAvx512Table) {
  const KernelFigures table = instruction_set_figures(InstructionSet::Avx512Vnni);
  for (QuantizationStrategy q : {QuantizationStrategy::F16, QuantizationStrategy::Q8_0, QuantizationStrategy::Q4_K_M,
                                 QuantizationStrategy::Q4_0, QuantizationStrategy::Q6_K, QuantizationStrategy::Int8}) {
    // Compares whole results, so a missing figure on one side fails too. Q4_K_M and Q6_K both read
    // the K-quants' entry, and Int8 reads Q8_0's.
    EXPECT_EQ(cpu_cycles_per_weight(core::RuntimeKind::LlamaCpp, q), table.of(q).decode_cycles_per_weight);
  }
}

TEST(KernelFamily, EveryQuantisationHasOneAndEveryFamilyItsProbedQuantisation) {
  struct Case {
    QuantizationStrategy quantization;
    KernelFamily family;
  };
  const Case cases[] = {
      {QuantizationStrategy::F16, KernelFamily::F16},      {QuantizationStrategy::Q8_0, KernelFamily::Q8_0},
      {QuantizationStrategy::Int8, KernelFamily::Q8_0},    {QuantizationStrategy::Q4_0, KernelFamily::Q4_0},
      {QuantizationStrategy::Int4, KernelFamily::Q4_0},    {QuantizationStrategy::Q4_K_M, KernelFamily::KQuant},
      {QuantizationStrategy::Q6_K, KernelFamily::KQuant},  {QuantizationStrategy::Q5_K_M, KernelFamily::KQuant},
      {QuantizationStrategy::Q3_K_M, KernelFamily::KQuant},
      {QuantizationStrategy::Q4_K_S, KernelFamily::KQuant},
      {QuantizationStrategy::IQ4_XS, KernelFamily::IQ4_XS},
      {QuantizationStrategy::IQ4_NL, KernelFamily::IQ4_NL},
      {QuantizationStrategy::IQ3_M, KernelFamily::IQ3_S},
      // A matrix changes values, not kernels.
      {QuantizationStrategy::Q4_K_M_imatrix, KernelFamily::KQuant},
      {QuantizationStrategy::Q4_K_S_imatrix, KernelFamily::KQuant},
      {QuantizationStrategy::Q3_K_M_imatrix, KernelFamily::KQuant},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel_family(c.quantization), c.family) << core::to_text(c.quantization);
  // Closes the loop for each family: what the probe would run must map back to the family it is
  // meant to time, or the timing would be filed under another one. Where `matrices` is given it
  // decides, as the matrices are then of that type whatever the mix is.
  for (KernelFamily family : kKernelFamilies) {
    const ProbedKind kind = probed_kind(family);
    EXPECT_EQ(kind.matrices ? kernel_family(*kind.matrices) : kernel_family(kind.mix), family);
    EXPECT_EQ(kernel_family_from_text(to_text(family)), family);
  }
  // Q5_1 is a tensor type that runs Q5_0's kernels, but it is no family's name, so the text lookup
  // must refuse it.
  EXPECT_EQ(kernel_family_from_text("Q5_1"), std::nullopt);
  // Tensor types: the fifth-bit block types apart from Q4_0's, the K types together.
  EXPECT_EQ(kernel_family(core::GgmlType::Q4_1), KernelFamily::Q4_0);
  EXPECT_EQ(kernel_family(core::GgmlType::Q5_1), KernelFamily::Q5_0);
  EXPECT_EQ(kernel_family(core::GgmlType::Q6_K), KernelFamily::KQuant);
  EXPECT_EQ(kernel_family(core::GgmlType::BF16), KernelFamily::F16);
  // The i-quants: the two table types apart, the grid types with IQ3_S.
  EXPECT_EQ(kernel_family(core::GgmlType::IQ4_XS), KernelFamily::IQ4_XS);
  EXPECT_EQ(kernel_family(core::GgmlType::IQ4_NL), KernelFamily::IQ4_NL);
  EXPECT_EQ(kernel_family(core::GgmlType::IQ3_S), KernelFamily::IQ3_S);
  EXPECT_EQ(kernel_family(core::GgmlType::IQ3_XXS), KernelFamily::IQ3_S);
  EXPECT_EQ(kernel_family(core::GgmlType::IQ2_XS), KernelFamily::IQ3_S);
  EXPECT_EQ(kernel_family(core::GgmlType::IQ1_M), KernelFamily::IQ3_S);
  // A ternary type is neither a table nor a grid type and falls in with the K-quants.
  EXPECT_EQ(kernel_family(core::GgmlType::TQ2_0), KernelFamily::KQuant);
}

// Measured where the table's figures come from: the i-quants' kernels spend more per weight than
// the K-quants' when decoding, IQ3_S the most.
TEST(InstructionSetFigures, TheIQuantsDecodeAboveTheKQuants) {
  // Both sets have decoding figures for all families, which the dereferences below rely on; NEON
  // and generic have none and cannot be added to this list.
  for (InstructionSet set : {InstructionSet::Avx512Vnni, InstructionSet::Avx2}) {
    SCOPED_TRACE(std::string(to_text(set)));
    const KernelFigures table = instruction_set_figures(set);
    const double k = *table.of(KernelFamily::KQuant).decode_cycles_per_weight;
    const double xs = *table.of(KernelFamily::IQ4_XS).decode_cycles_per_weight;
    const double grid = *table.of(KernelFamily::IQ3_S).decode_cycles_per_weight;
    EXPECT_GT(xs, k);
    EXPECT_GT(grid, xs);
    // IQ4_NL is only required to be positive: no order against the other families is claimed for
    // it.
    EXPECT_GT(*table.of(KernelFamily::IQ4_NL).decode_cycles_per_weight, 0.0);
    // Q5_0 takes Q4_0's figure, saying so.
    EXPECT_EQ(table.of(KernelFamily::Q5_0).decode_cycles_per_weight,
              table.of(KernelFamily::Q4_0).decode_cycles_per_weight);
    EXPECT_NE(table.of(KernelFamily::Q5_0).source.find("Q5_0 at Q4_0's figure"), std::string::npos);
    // The note about the borrowed figure must stay with Q5_0 and not leak into another family's
    // source.
    EXPECT_EQ(table.of(KernelFamily::IQ3_S).source.find("Q5_0"), std::string::npos);
  }
}

}  // namespace
}  // namespace quenrith::optimizer
