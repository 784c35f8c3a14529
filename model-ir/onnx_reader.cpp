#include "model-ir/onnx_reader.hpp"

namespace quenrith::model_ir {

core::Result<ModelIR> parse_onnx(const std::filesystem::path&, const core::Edition&) {
  return core::fail("ONNX reader is being written");
}

}  // namespace quenrith::model_ir
