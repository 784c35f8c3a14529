// GGUF reader: the header, key/value metadata and tensor infos of a GGUF file, never its
// tensor data.
//
// Reads the magic, version (1 to 3, 64-bit counts and lengths for all three), the counts and
// then every metadata entry, extracting a handful of figures and passing over every other value
// without decoding it. The parameter count is "general.parameter_count" when the file stores
// it, else the sum of the tensors' element counts from the tensor-info section, else
// 12 × block count × embedding length²; a tensor-info section that cannot be read never fails
// the call, it only leaves the estimate to decide. The current edition also keeps every tensor's
// name, type, shape and bytes (`tensors`), or none of them when the section is damaged. An integer figure below zero, beyond what any
// model has, or a KV head count above the head count is left absent with a note in `notes`
// (model-ir/figure_bounds.hpp); for the parameter count the next source then decides, and
// tensors summing beyond the bound count as a section that cannot be read. Lengths and counts are checked against what remains of the file before
// anything is allocated or skipped, and array nesting is bounded, so a corrupt or hostile file
// fails with an orderly error. Only a regular file is read: a FIFO or a device is refused
// without waiting on it. The file is always closed; no partial result is returned.
// The file is mapped read-only while it is read: a file that another process truncates at that
// moment may end the process with SIGBUS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "model-ir/model_ir.hpp"

namespace quenrith::model_ir {

// On-disk value type codes 0 to 12; the names are what error messages print.
enum class GgufValueType : std::uint32_t {
  Uint8 = 0,
  Int8 = 1,
  Uint16 = 2,
  Int16 = 3,
  Uint32 = 4,
  Int32 = 5,
  Float32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  Uint64 = 10,
  Int64 = 11,
  Float64 = 12,
};

std::optional<GgufValueType> gguf_value_type_from_u32(std::uint32_t code);
std::string_view gguf_value_type_name(GgufValueType type);
// Byte size of a scalar type; nullopt for String and Array.
std::optional<std::uint64_t> gguf_fixed_size(GgufValueType type);

core::Result<ModelIR> parse_gguf(const std::filesystem::path& path, const core::Edition& edition);

}  // namespace quenrith::model_ir
