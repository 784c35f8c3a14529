#include "model-ir/gguf_reader.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/ggml_type.hpp"
#include "core/weights.hpp"
#include "model-ir/figure_bounds.hpp"
#include "model-ir/gguf_stream.hpp"

// The format's bounds and their messages are gguf_stream's (model-ir/gguf_stream.hpp).

namespace quenrith::model_ir {
namespace {

using core::Error;
using core::fail;
using core::Result;
using namespace gguf;

// An integer under its key, with its sign: what the bounds check needs to say what is wrong with it.
Result<StoredInteger> read_stored_integer(GgufFileReader& reader, GgufValueType type, std::string_view key) {
  auto value = read_value_as_u64(reader, type);
  if (!value) return fail(value.error());
  return StoredInteger{std::string(key), *value, is_signed(type) && static_cast<std::int64_t>(*value) < 0};
}


// The tensor-info section follows the last metadata entry: per tensor its name (a GGUF
// string), a u32 dimension count, that many dimensions (i64 on disk), a u32 type and a u64
// data offset. Summing the tensors' element counts gives the model's exact parameter count, and
// the types and shapes the exact bytes of every tensor; the section takes a few dozen bytes per
// tensor and lies before the tensor data, which stays untouched. A section that cannot be read
// in full (cut short, a name or tensor count beyond the file, more dimensions than any tensor
// has, a negative dimension) yields nothing, so the caller falls back to the estimate; so does a
// file without tensors, such as a vocabulary file. The tensors themselves are kept only when
// each has a type of known size, a row of whole blocks and a name of at most kMaxTensorName
// bytes, there are at most kMaxKeptTensors of them, and their data fits in what follows the
// section: otherwise the section is damaged, or was written by a tool the table does not know.
constexpr std::uint32_t kMaxTensorDimensions = 4;
// Name length, dimension count, type and offset, with an empty name and no dimensions.
constexpr std::uint64_t kSmallestTensorInfo = 8 + 4 + 4 + 8;
// Far beyond real files (names of under 64 bytes; a few thousand tensors even in models of
// hundreds of experts), small enough that a hostile section costs at most a few megabytes.
constexpr std::uint64_t kMaxTensorName = 256;
constexpr std::uint64_t kMaxKeptTensors = 1 << 16;

struct TensorSection {
  std::uint64_t elements = 0;
  std::vector<core::TensorInfo> tensors;  // empty unless every tensor could be kept
};

std::optional<TensorSection> read_tensor_infos(GgufFileReader& reader, std::uint64_t tensor_count, bool keep) {
  if (tensor_count == 0 || tensor_count > reader.remaining() / kSmallestTensorInfo) return std::nullopt;
  keep = keep && tensor_count <= kMaxKeptTensors;
  TensorSection section;
  std::uint64_t data_bytes = 0;
  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    const auto name_length = read_u64_le(reader);
    if (!name_length || *name_length > reader.remaining()) return std::nullopt;
    core::TensorInfo tensor;
    keep = keep && *name_length <= kMaxTensorName;
    if (keep) {
      tensor.name.resize(static_cast<std::size_t>(*name_length));
      if (!reader.read_exact(tensor.name.data(), tensor.name.size())) return std::nullopt;
    } else {
      reader.skip(*name_length);
    }
    const auto dimension_count = read_u32_le(reader);
    if (!dimension_count || *dimension_count > kMaxTensorDimensions) return std::nullopt;
    std::uint64_t elements = 1;
    for (std::uint32_t d = 0; d < *dimension_count; ++d) {
      const auto dimension = read_i64_le(reader);
      if (!dimension || *dimension < 0) return std::nullopt;
      elements = core::saturating_mul(elements, static_cast<std::uint64_t>(*dimension));
      if (keep) tensor.shape.push_back(static_cast<std::uint64_t>(*dimension));
    }
    const auto type_code = read_u32_le(reader);
    // The data offset is not needed: the sizes alone say what the file holds.
    if (!type_code || reader.remaining() < 8) return std::nullopt;
    reader.skip(8);
    section.elements = core::saturating_add(section.elements, elements);
    if (!keep) continue;
    const auto type = core::ggml_type_from_u32(*type_code);
    const auto bytes = type ? core::ggml_tensor_bytes(*type, tensor.shape) : std::nullopt;
    if (!bytes) {
      keep = false;
      continue;
    }
    tensor.type = *type;
    tensor.bytes = *bytes;
    data_bytes = core::saturating_add(data_bytes, *bytes);
    section.tensors.push_back(std::move(tensor));
  }
  if (!keep || data_bytes > reader.remaining()) section.tensors.clear();
  return section;
}

// The figures as the metadata entries give them, before they are checked.
struct RawFigures {
  std::optional<StoredInteger> parameter_count;
  std::optional<std::string> architecture;
  std::optional<StoredInteger> head_count;
  std::optional<StoredInteger> head_count_kv;
  std::optional<StoredInteger> feed_forward_length;
  std::optional<StoredInteger> block_count;
  std::optional<StoredInteger> context_length;
  std::optional<StoredInteger> embedding_length;
  std::optional<StoredInteger> key_length;
  std::optional<StoredInteger> value_length;
  std::optional<StoredInteger> sliding_window;
  std::optional<StoredInteger> sliding_window_pattern;
  std::optional<std::uint64_t> vocabulary_size;
  std::optional<std::uint64_t> file_type;
};

// The figures within their bounds (figure_bounds.hpp), with the notes on those that are not, and
// the tensor infos' element count, which is read only without a stored parameter count.
struct Figures {
  std::optional<std::uint64_t> parameter_count;
  std::optional<std::uint64_t> head_count;
  std::optional<std::uint64_t> head_count_kv;
  std::optional<std::uint64_t> feed_forward_length;
  std::optional<std::uint64_t> block_count;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> embedding_length;
  std::optional<std::uint64_t> key_length;
  std::optional<std::uint64_t> value_length;
  std::optional<std::uint64_t> sliding_window;
  std::optional<std::uint64_t> sliding_window_pattern;
  std::optional<std::uint64_t> tensor_elements;
  std::vector<core::TensorInfo> tensors;
  std::vector<std::string> notes;
};

// Passes over the value of the key `name`.
Result<void> skip_value_of(GgufFileReader& reader, std::string_view name, GgufValueType type) {
  if (auto skipped = skip_gguf_value(reader, type); !skipped) {
    return fail(skipped.error().context(fmt::format("skip key '{}'", name)));
  }
  return {};
}

// An integer-valued key. An integer that cannot be read leaves the figure absent and is no
// failure; the read stops at the end of the file, so a later entry fails there anyway. A value
// of another type is passed over and leaves the figure absent too, but a value that cannot be
// passed over fails the entry, rather than leaving the next entry to be read from the middle
// of this one.
Result<void> read_integer_key(GgufFileReader& reader, std::string_view name, GgufValueType type,
                              std::optional<StoredInteger>& figure) {
  figure.reset();
  if (!is_integer(type)) return skip_value_of(reader, name, type);
  if (auto value = read_stored_integer(reader, type, name)) figure = std::move(*value);
  return {};
}

Result<void> read_parameter_count(GgufFileReader& reader, GgufValueType type, RawFigures& raw) {
  auto value = read_stored_integer(reader, type, "general.parameter_count");
  if (!value) {
    return fail(
        value.error().context(fmt::format("read general.parameter_count (type={})", gguf_value_type_name(type))));
  }
  raw.parameter_count = std::move(*value);
  return {};
}

// A string; a value of another type is passed over and keeps any earlier architecture.
Result<void> read_architecture(GgufFileReader& reader, GgufValueType type, RawFigures& raw) {
  if (type != GgufValueType::String) {
    if (auto skipped = skip_gguf_value(reader, type); !skipped) {
      return fail(skipped.error().context("skip general.architecture (unexpected type)"));
    }
    return {};
  }
  auto value = read_gguf_string(reader);
  if (!value) return fail(value.error().context("read general.architecture value"));
  raw.architecture = std::move(*value);
  return {};
}

// The figure an integer-valued key fills, or nullptr for a key whose value is passed over. The
// detailed figures take the last entry of their name; the suffix figures the first, later ones
// being passed over.
std::optional<StoredInteger>* integer_figure(std::string_view name, const core::Edition& edition, RawFigures& raw) {
  if (edition.detailed_model_ir) {
    if (name.ends_with(".attention.head_count")) return &raw.head_count;
    if (name.ends_with(".attention.head_count_kv")) return &raw.head_count_kv;
    if (name.ends_with(".feed_forward_length")) return &raw.feed_forward_length;
    if (name.ends_with(".attention.key_length")) return &raw.key_length;
    if (name.ends_with(".attention.value_length")) return &raw.value_length;
    if (name.ends_with(".attention.sliding_window")) return &raw.sliding_window;
    // A per-layer array of this key is passed over: the architecture's period then decides.
    if (name.ends_with(".attention.sliding_window_pattern")) return &raw.sliding_window_pattern;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view suffix = name.substr(dot + 1);
  std::optional<StoredInteger>* first_wins = nullptr;
  if (suffix == "block_count") first_wins = &raw.block_count;
  if (suffix == "context_length") first_wins = &raw.context_length;
  if (suffix == "embedding_length") first_wins = &raw.embedding_length;
  return first_wins != nullptr && !first_wins->has_value() ? first_wins : nullptr;
}

Result<void> read_entry(GgufFileReader& reader, const core::Edition& edition, RawFigures& raw) {
  auto head = read_entry_head(reader);
  if (!head) return fail(head.error());
  const std::string_view name = head->key;
  const GgufValueType type = head->type;
  if (name == "general.parameter_count") return read_parameter_count(reader, type, raw);
  if (name == "general.architecture") return read_architecture(reader, type, raw);
  if (name == "general.file_type" && is_integer(type)) {
    auto value = read_value_as_u64(reader, type);
    if (!value) return fail(value.error().context("read general.file_type"));
    raw.file_type = *value;
    return {};
  }
  if (std::optional<StoredInteger>* figure = integer_figure(name, edition, raw)) {
    return read_integer_key(reader, name, type, *figure);
  }
  if (name == "tokenizer.ggml.tokens" && type == GgufValueType::Array) {
    // The array's element count, peeked at; the skip below checks the array as for any key.
    const std::uint64_t start = reader.position();
    if (read_u32_le(reader)) {
      if (const auto count = read_u64_le(reader)) raw.vocabulary_size = *count;
    }
    reader.return_to(start);
  }
  return skip_value_of(reader, name, type);
}

std::optional<std::uint32_t> low_32(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

Figures check_figures(const RawFigures& raw) {
  Figures figures;
  std::vector<std::string>& notes = figures.notes;
  figures.parameter_count = bounded_figure(raw.parameter_count, kMaxParameterCount, notes);
  figures.block_count = bounded_figure(raw.block_count, kMaxBlockCount, notes);
  figures.embedding_length = bounded_figure(raw.embedding_length, kMaxEmbeddingLength, notes);
  figures.context_length = bounded_figure(raw.context_length, kMaxContextLength, notes);
  figures.head_count = bounded_figure(raw.head_count, kMaxHeadCount, notes);
  figures.head_count_kv = bounded_figure(raw.head_count_kv, kMaxHeadCount, notes);
  figures.feed_forward_length = bounded_figure(raw.feed_forward_length, kMaxFeedForwardLength, notes);
  figures.key_length = bounded_figure(raw.key_length, kMaxHeadWidth, notes);
  figures.value_length = bounded_figure(raw.value_length, kMaxHeadWidth, notes);
  figures.sliding_window = bounded_figure(raw.sliding_window, kMaxSlidingWindow, notes);
  figures.sliding_window_pattern = bounded_figure(raw.sliding_window_pattern, kMaxSlidingWindowPattern, notes);
  // Keys and values cannot have more heads than the queries they serve; which of the two counts
  // is wrong cannot be told, so the KV cache rests on neither.
  if (figures.head_count && figures.head_count_kv && *figures.head_count_kv > *figures.head_count) {
    notes.push_back(
        inconsistent_heads_note(raw.head_count_kv->key, *figures.head_count_kv, raw.head_count->key, *figures.head_count));
    figures.head_count.reset();
    figures.head_count_kv.reset();
  }
  return figures;
}

// The tensors' element count, unless it exceeds every model's parameter count: then the
// tensor-info section is damaged and the estimate decides, as for a section that cannot be read.
void take_tensor_elements(Figures& figures, std::optional<std::uint64_t> elements) {
  if (elements && *elements > kMaxParameterCount) {
    figures.notes.push_back(
        fmt::format("the tensor infos hold more than {} elements, more than any model has: ignored", kMaxParameterCount));
    return;
  }
  figures.tensor_elements = elements;
}

// `raw` gives the figures that need no bounds: the architecture, the vocabulary and the file type.
ModelIR build_model(const RawFigures& raw, const Figures& figures, const core::Edition& edition) {
  ModelIR model;
  model.format = core::ModelFormat::GGUF;
  // The stored count wins; then the tensors' own sizes; then the usual transformer estimate of
  // 12 × width² weights per block (attention and feed-forward), which the bounds keep within
  // the parameter count's.
  model.param_count = figures.parameter_count ? figures.parameter_count : figures.tensor_elements;
  if (!model.param_count && figures.block_count && figures.embedding_length) {
    const std::uint64_t width = *figures.embedding_length;
    model.param_count = 12 * *figures.block_count * width * width;
  }
  model.architecture = raw.architecture;
  model.context_length = low_32(figures.context_length);
  model.layer_count = low_32(figures.block_count);
  model.notes = figures.notes;
  if (!edition.detailed_model_ir) return model;

  model.tensors = figures.tensors;
  model.vocabulary_size = raw.vocabulary_size;
  if (raw.file_type && *raw.file_type <= 0xFFFF) model.file_type = static_cast<std::uint32_t>(*raw.file_type);

  model.hidden_size = low_32(figures.embedding_length);
  model.attention_head_count = low_32(figures.head_count);
  model.attention_head_count_kv = low_32(figures.head_count_kv);
  model.feed_forward_length = figures.feed_forward_length;
  model.attention_key_length = low_32(figures.key_length);
  model.attention_value_length = low_32(figures.value_length);
  model.sliding_window = low_32(figures.sliding_window);
  model.sliding_window_pattern = low_32(figures.sliding_window_pattern);
  if (figures.block_count && figures.embedding_length && figures.context_length && figures.head_count &&
      *figures.head_count != 0) {
    // Keys and values for every layer and position, in MiB: the description's own figure, in its
    // fixed order. What llama.cpp allocates (head widths, windows, padding) is the plan's
    // (core/kv_cache.hpp).
    model.kv_cache_size_mb =
        core::kv_cache_bytes(static_cast<double>(*figures.block_count),
                             static_cast<double>(*figures.embedding_length),
                             static_cast<double>(*figures.head_count),
                             static_cast<double>(figures.head_count_kv.value_or(*figures.head_count)),
                             static_cast<double>(*figures.context_length)) *
        0x1p-20;
  }
  derive_parameter_figures(model);
  return model;
}

}  // namespace

std::optional<GgufValueType> gguf_value_type_from_u32(std::uint32_t code) {
  if (code > static_cast<std::uint32_t>(GgufValueType::Float64)) return std::nullopt;
  return static_cast<GgufValueType>(code);
}

std::string_view gguf_value_type_name(GgufValueType type) {
  static constexpr std::string_view kNames[] = {"Uint8",  "Int8",    "Uint16", "Int16",  "Uint32",
                                                "Int32",  "Float32", "Bool",   "String", "Array",
                                                "Uint64", "Int64",   "Float64"};
  return kNames[static_cast<std::uint32_t>(type)];
}

std::optional<std::uint64_t> gguf_fixed_size(GgufValueType type) {
  switch (type) {
    case GgufValueType::Uint8:
    case GgufValueType::Int8:
    case GgufValueType::Bool:
      return 1;
    case GgufValueType::Uint16:
    case GgufValueType::Int16:
      return 2;
    case GgufValueType::Uint32:
    case GgufValueType::Int32:
    case GgufValueType::Float32:
      return 4;
    case GgufValueType::Uint64:
    case GgufValueType::Int64:
    case GgufValueType::Float64:
      return 8;
    case GgufValueType::String:
    case GgufValueType::Array:
      return std::nullopt;
  }
  return std::nullopt;
}

core::Result<ModelIR> parse_gguf(const std::filesystem::path& path, const core::Edition& edition) {
  auto opened = GgufFileReader::open(path);
  if (!opened) return fail(opened.error());
  GgufFileReader& reader = *opened;

  auto header = read_gguf_header(reader);
  if (!header) return fail(header.error());

  RawFigures raw;
  for (std::uint64_t i = 0; i < header->kv_count; ++i) {
    if (auto entry = read_entry(reader, edition, raw); !entry) return fail(entry.error());
  }
  Figures figures = check_figures(raw);
  // The earlier edition reads the section only for a parameter count the metadata lacks.
  if (edition.detailed_model_ir || !figures.parameter_count) {
    auto section = read_tensor_infos(reader, header->tensor_count, edition.detailed_model_ir);
    if (!figures.parameter_count) {
      take_tensor_elements(figures, section ? std::optional(section->elements) : std::nullopt);
    }
    // Tensors beyond every model's size are a damaged section, whatever the metadata says.
    if (section && section->elements <= kMaxParameterCount) figures.tensors = std::move(section->tensors);
  }
  return build_model(raw, figures, edition);
}

}  // namespace quenrith::model_ir
