// ONNX reader: parameter and node counts of an ONNX ModelProto.
//
// The whole message is checked against the ONNX schema's wire format, but tensor bytes are
// never copied: the file is mapped read-only and only initializer dims and the node count are
// taken from it. Nothing is allocated while decoding a valid model, so the cost is the number
// of fields walked, not the size of the tensors. Only a regular file is read: a FIFO or a
// device is refused without waiting on it. No partial result is returned on failure.
// Each call maps its own file; calls share nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "model-ir/model_ir.hpp"

namespace quenrith::model_ir {

// Protobuf's default bound on message nesting below the top-level message.
inline constexpr int kOnnxMaxNestingDepth = 100;

core::Result<ModelIR> parse_onnx(const std::filesystem::path& path, const core::Edition& edition);

// The decoding step of `parse_onnx` on bytes already in memory: `bytes` is a complete
// ModelProto. A failure carries "decode ONNX protobuf" with the wire-level cause beneath it.
core::Result<ModelIR> decode_onnx(std::span<const std::uint8_t> bytes, const core::Edition& edition);

}  // namespace quenrith::model_ir
