// The names of GGUF's "general.file_type" values: how a file's weights are mostly stored, as
// llama.cpp's tools number them. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenrith::model_ir {

// "F32", "F16", "Q4_K_M", ...; absent for a number no tool writes.
std::optional<std::string_view> gguf_file_type_name(std::uint32_t file_type);

// Whether the weights are stored at full or half precision (F32, F16, BF16), not quantised.
bool gguf_file_type_is_float(std::uint32_t file_type);

}  // namespace quenrith::model_ir
