#include "model-ir/onnx_reader.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/records.hpp"
#include "core/weights.hpp"
#include "platform/file_read.hpp"

namespace quenrith::model_ir {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// ---------------------------------------------------------------------------------------------
// The ONNX schema (onnx-ml.proto), as far as the wire format needs it.
//
// The schema is written out by hand instead of using generated message classes: generated code
// would copy every tensor's bytes into the message, and it registers onnx.proto descriptors in
// protobuf's process-wide pool, which clashes with the onnx and onnxruntime Python packages
// loaded into the same interpreter. Walking the wire format against this table validates the
// message exactly as a parse would while only reading tags, lengths and dims.

enum class MessageType : std::uint8_t {
  Model,
  Graph,
  Node,
  Attribute,
  Tensor,
  TensorSegment,
  SparseTensor,
  ValueInfo,
  Type,
  TypeTensor,
  TypeSequence,
  TypeMap,
  TypeOptional,
  TypeSparseTensor,
  TypeOpaque,
  TensorShape,
  TensorShapeDimension,
  OperatorSetId,
  StringStringEntry,
  TensorAnnotation,
  TrainingInfo,
  Function,
  DeviceConfiguration,
  NodeDeviceConfiguration,
  ShardingSpec,
  ShardedDim,
  SimpleShardedDim,
  IntIntListEntry,
  // The contents of a group: no known fields, but groups nest and must be closed.
  Group,
};

enum class FieldKind : std::uint8_t {
  Message,          // length-delimited sub-message of `type`
  Varint,           // singular int32, int64 or enum
  Fixed32,          // singular float
  Bytes,            // string or bytes, singular or repeated; contents are not checked
  RepeatedVarint,   // packed or unpacked
  RepeatedFixed32,  // packed or unpacked float
  RepeatedFixed64,  // packed or unpacked double
};

// The few fields whose values the reader collects; each counts only below the model's own
// graph, never in subgraphs, functions or training graphs.
enum class FieldUse : std::uint8_t { None, ModelGraph, GraphNode, GraphInitializer, TensorDims };

struct FieldSpec {
  std::uint32_t number;
  FieldKind kind;
  MessageType type = MessageType::Group;  // for FieldKind::Message only
  FieldUse use = FieldUse::None;
};

constexpr FieldSpec message(std::uint32_t number, MessageType type, FieldUse use = FieldUse::None) {
  return {number, FieldKind::Message, type, use};
}
constexpr FieldSpec scalar(std::uint32_t number, FieldKind kind, FieldUse use = FieldUse::None) {
  return {number, kind, MessageType::Group, use};
}

using K = FieldKind;
using M = MessageType;

constexpr FieldSpec kModel[] = {
    scalar(1, K::Varint),  // ir_version
    scalar(2, K::Bytes),   // producer_name
    scalar(3, K::Bytes),   // producer_version
    scalar(4, K::Bytes),   // domain
    scalar(5, K::Varint),  // model_version
    scalar(6, K::Bytes),   // doc_string
    message(7, M::Graph, FieldUse::ModelGraph),
    message(8, M::OperatorSetId),          // opset_import
    message(14, M::StringStringEntry),     // metadata_props
    message(20, M::TrainingInfo),          // training_info
    message(25, M::Function),              // functions
    message(26, M::DeviceConfiguration),   // configuration
};
constexpr FieldSpec kGraph[] = {
    message(1, M::Node, FieldUse::GraphNode),
    scalar(2, K::Bytes),  // name
    message(5, M::Tensor, FieldUse::GraphInitializer),
    scalar(10, K::Bytes),               // doc_string
    message(11, M::ValueInfo),          // input
    message(12, M::ValueInfo),          // output
    message(13, M::ValueInfo),          // value_info
    message(14, M::TensorAnnotation),   // quantization_annotation
    message(15, M::SparseTensor),       // sparse_initializer
    message(16, M::StringStringEntry),  // metadata_props
};
constexpr FieldSpec kNode[] = {
    scalar(1, K::Bytes),  // input
    scalar(2, K::Bytes),  // output
    scalar(3, K::Bytes),  // name
    scalar(4, K::Bytes),  // op_type
    message(5, M::Attribute),
    scalar(6, K::Bytes),  // doc_string
    scalar(7, K::Bytes),  // domain
    scalar(8, K::Bytes),  // overload
    message(9, M::StringStringEntry),         // metadata_props
    message(10, M::NodeDeviceConfiguration),  // device_configurations
};
constexpr FieldSpec kAttribute[] = {
    scalar(1, K::Bytes),             // name
    scalar(2, K::Fixed32),           // f
    scalar(3, K::Varint),            // i
    scalar(4, K::Bytes),             // s
    message(5, M::Tensor),           // t
    message(6, M::Graph),            // g
    scalar(7, K::RepeatedFixed32),   // floats
    scalar(8, K::RepeatedVarint),    // ints
    scalar(9, K::Bytes),             // strings
    message(10, M::Tensor),          // tensors
    message(11, M::Graph),           // graphs
    scalar(13, K::Bytes),            // doc_string
    message(14, M::Type),            // tp
    message(15, M::Type),            // type_protos
    scalar(20, K::Varint),           // type
    scalar(21, K::Bytes),            // ref_attr_name
    message(22, M::SparseTensor),    // sparse_tensor
    message(23, M::SparseTensor),    // sparse_tensors
};
constexpr FieldSpec kTensor[] = {
    scalar(1, K::RepeatedVarint, FieldUse::TensorDims),
    scalar(2, K::Varint),              // data_type
    message(3, M::TensorSegment),      // segment
    scalar(4, K::RepeatedFixed32),     // float_data
    scalar(5, K::RepeatedVarint),      // int32_data
    scalar(6, K::Bytes),               // string_data
    scalar(7, K::RepeatedVarint),      // int64_data
    scalar(8, K::Bytes),               // name
    scalar(9, K::Bytes),               // raw_data
    scalar(10, K::RepeatedFixed64),    // double_data
    scalar(11, K::RepeatedVarint),     // uint64_data
    scalar(12, K::Bytes),              // doc_string
    message(13, M::StringStringEntry), // external_data
    scalar(14, K::Varint),             // data_location
    message(16, M::StringStringEntry), // metadata_props
};
constexpr FieldSpec kTensorSegment[] = {
    scalar(1, K::Varint),  // begin
    scalar(2, K::Varint),  // end
};
constexpr FieldSpec kSparseTensor[] = {
    message(1, M::Tensor),          // values
    message(2, M::Tensor),          // indices
    scalar(3, K::RepeatedVarint),   // dims
};
constexpr FieldSpec kValueInfo[] = {
    scalar(1, K::Bytes),               // name
    message(2, M::Type),               // type
    scalar(3, K::Bytes),               // doc_string
    message(4, M::StringStringEntry),  // metadata_props
};
constexpr FieldSpec kType[] = {
    message(1, M::TypeTensor),        // tensor_type
    message(4, M::TypeSequence),      // sequence_type
    message(5, M::TypeMap),           // map_type
    scalar(6, K::Bytes),              // denotation
    message(7, M::TypeOpaque),        // opaque_type
    message(8, M::TypeSparseTensor),  // sparse_tensor_type
    message(9, M::TypeOptional),      // optional_type
};
constexpr FieldSpec kTypeTensor[] = {
    scalar(1, K::Varint),         // elem_type
    message(2, M::TensorShape),   // shape
};
constexpr FieldSpec kTypeSequence[] = {
    message(1, M::Type),  // elem_type
};
constexpr FieldSpec kTypeMap[] = {
    scalar(1, K::Varint),   // key_type
    message(2, M::Type),    // value_type
};
constexpr FieldSpec kTypeOptional[] = {
    message(1, M::Type),  // elem_type
};
constexpr FieldSpec kTypeSparseTensor[] = {
    scalar(1, K::Varint),         // elem_type
    message(2, M::TensorShape),   // shape
};
constexpr FieldSpec kTypeOpaque[] = {
    scalar(1, K::Bytes),  // domain
    scalar(2, K::Bytes),  // name
};
constexpr FieldSpec kTensorShape[] = {
    message(1, M::TensorShapeDimension),  // dim
};
constexpr FieldSpec kTensorShapeDimension[] = {
    scalar(1, K::Varint),  // dim_value
    scalar(2, K::Bytes),   // dim_param
    scalar(3, K::Bytes),   // denotation
};
constexpr FieldSpec kOperatorSetId[] = {
    scalar(1, K::Bytes),   // domain
    scalar(2, K::Varint),  // version
};
constexpr FieldSpec kStringStringEntry[] = {
    scalar(1, K::Bytes),  // key
    scalar(2, K::Bytes),  // value
};
constexpr FieldSpec kTensorAnnotation[] = {
    scalar(1, K::Bytes),               // tensor_name
    message(2, M::StringStringEntry),  // quant_parameter_tensor_names
};
constexpr FieldSpec kTrainingInfo[] = {
    message(1, M::Graph),              // initialization
    message(2, M::Graph),              // algorithm
    message(3, M::StringStringEntry),  // initialization_binding
    message(4, M::StringStringEntry),  // update_binding
};
constexpr FieldSpec kFunction[] = {
    scalar(1, K::Bytes),               // name
    scalar(4, K::Bytes),               // input
    scalar(5, K::Bytes),               // output
    scalar(6, K::Bytes),               // attribute
    message(7, M::Node),               // node
    scalar(8, K::Bytes),               // doc_string
    message(9, M::OperatorSetId),      // opset_import
    scalar(10, K::Bytes),              // domain
    message(11, M::Attribute),         // attribute_proto
    message(12, M::ValueInfo),         // value_info
    scalar(13, K::Bytes),              // overload
    message(14, M::StringStringEntry), // metadata_props
};
constexpr FieldSpec kDeviceConfiguration[] = {
    scalar(1, K::Bytes),   // name
    scalar(2, K::Varint),  // num_devices
    scalar(3, K::Bytes),   // device
};
constexpr FieldSpec kNodeDeviceConfiguration[] = {
    scalar(1, K::Bytes),          // configuration_id
    message(2, M::ShardingSpec),  // sharding_spec
    scalar(3, K::Varint),         // pipeline_stage
};
constexpr FieldSpec kShardingSpec[] = {
    scalar(1, K::Bytes),             // tensor_name
    scalar(2, K::RepeatedVarint),    // device
    message(3, M::IntIntListEntry),  // index_to_device_group_map
    message(4, M::ShardedDim),       // sharded_dim
};
constexpr FieldSpec kShardedDim[] = {
    scalar(1, K::Varint),             // axis
    message(2, M::SimpleShardedDim),  // simple_sharding
};
constexpr FieldSpec kSimpleShardedDim[] = {
    scalar(1, K::Varint),  // dim_value
    scalar(2, K::Bytes),   // dim_param
    scalar(3, K::Varint),  // num_shards
};
constexpr FieldSpec kIntIntListEntry[] = {
    scalar(1, K::Varint),          // key
    scalar(2, K::RepeatedVarint),  // value
};

// Indexed by MessageType.
constexpr std::span<const FieldSpec> kSchema[] = {
    kModel,
    kGraph,
    kNode,
    kAttribute,
    kTensor,
    kTensorSegment,
    kSparseTensor,
    kValueInfo,
    kType,
    kTypeTensor,
    kTypeSequence,
    kTypeMap,
    kTypeOptional,
    kTypeSparseTensor,
    kTypeOpaque,
    kTensorShape,
    kTensorShapeDimension,
    kOperatorSetId,
    kStringStringEntry,
    kTensorAnnotation,
    kTrainingInfo,
    kFunction,
    kDeviceConfiguration,
    kNodeDeviceConfiguration,
    kShardingSpec,
    kShardedDim,
    kSimpleShardedDim,
    kIntIntListEntry,
    {},  // Group
};
static_assert(std::size(kSchema) == static_cast<std::size_t>(MessageType::Group) + 1);

const FieldSpec* find_field(MessageType type, std::uint32_t number) {
  for (const FieldSpec& field : kSchema[static_cast<std::size_t>(type)]) {
    if (field.number == number) return &field;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The wire-format walk.

using core::saturating_add;
using core::saturating_mul;

// What the enclosing message is to the reader, so that only the model's own graph counts.
enum class Role : std::uint8_t { Other, ModelGraph, Initializer };

// Walks one ModelProto held in memory. Offsets in error messages count bytes from the start of
// the top-level message. An error ends the walk at once; the stream is abandoned, limits and all.
class WireWalker {
 public:
  explicit WireWalker(std::span<const std::uint8_t> bytes)
      : base_(bytes.data()),
        size_(static_cast<int>(bytes.size())),
        in_(bytes.data(), static_cast<int>(bytes.size())) {
    in_.SetRecursionLimit(kOnnxMaxNestingDepth);
  }

  bool walk() { return walk_message(MessageType::Model, Role::Other, size_, 0, 0); }

  std::uint64_t param_total() const { return param_total_; }
  std::uint64_t node_count() const { return node_count_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  int remaining(int end) const { return end - in_.CurrentPosition(); }

  // `end` is the absolute end of the message (a length-delimited message also has a stream
  // limit there); `group_field` is non-zero while walking a group's contents.
  bool walk_message(MessageType type, Role role, int end, std::uint32_t group_field, int group_offset) {
    std::uint64_t elements = 1;  // the product of dims, for an initializer
    while (in_.CurrentPosition() < end) {
      const int offset = in_.CurrentPosition();
      std::uint32_t tag = 0;
      if (!read_tag(offset, end, tag)) return false;
      const auto number = static_cast<std::uint32_t>(WireFormatLite::GetTagFieldNumber(tag));
      const int wire_type = static_cast<int>(tag & WireFormatLite::kTagTypeMask);
      if (number == 0) return fail(fmt::format("invalid field number 0 at offset {}", offset));
      if (wire_type > WireFormatLite::WIRETYPE_FIXED32) {
        return fail(fmt::format("invalid wire type {} for field {} at offset {}", wire_type, number, offset));
      }
      if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) {
        if (group_field == number) return true;
        return fail(fmt::format("end-group tag of field {} at offset {} closes no open group", number, offset));
      }
      if (!walk_field(find_field(type, number), role, number, wire_type, offset, end, elements)) return false;
    }
    if (group_field != 0) {
      return fail(fmt::format("group of field {} at offset {} is not closed", group_field, group_offset));
    }
    if (role == Role::Initializer) param_total_ = saturating_add(param_total_, elements);
    return true;
  }

  // One field's value. A known field arriving with another wire type than its declaration is
  // an unknown field, passed over like any other; repeated numbers may be packed or not.
  bool walk_field(const FieldSpec* spec, Role role, std::uint32_t number, int wire_type, int offset, int end,
                  std::uint64_t& elements) {
    const bool dims = spec != nullptr && spec->use == FieldUse::TensorDims && role == Role::Initializer;
    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT: {
        std::uint64_t value = 0;
        if (!read_varint(value)) return false;
        if (dims) elements = saturating_mul(elements, value);
        return true;
      }
      case WireFormatLite::WIRETYPE_FIXED64:
        return skip_fixed(8, end);
      case WireFormatLite::WIRETYPE_FIXED32:
        return skip_fixed(4, end);
      case WireFormatLite::WIRETYPE_START_GROUP:
        return walk_group(number, offset, end);
      default:
        break;
    }

    int length = 0;
    if (!read_length(end, length)) return false;
    const FieldKind kind = spec != nullptr ? spec->kind : FieldKind::Bytes;
    switch (kind) {
      case FieldKind::Message:
        return walk_submessage(*spec, role, offset, length);
      case FieldKind::RepeatedVarint:
        return walk_packed_varints(length, dims, elements);
      case FieldKind::RepeatedFixed32:
        return skip_packed_fixed(4, number, offset, length);
      case FieldKind::RepeatedFixed64:
        return skip_packed_fixed(8, number, offset, length);
      case FieldKind::Varint:
      case FieldKind::Fixed32:
      case FieldKind::Bytes:
        break;
    }
    // Bytes are passed over without being looked at: this is where tensor data goes.
    in_.Skip(length);
    return true;
  }

  bool walk_group(std::uint32_t number, int offset, int end) {
    if (!in_.IncrementRecursionDepth()) return too_deep(offset);
    if (!walk_message(MessageType::Group, Role::Other, end, number, offset)) return false;
    in_.DecrementRecursionDepth();
    return true;
  }

  // The length of a length-delimited field, which must fit in what is left of the message.
  bool read_length(int end, int& length) {
    const int length_offset = in_.CurrentPosition();
    std::uint64_t length64 = 0;
    if (!read_varint(length64)) return false;
    // Protobuf reads lengths as 32-bit varints and rejects longer encodings.
    if (in_.CurrentPosition() - length_offset > 5) {
      return fail(fmt::format("length at offset {} is encoded in more than 5 bytes", length_offset));
    }
    if (length64 > static_cast<std::uint64_t>(remaining(end))) {
      return fail(fmt::format("length {} at offset {} runs past the end of the message", length64, length_offset));
    }
    length = static_cast<int>(length64);
    return true;
  }

  // A sub-message of `length` bytes; the model's graph, its initializers and its nodes are
  // what the reader counts.
  bool walk_submessage(const FieldSpec& spec, Role role, int offset, int length) {
    if (!in_.IncrementRecursionDepth()) return too_deep(offset);
    Role child = Role::Other;
    if (spec.use == FieldUse::ModelGraph) child = Role::ModelGraph;
    if (spec.use == FieldUse::GraphInitializer && role == Role::ModelGraph) child = Role::Initializer;
    const auto limit = in_.PushLimit(length);
    if (!walk_message(spec.type, child, in_.CurrentPosition() + length, 0, 0)) return false;
    in_.PopLimit(limit);
    in_.DecrementRecursionDepth();
    if (spec.use == FieldUse::GraphNode && role == Role::ModelGraph) ++node_count_;
    return true;
  }

  bool walk_packed_varints(int length, bool dims, std::uint64_t& elements) {
    const auto limit = in_.PushLimit(length);
    const int packed_end = in_.CurrentPosition() + length;
    while (in_.CurrentPosition() < packed_end) {
      std::uint64_t value = 0;
      if (!read_varint(value)) return false;
      if (dims) elements = saturating_mul(elements, value);
    }
    in_.PopLimit(limit);
    return true;
  }

  bool skip_packed_fixed(int width, std::uint32_t number, int offset, int length) {
    if (length % width != 0) {
      return fail(fmt::format("packed field {} at offset {} has length {}, not a multiple of {}", number, offset,
                              length, width));
    }
    in_.Skip(length);
    return true;
  }

  bool read_tag(int offset, int end, std::uint32_t& tag) {
    tag = in_.ReadTagNoLastTag();
    // A zero return also means a malformed varint, and the stream quietly truncates tags that
    // do not fit in 32 bits; both are rare enough to decode again by hand.
    if (tag != 0 && in_.CurrentPosition() - offset < 5) return true;
    std::uint64_t value = 0;
    int length = 0;
    if (!decode_varint(offset, end, value, length)) return false;
    if (length > 5 || value > std::numeric_limits<std::uint32_t>::max()) {
      return fail(fmt::format("tag at offset {} does not fit in 32 bits", offset));
    }
    tag = static_cast<std::uint32_t>(value);
    return true;
  }

  bool read_varint(std::uint64_t& value) {
    const int offset = in_.CurrentPosition();
    if (in_.ReadVarint64(&value)) return true;
    // The stream never reads past its current limit, which a failed read leaves in place.
    const int until_limit = in_.BytesUntilLimit();
    const int end = until_limit < 0 ? size_ : in_.CurrentPosition() + until_limit;
    int length = 0;
    if (decode_varint(offset, end, value, length)) return fail(fmt::format("unreadable varint at offset {}", offset));
    return false;
  }

  // Decodes a varint from the raw bytes to explain what is wrong with it.
  bool decode_varint(int offset, int end, std::uint64_t& value, int& length) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (offset + i >= end) return fail(fmt::format("truncated varint at offset {}", offset));
      const std::uint8_t byte = base_[offset + i];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        length = i + 1;
        return true;
      }
    }
    return fail(fmt::format("varint at offset {} is longer than 10 bytes", offset));
  }

  bool skip_fixed(int width, int end) {
    const int offset = in_.CurrentPosition();
    if (remaining(end) < width) {
      return fail(fmt::format("truncated {}-byte value at offset {}", width, offset));
    }
    in_.Skip(width);
    return true;
  }

  bool too_deep(int offset) {
    return fail(fmt::format("nesting deeper than {} levels at offset {}", kOnnxMaxNestingDepth, offset));
  }

  const std::uint8_t* base_;
  int size_;
  CodedInputStream in_;
  std::uint64_t param_total_ = 0;
  std::uint64_t node_count_ = 0;
  std::string error_;
};

}  // namespace

core::Result<ModelIR> decode_onnx(std::span<const std::uint8_t> bytes, const core::Edition& edition) {
  constexpr auto kMaxMessage = static_cast<std::size_t>(INT_MAX);
  if (bytes.size() > kMaxMessage) {
    return core::fail(core::Error(fmt::format("message of {} bytes exceeds the protobuf limit of {} bytes",
                                              bytes.size(), kMaxMessage))
                          .context("decode ONNX protobuf"));
  }
  WireWalker walker(bytes);
  if (!walker.walk()) return core::fail(core::Error(walker.error()).context("decode ONNX protobuf"));

  ModelIR model;
  model.format = core::ModelFormat::ONNX;
  if (walker.param_total() != 0) model.param_count = walker.param_total();
  if (walker.node_count() != 0) model.layer_count = static_cast<std::uint32_t>(walker.node_count());
  if (edition.detailed_model_ir) derive_parameter_figures(model);
  return model;
}

core::Result<ModelIR> parse_onnx(const std::filesystem::path& path, const core::Edition& edition) {
  auto file = platform::MappedFile::open(path);
  if (!file) return core::fail(file.error().context(fmt::format("read ONNX file: {}", core::display_path(path))));
  return decode_onnx(file->bytes(), edition);
}

}  // namespace quenrith::model_ir
