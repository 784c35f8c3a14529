#include "model-ir/gguf_reader.hpp"

namespace quenrith::model_ir {

core::Result<ModelIR> parse_gguf(const std::filesystem::path&, const core::Edition&) {
  return core::fail("GGUF reader is being written");
}

}  // namespace quenrith::model_ir
