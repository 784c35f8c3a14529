/*
 * Builds small ONNX models byte by byte and checks what the reader counts, what it rejects and how
 * its errors read. The helpers nest: a dims helper feeds `tensor`, which goes into `initializer`
 * and then `graph`, and the finished string is passed to `decode_onnx` as a span. Tables of named
 * cases cover counting and wire errors, and separate tests cover message bounds, nesting and
 * truncation at each byte. The `ParseOnnxFile` fixture then puts such strings, or special files,
 * on disk and goes through `parse_onnx` and `parse_model`. Expected error offsets depend on the
 * exact size of the helpers' output, so changing what `node` or `graph` emits shifts them.
 */
#include "model-ir/onnx_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/kit/protobuf_bytes.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::model_ir {
namespace {

// ---------------------------------------------------------------------------------------------
// Fixtures are encoded with the test kit's protobuf helpers.

using namespace testing::protobuf;
using Bytes = std::string;

// Both a value a count can reach exactly and the ceiling at which products and sums stop, so the
// cases below cover the two situations separately.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A literal converts to `string_view` up to its first NUL, so a zero byte cannot be written inside
// the argument. Fixtures append `repeat(0, n)` instead.
Bytes raw(std::string_view bytes) { return Bytes(bytes); }

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, static_cast<char>(byte)); }

// The span points into the caller's string and owns nothing, so that string must outlive the
// decoding call.
std::span<const std::uint8_t> span_of(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// ONNX field numbers used below.
constexpr std::uint32_t kModelIrVersion = 1, kModelProducer = 2, kModelGraph = 7, kModelOpset = 8,
                        kModelTrainingInfo = 20, kModelFunctions = 25;
constexpr std::uint32_t kGraphNode = 1, kGraphName = 2, kGraphInitializer = 5, kGraphInput = 11,
                        kGraphSparseInitializer = 15;
constexpr std::uint32_t kNodeOpType = 4, kNodeAttribute = 5;
constexpr std::uint32_t kAttributeG = 6, kAttributeType = 20;
constexpr std::uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorName = 8,
                        kTensorRawData = 9, kTensorDoubleData = 10, kTensorExternalData = 13;
// Field numbers are unique only within one message, which is why the constants carry the name of
// their message: 1 is the tensor type inside a TypeProto, but the element type inside a Sequence.
constexpr std::uint32_t kValueInfoType = 2, kTypeTensorType = 1, kTypeSequenceType = 4, kTypeTensorShape = 2,
                        kSequenceElemType = 1, kShapeDim = 1, kDimValue = 1;
constexpr std::uint32_t kSparseValues = 1, kSparseDims = 3;
constexpr std::uint32_t kTrainingAlgorithm = 2, kFunctionNode = 7;

// One length-delimited field holds all the dims: {3, 5} becomes 0a 02 03 05. The cast to unsigned
// keeps the two's complement bits, so a negative dim such as -1 takes ten bytes.
Bytes packed_dims(std::initializer_list<std::int64_t> dims) {
  Bytes body;
  for (std::int64_t dim : dims) body = body + varint(static_cast<std::uint64_t>(dim));
  return len_field(kTensorDims, body);
}

// One tagged varint per dim: {3, 5} becomes 08 03 08 05. Protobuf parsers must accept both this
// and the packed form for a repeated scalar, even mixed in one message.
Bytes unpacked_dims(std::initializer_list<std::int64_t> dims) {
  Bytes out;
  for (std::int64_t dim : dims) out = out + varint_field(kTensorDims, static_cast<std::uint64_t>(dim));
  return out;
}

// A float tensor with raw data, the way exporters write weights.
Bytes tensor(const Bytes& dims, std::size_t raw_bytes = 8) {
  // The raw data size is independent of `dims`; with the default of 8 bytes it disagrees with most
  // shapes in the tables. An expected count is therefore met by multiplying dims, not by measuring
  // data.
  return dims + varint_field(kTensorDataType, 1) + len_field(kTensorName, "w") +
         len_field(kTensorRawData, repeat(0xAB, raw_bytes));
}

Bytes initializer(const Bytes& tensor_body) { return len_field(kGraphInitializer, tensor_body); }
// The default node is 7 bytes: tag and length, then tag and length of the op type, then "Add". The
// wire-error table relies on this size for an offset.
Bytes node(std::string_view op_type = "Add") { return len_field(kGraphNode, len_field(kNodeOpType, op_type)); }
Bytes graph(const Bytes& body) { return len_field(kModelGraph, body); }
Bytes opset(std::uint64_t version) { return len_field(kModelOpset, varint_field(2, version)); }

// With 1200 nodes the body is 8400 bytes, so the enclosing graph's length no longer fits in a
// one-byte varint.
Bytes nodes(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out = out + node();
  return out;
}

// `levels` groups of an unknown field, each inside the one before.
Bytes nested_groups(int levels) {
  // Built from the innermost group outwards. Field 1000 needs a two-byte tag, so the group at
  // level n starts at offset 2 * (n - 1); level 101 starts at 200, the offset expected in the
  // wire-error table.
  Bytes out;
  for (int i = 0; i < levels; ++i) out = group(1000, out);
  return out;
}

// Known messages nested `levels` deep (ModelProto's own fields are level 1): graph, input and
// its TypeProto, then a Sequence and its element TypeProto per two levels, and a tensor type
// to make up an even count.
Bytes nested_types(int levels) {
  // Graph, input and TypeProto use three levels and each pair adds two. For 100 levels, 97 is odd,
  // so a tensor type is added and 48 pairs follow: 3 + 96 + 1 = 100. For 101 levels, 49 pairs
  // suffice: 3 + 98 = 101.
  Bytes type = (levels - 3) % 2 == 1 ? len_field(kTypeTensorType, {}) : Bytes{};
  for (int pair = 0; pair < (levels - 3) / 2; ++pair) {
    // Each pass wraps the previous TypeProto in a Sequence and that in a new TypeProto body, so
    // the value built first ends up deepest.
    type = len_field(kTypeSequenceType, len_field(kSequenceElemType, type));
  }
  return graph(len_field(kGraphInput, len_field(kValueInfoType, type)));
}

core::Result<ModelIR> decode(const Bytes& bytes, const core::Edition& edition = core::kCurrentEdition) {
  return decode_onnx(span_of(bytes), edition);
}

// Tests for success before calling `error()`, so it can be used on a result of either kind.
std::string error_text(const core::Result<ModelIR>& result) {
  return result ? std::string("(no error)") : result.error().chain_text();
}

// ---------------------------------------------------------------------------------------------
// Counting.

struct CountCase {
  const char* name;
  Bytes bytes;
  // An empty optional means the count must be absent, which differs from a present zero. A model
  // whose initializers sum to zero elements, or whose graph has no nodes, is expected to report no
  // count.
  std::optional<std::uint64_t> param_count;
  std::optional<std::uint32_t> layer_count;
};

// Each row fixes one counting rule: dims multiply, initializers add up, nodes count one each, and
// both arithmetic steps stop at the 64-bit maximum. A tensor without dims is a scalar and counts
// one, since the product of no factors is 1.
TEST(DecodeOnnx, CountsInitializerElementsAndNodesOfTheModelGraph) {
  // Holds 1000 parameters and 5 nodes, amounts that would show up in the result if a nested graph
  // were counted. The row using it expects no parameters and exactly 1 layer, the outer node.
  const Bytes subgraph = initializer(tensor(packed_dims({1000}))) + nodes(5);
  // In the saturation rows, INT64_MIN reads as 2^63 and INT64_MAX as 2^63 - 1, so their sum is
  // exactly 2^64 - 1. Two INT64_MIN would wrap to 0 and the extra 5 would then give 5; the maximum
  // is expected instead. For dims {2^32, 2^32, 0} the product saturates first, yet the later zero
  // must still bring it to 0. Rows about unknown fields carry payloads that would fail if parsed
  // as the known type, so success shows they were skipped.
  const CountCase cases[] = {
      {"empty message", {}, std::nullopt, std::nullopt},
      {"no graph", varint_field(kModelIrVersion, 9) + len_field(kModelProducer, "x") + opset(17), std::nullopt,
       std::nullopt},
      {"empty graph", graph({}), std::nullopt, std::nullopt},
      {"matrix and vector",
       graph(initializer(tensor(packed_dims({4096, 4096}))) + initializer(tensor(packed_dims({4096})))),
       16781312, std::nullopt},
      {"scalar counts one", graph(initializer(tensor({}))), 1, std::nullopt},
      {"zero dim", graph(initializer(tensor(packed_dims({0, 7})))), std::nullopt, std::nullopt},
      {"zero dim beside others",
       graph(initializer(tensor(packed_dims({3, 0}))) + initializer(tensor(packed_dims({5})))), 5, std::nullopt},
      {"unpacked dims", graph(initializer(tensor(unpacked_dims({3, 5})))), 15, std::nullopt},
      {"packed and unpacked in one tensor", graph(initializer(tensor(unpacked_dims({3}) + packed_dims({5, 2})))), 30,
       std::nullopt},
      {"empty packed dims is a scalar", graph(initializer(tensor(len_field(kTensorDims, {})))), 1, std::nullopt},
      {"negative dim reinterpreted", graph(initializer(tensor(packed_dims({-2})))), kU64Max - 1, std::nullopt},
      {"negative dim saturates product", graph(initializer(tensor(packed_dims({-1, 2})))), kU64Max, std::nullopt},
      {"product saturates then meets zero", graph(initializer(tensor(packed_dims({1LL << 32, 1LL << 32, 0})))),
       std::nullopt, std::nullopt},
      {"product saturates", graph(initializer(tensor(packed_dims({1LL << 32, 1LL << 32})))), kU64Max, std::nullopt},
      {"sum reaches the maximum exactly",
       graph(initializer(tensor(packed_dims({INT64_MIN}))) + initializer(tensor(packed_dims({INT64_MAX})))), kU64Max,
       std::nullopt},
      {"sum saturates rather than wraps",
       graph(initializer(tensor(packed_dims({INT64_MIN}))) + initializer(tensor(packed_dims({INT64_MIN}))) +
             initializer(tensor(packed_dims({5})))),
       kU64Max, std::nullopt},
      {"nodes", graph(nodes(1200)), std::nullopt, 1200},
      {"nodes and initializers in any order",
       graph(node() + initializer(tensor(packed_dims({2}))) + node() + len_field(kGraphName, "g") + node()), 2, 3},
      {"graph fields merge", graph(node() + initializer(tensor(packed_dims({2})))) + graph(node() + node()), 2, 3},
      {"subgraphs, functions and training graphs do not count",
       graph(len_field(kGraphNode, len_field(kNodeAttribute, len_field(kAttributeG, subgraph)))) +
           len_field(kModelFunctions, len_field(kFunctionNode, len_field(kNodeOpType, "Relu"))) +
           len_field(kModelTrainingInfo, len_field(kTrainingAlgorithm, subgraph)),
       std::nullopt, 1},
      {"sparse initializers and shapes do not count",
       graph(len_field(kGraphSparseInitializer, len_field(kSparseValues, tensor(packed_dims({2}))) +
                                                          len_field(kSparseDims, varint(64))) +
             len_field(kGraphInput,
                       len_field(kValueInfoType,
                                 len_field(kTypeTensorType,
                                           len_field(kTypeTensorShape,
                                                     len_field(kShapeDim, varint_field(kDimValue, 8))))))),
       std::nullopt, std::nullopt},
      {"float, double and external data are passed over",
       graph(initializer(packed_dims({2}) + len_field(kTensorFloatData, repeat(0, 8)) +
                         len_field(kTensorDoubleData, repeat(0, 16)) + key(kTensorFloatData, kFixed32) +
                         repeat(0, 4) +
                         len_field(kTensorExternalData, len_field(1, "location") + len_field(2, "w.bin")))),
       2, std::nullopt},
      {"dims with another wire type are unknown", graph(initializer(key(kTensorDims, kFixed64) + repeat(7, 8))), 1,
       std::nullopt},
      {"node with another wire type is unknown", graph(varint_field(kGraphNode, 1) + node()), std::nullopt, 1},
      {"graph with another wire type is unknown", varint_field(kModelGraph, 1) + group(kModelGraph, node()),
       std::nullopt, std::nullopt},
      {"scalar field with the length wire type is unknown",
       len_field(kModelIrVersion, raw("\x0f\xff")) +
           graph(node() + len_field(kGraphNode, len_field(kNodeAttribute, len_field(kAttributeType, raw("\x80"))))),
       std::nullopt, 2},
      {"unknown fields of every wire type",
       varint_field(99, 1) + key(98, kFixed64) + repeat(0, 8) + key(97, kFixed32) + repeat(0, 4) +
           len_field(96, raw("\x0f not a message")) + group(95, varint_field(1, 2) + group(3, {})) +
           graph(initializer(tensor(packed_dims({3})) + varint_field(500, 4) + group(501, len_field(1, {})))),
       3, std::nullopt},
      {"string contents are not checked", graph(len_field(kGraphName, "\x0f\xff\x80") + node()), std::nullopt, 1},
      {"largest field number", varint_field((1U << 29) - 1, 1), std::nullopt, std::nullopt},
      {"ten-byte varint", key(kModelIrVersion, kVarint) + repeat(0xff, 9) + raw("\x01"), std::nullopt, std::nullopt},
      {"groups nested to the bound", nested_groups(kOnnxMaxNestingDepth), std::nullopt, std::nullopt},
      {"messages nested to the bound", nested_types(kOnnxMaxNestingDepth), std::nullopt, std::nullopt},
  };
  for (const CountCase& c : cases) {
    // Names the row in any failure below. An ASSERT ends the whole test, so the rows after a
    // decoding failure do not run.
    SCOPED_TRACE(c.name);
    const auto result = decode(c.bytes);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->format, core::ModelFormat::ONNX);
    EXPECT_EQ(result->param_count, c.param_count);
    EXPECT_EQ(result->layer_count, c.layer_count);
    // `decode` defaults to the current edition, where a memory figure accompanies a parameter
    // count, including a saturated one, and is absent without it.
    EXPECT_EQ(result->memory_footprint_mb.has_value(), c.param_count.has_value());
    // Each operand is tested for presence, not value, so a field set to zero would fail here too.
    // These figures do not come from an ONNX initializer or node count.
    EXPECT_FALSE(result->architecture || result->context_length || result->hidden_size ||
                 result->attention_head_count || result->attention_head_count_kv || result->feed_forward_length ||
                 result->kv_cache_size_mb);
  }
}

// Counts must be the same in both editions, while figures computed from them belong to the current
// one. Here 4096 * 4096 + 4096 = 16781312 parameters.
TEST(DecodeOnnx, DerivesFiguresOnlyInTheCurrentEdition) {
  const Bytes model =
      graph(initializer(tensor(packed_dims({4096, 4096}))) + initializer(tensor(packed_dims({4096}))) + nodes(2));

  const auto current = decode(model, core::kCurrentEdition);
  ASSERT_TRUE(current) << error_text(current);
  EXPECT_EQ(current->param_count, 16781312u);
  // Two bytes per parameter, in units of 2^20 bytes: 33562624 / 1048576 = 32.0078125. This is 32 +
  // 1/128, exact in binary, so comparing for equality is sound.
  EXPECT_EQ(current->memory_footprint_mb, 32.0078125);
  // Two operations per parameter: 2 * 16781312.
  EXPECT_EQ(current->flops_per_token, 33562624.0);

  const auto earlier = decode(model, core::kEarlierEdition);
  ASSERT_TRUE(earlier) << error_text(earlier);
  EXPECT_EQ(earlier->param_count, 16781312u);
  EXPECT_EQ(earlier->layer_count, 2u);
  EXPECT_FALSE(earlier->memory_footprint_mb);
  EXPECT_FALSE(earlier->flops_per_token);
}

// ---------------------------------------------------------------------------------------------
// Wire-level failures.

struct ErrorCase {
  const char* name;
  Bytes bytes;
  // Compared in full with the second message of the error chain, so wording and offset are both
  // part of the expectation.
  const char* cause;
};

// Offsets count from the start of the whole input, even for an error deep in a nested message.
// Errors about a tag, a field number or a group give the offset of the tag, while truncated values
// and bad lengths give the offset where the value or length begins.
TEST(DecodeOnnx, RejectsMalformedWireFormat) {
  // Some rows worked through: 'G' is 0x47 = 8 * 8 + 7, hence field 8 with wire type 7. For the
  // nested wire type, the graph's tag and length take 2 bytes and the node 7, so the bad tag is at
  // 9. The six-byte tag and six-byte length encode the small values 8 and 1, so they are refused
  // for the number of bytes, not for size. For the cut packed dims, four header bytes, the field's
  // tag and length and the varint 3 put the cut byte at 7.
  const ErrorCase cases[] = {
      {"GGUF header", raw("GGUF\x03") + repeat(0, 3), "invalid wire type 7 for field 8 at offset 0"},
      {"wire type 6", key(1, 6), "invalid wire type 6 for field 1 at offset 0"},
      {"wire type 7 in a nested message", graph(node() + key(3, 7)), "invalid wire type 7 for field 3 at offset 9"},
      {"field number 0", repeat(0, 1), "invalid field number 0 at offset 0"},
      {"field number 0, length wire type", raw("\x02") + repeat(0, 1), "invalid field number 0 at offset 0"},
      {"field number 0 after a valid field", varint_field(1, 5) + repeat(0, 1),
       "invalid field number 0 at offset 2"},
      {"tag of six bytes", raw("\x88\x80\x80\x80\x80") + repeat(0, 1) + varint(1),
       "tag at offset 0 does not fit in 32 bits"},
      {"tag beyond 32 bits", raw("\x80\x80\x80\x80\x10") + varint(1), "tag at offset 0 does not fit in 32 bits"},
      {"truncated tag", raw("\x80"), "truncated varint at offset 0"},
      {"truncated value", key(1, kVarint) + raw("\xff\xff"), "truncated varint at offset 1"},
      {"varint of eleven bytes", key(1, kVarint) + repeat(0xff, 10) + raw("\x01"),
       "varint at offset 1 is longer than 10 bytes"},
      // The varint would end on the byte after the graph: the graph's end bounds it.
      {"varint cut by the end of its message", graph(key(9, kVarint) + raw("\x80")) + raw("\x01"),
       "truncated varint at offset 3"},
      {"length past the end", key(kModelProducer, kLen) + varint(5) + raw("abcd"),
       "length 5 at offset 1 runs past the end of the message"},
      {"length encoded in six bytes", key(kModelProducer, kLen) + raw("\x81\x80\x80\x80\x80") + repeat(0, 1) + raw("x"),
       "length at offset 1 is encoded in more than 5 bytes"},
      {"largest length", key(kModelProducer, kLen) + varint(INT_MAX),
       "length 2147483647 at offset 1 runs past the end of the message"},
      {"truncated fixed64", key(1, kFixed64) + repeat(0, 7), "truncated 8-byte value at offset 1"},
      {"truncated fixed32", graph(key(kGraphName, kFixed32) + repeat(0, 3)), "truncated 4-byte value at offset 3"},
      {"packed floats of odd length", graph(initializer(len_field(kTensorFloatData, repeat(0, 5)))),
       "packed field 4 at offset 4 has length 5, not a multiple of 4"},
      {"packed doubles of odd length", graph(initializer(len_field(kTensorDoubleData, repeat(0, 12)))),
       "packed field 10 at offset 4 has length 12, not a multiple of 8"},
      {"packed dims ending in a cut varint", graph(initializer(len_field(kTensorDims, varint(3) + raw("\x80")))),
       "truncated varint at offset 7"},
      {"end-group tag at the top", key(5, kEndGroup), "end-group tag of field 5 at offset 0 closes no open group"},
      {"end-group tag of another field", key(5, kStartGroup) + key(6, kEndGroup),
       "end-group tag of field 6 at offset 1 closes no open group"},
      {"group never closed", key(5, kStartGroup) + varint_field(1, 1), "group of field 5 at offset 0 is not closed"},
      // Closing the group after the end of the graph does not count.
      {"group closed outside its message", graph(key(9, kStartGroup)) + key(9, kEndGroup),
       "group of field 9 at offset 2 is not closed"},
      {"node that is not a message", graph(len_field(kGraphNode, raw("\x0f"))),
       "invalid wire type 7 for field 1 at offset 4"},
      {"initializer that is not a message", graph(len_field(kGraphInitializer, raw("\x10"))),
       "truncated varint at offset 5"},
      {"groups nested past the bound", nested_groups(kOnnxMaxNestingDepth + 1),
       "nesting deeper than 100 levels at offset 200"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode(c.bytes);
    ASSERT_FALSE(result);
    const auto messages = result.error().chain_messages();
    // Exactly two messages are expected: the fixed outer one and the wire-level cause. The size is
    // asserted first because the lines below index into the list.
    ASSERT_EQ(messages.size(), 2u) << result.error().chain_text();
    EXPECT_EQ(messages[0], "decode ONNX protobuf");
    EXPECT_EQ(messages[1], c.cause);
  }
}

// The graph's tag and length are at 0 and 1, the name's tag at 2 and its length at 3. The name
// asks for 3 bytes and the graph has 2 left; taking "c" from beyond it would make the length look
// valid.
TEST(DecodeOnnx, BoundsAreCheckedAgainstTheInnermostMessage) {
  // The graph's text field claims more than the graph holds, though the file has enough bytes.
  const auto result = decode(graph(key(kGraphName, kLen) + varint(3) + raw("ab")) + raw("cdefgh"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "decode ONNX protobuf: length 3 at offset 3 runs past the end of the message");

}

TEST(DecodeOnnx, NestingOfKnownMessagesIsBounded) {
  // 101 and 102 cover both shapes of `nested_types`, ending in an element TypeProto or in a tensor
  // type. 1000 checks a depth far beyond the bound.
  for (int levels : {kOnnxMaxNestingDepth + 1, kOnnxMaxNestingDepth + 2, 1000}) {
    SCOPED_TRACE(levels);
    const auto result = decode(nested_types(levels));
    ASSERT_FALSE(result);
    // The offset is left open because the outer length prefixes grow from one byte to two as the
    // bodies get longer, so it varies with the depth.
    EXPECT_TRUE(error_text(result).starts_with("decode ONNX protobuf: nesting deeper than 100 levels at offset "))
        << error_text(result);
  }
}

// Every proper prefix of a model either ends between two of its top-level fields, and is then
// a valid model with those fields, or fails to decode.
TEST(DecodeOnnx, TruncationAtEveryByte) {
  // The graph mixes packed and unpacked dims, raw data, a subgraph, an unknown fixed64 and an
  // unknown group, so that cuts fall inside each of these encodings.
  const std::vector<Bytes> fields = {
      varint_field(kModelIrVersion, 9),
      len_field(kModelProducer, "exporter"),
      graph(node("MatMul") + initializer(tensor(packed_dims({300, 2}), 20)) +
            len_field(kGraphNode,
                      len_field(kNodeOpType, "If") +
                          len_field(kNodeAttribute, len_field(kAttributeG, node() + initializer(tensor({}))))) +
            initializer(tensor(unpacked_dims({-1}))) + key(kGraphName + 200, kFixed64) + repeat(1, 8) +
            group(kGraphName + 201, varint_field(1, 1))),
      opset(17),
  };
  Bytes model;
  // Holds the offset after each top-level field, starting with 0 because an empty input is a valid
  // model. The first two fields take 2 and 10 bytes, giving 0, 2, 12, then the ends of the graph
  // and of the opset.
  std::vector<std::size_t> boundaries = {0};
  for (const Bytes& field : fields) {
    model = model + field;
    boundaries.push_back(model.size());
  }

  const auto full = decode(model);
  ASSERT_TRUE(full) << error_text(full);
  // 300 * 2 = 600 plus the dim -1, read as 2^64 - 1, saturates the sum. The two layers are MatMul
  // and If; the node inside the If subgraph is left out.
  EXPECT_EQ(full->param_count, kU64Max);
  EXPECT_EQ(full->layer_count, 2u);

  for (std::size_t size = 0; size < model.size(); ++size) {
    SCOPED_TRACE(size);
    // The cut shortens the span but not the buffer, so the missing bytes still follow in memory. A
    // read past the given end would find plausible data and could turn an expected failure into a
    // success.
    const auto result = decode_onnx(span_of(model).first(size), core::kCurrentEdition);
    const bool at_boundary = std::find(boundaries.begin(), boundaries.end(), size) != boundaries.end();
    if (at_boundary) {
      ASSERT_TRUE(result) << error_text(result);
      // Index 3 is the end of the graph field. Shorter boundaries precede the graph and so have no
      // nodes to count.
      EXPECT_EQ(result->layer_count.has_value(), size >= boundaries[3]);
    } else {
      ASSERT_FALSE(result);
      // The cause depends on where the cut falls, so only the outer message is compared and the
      // cause need merely exist.
      EXPECT_EQ(result.error().message(), "decode ONNX protobuf");
      ASSERT_NE(result.error().cause(), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Files.

class ParseOnnxFile : public ::testing::Test {
 protected:
  // Returns the path of the new file, so a call can be passed straight to the reader.
  std::filesystem::path write(const std::string& name, const Bytes& bytes) { return temp_.write(name, bytes); }

  // A file of `size` zero bytes that takes no disk space.
  std::filesystem::path sparse(const std::string& name, off_t size) {
    const auto path = temp_.path() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_GE(fd, 0);
    // Growing a file with `ftruncate` makes the added range read as zeros, which is what the
    // size-limit test needs from its first byte.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  // gtest builds a new fixture object for each test, so each has its own `TempDir` and can reuse a
  // file name such as "model.onnx".
  testing::TempDir temp_;
};

TEST_F(ParseOnnxFile, ReadsAMappedFile) {
  // Here the raw data does match the shape: 64 * 64 floats of 4 bytes. The expected figures are
  // 4096 parameters and 2 * 4096 = 8192 operations per token.
  const auto path = write("model.onnx", graph(initializer(tensor(packed_dims({64, 64}), 64 * 64 * 4)) + nodes(3)));
  const auto result = parse_onnx(path, core::kCurrentEdition);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->format, core::ModelFormat::ONNX);
  EXPECT_EQ(result->param_count, 4096u);
  EXPECT_EQ(result->layer_count, 3u);
  EXPECT_EQ(result->flops_per_token, 8192.0);

  // parse_model picks this reader by the extension in any letter case.
  const auto upper = write("MODEL.ONNX", graph(nodes(4)));
  const auto chosen = parse_model(upper, core::kCurrentEdition);
  ASSERT_TRUE(chosen) << error_text(chosen);
  EXPECT_EQ(chosen->layer_count, 4u);
}

// `mmap` refuses a length of zero, so an empty file cannot be mapped like the others, yet it must
// give the same result as an empty message: success with no counts.
TEST_F(ParseOnnxFile, EmptyFileIsAnEmptyModel) {
  const auto result = parse_onnx(write("empty.onnx", {}), core::kCurrentEdition);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->format, core::ModelFormat::ONNX);
  EXPECT_FALSE(result->param_count || result->layer_count || result->memory_footprint_mb);
}

// The extension alone decides the reader: GGUF content under an .onnx name goes to the ONNX
// decoder and fails on its first byte.
TEST_F(ParseOnnxFile, GgufFileNamedOnnx) {
  const auto path = write("model.onnx", raw("GGUF\x03") + repeat(0, 11));
  const auto result = parse_model(path, core::kCurrentEdition);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "decode ONNX protobuf: invalid wire type 7 for field 8 at offset 0");
}

// Failures before decoding carry "read ONNX file" and the path, with either the system's text or
// the reader's own "not a regular file" as the cause. A directory keeps the system's wording,
// unlike the FIFO and the device.
TEST_F(ParseOnnxFile, UnreadablePathsNameThePathAndTheSystemError) {
  // Opening a FIFO for reading would wait for a writer: the reader must refuse it at once.
  const auto fifo = temp_.path() / "fifo.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {temp_.path() / "missing.onnx", "No such file or directory"},
      {temp_.path() / "missing" / "model.onnx", "No such file or directory"},
      {temp_.path(), "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path.native());
    const auto result = parse_onnx(path, core::kCurrentEdition);
    ASSERT_FALSE(result);
    const auto messages = result.error().chain_messages();
    ASSERT_EQ(messages.size(), 2u) << result.error().chain_text();
    EXPECT_EQ(messages[0], "read ONNX file: " + path.native());
    EXPECT_EQ(messages[1], cause);
  }
}

// The byte 0xff cannot occur in UTF-8, so the message must show U+FFFD, encoded EF BF BD, in its
// place. The file is not created, because a failed open is what puts the path in a message.
TEST_F(ParseOnnxFile, PathIsShownInItsDisplayForm) {
  const auto result = parse_onnx(temp_.path() / "bad\xff.onnx", core::kCurrentEdition);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "read ONNX file: " + (temp_.path() / "bad\xEF\xBF\xBD.onnx").native());
}

TEST_F(ParseOnnxFile, MessagesOver2GiBAreRejectedUnread) {
  // The largest size protobuf can parse is accepted for decoding (and fails on its first zero
  // byte); one byte more is refused before any byte is read.
  const auto largest = parse_onnx(sparse("largest.onnx", INT_MAX), core::kCurrentEdition);
  ASSERT_FALSE(largest);
  EXPECT_EQ(largest.error().chain_text(), "decode ONNX protobuf: invalid field number 0 at offset 0");

  // Widened to `off_t` before adding 1, since INT_MAX + 1 would overflow `int`. The refusal is
  // reported as a decoding error, not as a failure to read the file.
  const auto over = parse_onnx(sparse("over.onnx", off_t{INT_MAX} + 1), core::kCurrentEdition);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().chain_text(),
            "decode ONNX protobuf: message of 2147483648 bytes exceeds the protobuf limit of 2147483647 bytes");
}

}  // namespace
}  // namespace quenrith::model_ir
