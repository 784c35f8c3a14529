// What a quantisation kind is made of: the llama-quantize kind it runs as, and whether it needs
// an importance matrix (one pass of the model over a text that records which weights matter).
//
// A kind "+imatrix" is its plain twin made with a matrix: the same file type and tensor mix,
// other bits chosen within each block. The i-quants (IQ4_XS, IQ4_NL, IQ3_M) are only made with
// one. Pure functions, safe from any thread.
#pragma once

#include <optional>

#include "core/enums.hpp"

namespace quenrith::core {

// The kind llama-quantize writes for `q`: the plain twin of a "+imatrix" kind, else `q` itself.
constexpr QuantizationStrategy plain_kind(QuantizationStrategy q) {
  switch (q) {
    case QuantizationStrategy::Q4_K_M_imatrix: return QuantizationStrategy::Q4_K_M;
    case QuantizationStrategy::Q4_K_S_imatrix: return QuantizationStrategy::Q4_K_S;
    case QuantizationStrategy::Q3_K_M_imatrix: return QuantizationStrategy::Q3_K_M;
    default: return q;
  }
}

// Is `q` made with an importance matrix?
constexpr bool needs_importance_matrix(QuantizationStrategy q) {
  switch (q) {
    case QuantizationStrategy::IQ4_XS:
    case QuantizationStrategy::IQ4_NL:
    case QuantizationStrategy::IQ3_M:
    case QuantizationStrategy::Q4_K_M_imatrix:
    case QuantizationStrategy::Q4_K_S_imatrix:
    case QuantizationStrategy::Q3_K_M_imatrix: return true;
    default: return false;
  }
}

// The "+imatrix" twin of a plain kind; absent for a kind that has none.
constexpr std::optional<QuantizationStrategy> matrix_twin(QuantizationStrategy q) {
  switch (q) {
    case QuantizationStrategy::Q4_K_M: return QuantizationStrategy::Q4_K_M_imatrix;
    case QuantizationStrategy::Q4_K_S: return QuantizationStrategy::Q4_K_S_imatrix;
    case QuantizationStrategy::Q3_K_M: return QuantizationStrategy::Q3_K_M_imatrix;
    default: return std::nullopt;
  }
}

}  // namespace quenrith::core
