// The enumerations shared by every subsystem, each with one fixed, case-sensitive text form.
//
// The text form is used alike in messages, JSON and Python getters; `enum_from_text` reads it
// back. Ordinals rise in declaration order (the estimators index tables by SimdLevel's ordinal).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quenrith::core {

enum class SimdLevel { None, AVX, AVX2, AVX512 };
enum class GpuVendor { Nvidia, Amd, Apple, Unknown };
enum class ModelFormat { ONNX, GGUF };
// Kinds past the first six came later: ordinals are never stored, text forms are. The last three
// are kinds made with an importance matrix ("+imatrix"); the i-quants always are
// (core/quantization_kinds.hpp).
enum class QuantizationStrategy {
  F16, Q8_0, Q4_K_M, Q4_0, Int8, Int4, Q6_K, Q5_K_M, Q3_K_M, Q4_K_S, IQ4_XS, IQ4_NL, IQ3_M,
  Q4_K_M_imatrix, Q4_K_S_imatrix, Q3_K_M_imatrix
};
enum class RuntimeKind { LlamaCpp, OnnxRuntime, TensorRT, Ollama, Vllm };

// One table per enumeration: the text forms in ordinal order.
template <class E>
struct EnumTexts;

template <>
struct EnumTexts<SimdLevel> {
  static constexpr std::array<std::string_view, 4> texts{"None", "AVX", "AVX2", "AVX512"};
};
template <>
struct EnumTexts<GpuVendor> {
  static constexpr std::array<std::string_view, 4> texts{"Nvidia", "Amd", "Apple", "Unknown"};
};
template <>
struct EnumTexts<ModelFormat> {
  static constexpr std::array<std::string_view, 2> texts{"ONNX", "GGUF"};
};
template <>
struct EnumTexts<QuantizationStrategy> {
  static constexpr std::array<std::string_view, 16> texts{
      "F16",    "Q8_0",   "Q4_K_M", "Q4_0",           "Int8",           "Int4",          "Q6_K",  "Q5_K_M",
      "Q3_K_M", "Q4_K_S", "IQ4_XS", "IQ4_NL",         "IQ3_M",          "Q4_K_M+imatrix", "Q4_K_S+imatrix",
      "Q3_K_M+imatrix"};
};
template <>
struct EnumTexts<RuntimeKind> {
  static constexpr std::array<std::string_view, 5> texts{"LlamaCpp", "OnnxRuntime", "TensorRT", "Ollama",
                                                         "Vllm"};
};

template <class E>
constexpr std::string_view to_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The Python surface spells formats in lower case.
constexpr std::string_view format_word(ModelFormat format) {
  return format == ModelFormat::GGUF ? "gguf" : "onnx";
}

}  // namespace quenrith::core
