// libFuzzer harness: each input is the bytes of an ONNX model handed to the decoder, under both
// editions. Any crash, sanitizer report or leak is a finding; a refusal is the expected answer
// to most inputs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/edition.hpp"
#include "model-ir/onnx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto* edition : {&quenrith::core::kCurrentEdition, &quenrith::core::kEarlierEdition}) {
    (void)quenrith::model_ir::decode_onnx(bytes, *edition);
  }
  return 0;
}
