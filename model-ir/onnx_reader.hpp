// ONNX reader: parameter and node counts of an ONNX ModelProto.
//
// The whole message is checked against the ONNX schema's wire format, but tensor bytes are
// never copied: the file is mapped read-only and only initializer dims and the node count are
// taken from it.
#pragma once

#include <filesystem>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "model-ir/model_ir.hpp"

namespace quenrith::model_ir {

core::Result<ModelIR> parse_onnx(const std::filesystem::path& path, const core::Edition& edition);

}  // namespace quenrith::model_ir
