/*
 * Feeds parse_gguf files built byte by byte and checks what comes back: the whole error chain for
 * broken input, and figures, notes and tensors for readable input. Most tests assemble bytes with
 * GgufBytes, let the fixture write them to one path and parse them, and compare texts made by
 * describe or tensor_list. The counts in a header are given apart from the entries that follow, so
 * a test has to keep the two in step or break them deliberately. Three sweeps cut a file at
 * successive bytes, and the last test reads real files from a directory fixed at build time.
 */
#include "model-ir/gguf_reader.hpp"
#include "model-ir/gguf_file_type.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/kit/gguf_bytes.hpp"
#include "tests/kit/temp_dir.hpp"

// Expected descriptions name only the fields that are present; the rest are meant to stay
// absent, which is what the designated initializers leave them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quenrith::model_ir {
namespace {

using testing::GgufBytes;
using T = GgufValueType;
// All 64 bits set. As a length or count it is larger than any file can satisfy, and as the bits of
// an Int64 it is -1, so one constant serves both the too-large and the below-zero cases.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// An integer key whose value is cut off is passed over silently, so a cut there surfaces at the
// next key.
constexpr const char* kNextKeyFails = "read KV key";

// Turns a description into one line of text, so that a mismatch prints all its figures at once. It
// leaves out file_type, vocabulary_size and tensors; tests that care about those compare them
// separately. A new field of ModelIR stays untested by the table tests until it is added here.
std::string describe(const ModelIR& model) {
  // An absent value prints as "-", which keeps it apart from a stored 0: a model with zero KV
  // heads and one that names none give different texts.
  const auto show = [](const auto& value) { return value ? fmt::format("{}", *value) : std::string("-"); };
  // The figures print with "{}", the shortest text that reads back as the same number, so two
  // doubles that differ in their last bit differ here as well. The fixed-order KV cache case
  // depends on this: 0.020980834960937503 must not pass for 0.0209808349609375.
  return fmt::format(
      "format={} param_count={} architecture={} context_length={} layer_count={} hidden_size={} "
      "attention_head_count={} attention_head_count_kv={} feed_forward_length={} kv_cache_size_mb={} "
      "memory_footprint_mb={} flops_per_token={} attention_key_length={} attention_value_length={} "
      "sliding_window={} sliding_window_pattern={} notes=[{}]",
      core::to_text(model.format), show(model.param_count), show(model.architecture),
      show(model.context_length), show(model.layer_count), show(model.hidden_size),
      show(model.attention_head_count), show(model.attention_head_count_kv), show(model.feed_forward_length),
      show(model.kv_cache_size_mb), show(model.memory_footprint_mb), show(model.flops_per_token),
      show(model.attention_key_length), show(model.attention_value_length), show(model.sliding_window),
      show(model.sliding_window_pattern), fmt::join(model.notes, " | "));
}

// googletest builds a new fixture object for each TEST_F, so each test starts with its own dir_.
// Within a test the files written through it share one path, and only the latest exists.
class GgufReaderTest : public ::testing::Test {
 protected:
  // Puts the bytes at model.gguf and returns that path. The next call replaces the file, so a path
  // kept from an earlier call then names the newer bytes.
  std::filesystem::path write(std::string_view bytes) {
    const auto path = dir_.path() / "model.gguf";
    // A fresh file each time: rewriting one in place makes the file system flush it on close.
    std::filesystem::remove(path);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes it. The bytes are therefore in the file before the path is returned and the reader
    // opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Writes and reads in one step. The current edition is the default; tests that compare editions
  // pass the other one explicitly.
  core::Result<ModelIR> parse(std::string_view bytes, const core::Edition& edition = core::kCurrentEdition) {
    return parse_gguf(write(bytes), edition);
  }

  testing::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Failures: the whole cause chain, outermost first.

struct FailureCase {
  // Shown when a check fails and used for nothing else, so it need not be unique: the eight
  // cut-short parameter counts share one name.
  const char* name;
  // A std::string with its own length, because GGUF integers are full of zero bytes that would end
  // a C string early.
  std::string bytes;
  // Compared whole with the error's messages, so a missing, extra or reordered layer fails the
  // test just as a changed wording does.
  std::vector<std::string> chain;
};

// Builds the hand-written cases first and then appends those that differ only by value type, for
// which the expected messages are formatted from the type's name and width.
std::vector<FailureCase> failure_cases() {
  // The announced entry count is whatever is passed, whether or not entries follow. h(1) with
  // nothing after it is how the "entries missing" case makes the reader look for a key at the end
  // of the file.
  const auto h = [](std::uint64_t kv_count) { return GgufBytes().header(kv_count); };
  // Each count of bytes left is what remains after the last successful read: "GGUF\x03\x00" has
  // six bytes, the magic takes four, so the version finds 2 of 4. The array cases sit just past a
  // limit: 6 strings need at least 48 bytes where 42 are left, and 4 inner arrays need 4 × 12 = 48
  // where 47 are left. For 2^63 elements of 8 bytes the product is 2^66, which wraps to 0 in 64
  // bits, so a check that simply multiplied would let that count through.
  std::vector<FailureCase> cases = {
      {"empty file", "", {"read GGUF magic", "unexpected end of file: 4 bytes needed, 0 left"}},
      {"short magic", "GGU", {"read GGUF magic", "unexpected end of file: 4 bytes needed, 3 left"}},
      {"zip archive",
       GgufBytes().raw("PK\x03\x04\x14\x00\x00\x00").bytes,
       {"not a GGUF file (bad magic: [80, 75, 3, 4])"}},
      {"magic wrong in its last byte",
       GgufBytes().raw("GGUf\x03\x00\x00\x00").bytes,
       {"not a GGUF file (bad magic: [71, 71, 85, 102])"}},
      {"short version",
       GgufBytes().raw("GGUF\x03\x00").bytes,
       {"read GGUF version", "unexpected end of file: 4 bytes needed, 2 left"}},
      {"version 0", GgufBytes().raw("GGUF").u32(0).bytes, {"unsupported GGUF version 0; expected 1\u20133"}},
      {"version 4",
       GgufBytes().raw("GGUF").u32(4).u64(0).u64(0).bytes,
       {"unsupported GGUF version 4; expected 1\u20133"}},
      {"short tensor count",
       GgufBytes().raw("GGUF").u32(3).raw("1234567").bytes,
       {"read tensor_count", "unexpected end of file: 8 bytes needed, 7 left"}},
      {"short kv count",
       GgufBytes().raw("GGUF").u32(3).u64(0).raw("1").bytes,
       {"read kv_count", "unexpected end of file: 8 bytes needed, 1 left"}},
      {"entries missing", h(1).bytes, {"read KV key", "unexpected end of file: 8 bytes needed, 0 left"}},
      {"key cut short",
       h(1).u64(10).raw("gen").bytes,
       {"read KV key", "string length 10 exceeds the 3 bytes left in the file"}},
      {"absurd key length",
       h(1).u64(kU64Max).bytes,
       {"read KV key", "string length 18446744073709551615 exceeds the 0 bytes left in the file"}},
      {"value type cut short",
       h(1).str("general.name").raw("\x08\x00").bytes,
       {"read KV value type", "unexpected end of file: 4 bytes needed, 2 left"}},
      // The type is checked before the key is looked at, even for keys that would be skipped.
      {"value type 13",
       h(1).key("general.name", T(13)).str("x").bytes,
       {"unknown value type 13 for key 'general.name'"}},
      {"value type 13 on parameter count",
       h(1).key("general.parameter_count", T(13)).u64(7).bytes,
       {"unknown value type 13 for key 'general.parameter_count'"}},
      {"largest value type code",
       h(1).key("llama.block_count", T(0xffffffff)).bytes,
       {"unknown value type 4294967295 for key 'llama.block_count'"}},
      {"key with invalid UTF-8",
       h(1).key("a\377b", T(13)).bytes,
       {"unknown value type 13 for key 'a\uFFFDb'"}},
      {"architecture cut short",
       h(1).key("general.architecture", T::String).u64(5).raw("ll").bytes,
       {"read general.architecture value", "string length 5 exceeds the 2 bytes left in the file"}},
      {"architecture of another type cut short",
       h(1).key("general.architecture", T::Uint64).raw("abc").bytes,
       {"skip general.architecture (unexpected type)", "seek past scalar value",
        "Uint64 value of 8 bytes exceeds the 3 bytes left in the file"}},
      {"skipped scalar cut short",
       h(1).key("general.quantization_version", T::Uint32).raw("\x01").bytes,
       {"skip key 'general.quantization_version'", "seek past scalar value",
        "Uint32 value of 4 bytes exceeds the 1 byte left in the file"}},
      {"key without a dot",
       h(1).key("nodot", T::Float32).bytes,
       {"skip key 'nodot'", "seek past scalar value",
        "Float32 value of 4 bytes exceeds the 0 bytes left in the file"}},
      {"skipped string length cut short",
       h(1).key("general.name", T::String).raw("\x05\x00\x00\x00").bytes,
       {"skip key 'general.name'", "string length in skip",
        "unexpected end of file: 8 bytes needed, 4 left"}},
      {"skipped string longer than the file",
       h(1).key("general.name", T::String).u64(100).raw("llama").bytes,
       {"skip key 'general.name'", "seek past string value",
        "string length 100 exceeds the 5 bytes left in the file"}},
      {"array element type cut short",
       h(1).key("tokenizer.ggml.tokens", T::Array).raw("\x08").bytes,
       {"skip key 'tokenizer.ggml.tokens'", "array element type",
        "unexpected end of file: 4 bytes needed, 1 left"}},
      {"array element count cut short",
       h(1).key("tokenizer.ggml.tokens", T::Array).u32(8).raw("\x01\x00").bytes,
       {"skip key 'tokenizer.ggml.tokens'", "array element count",
        "unexpected end of file: 8 bytes needed, 2 left"}},
      {"array element type 13",
       h(1).key("tokenizer.ggml.tokens", T::Array).array(T(13), 1).bytes,
       {"skip key 'tokenizer.ggml.tokens'", "unknown array element type 13"}},
      {"nested array element type 13",
       h(1).key("x.nested", T::Array).array(T::Array, 2).array(T::Uint8, 1).raw("\x01").array(T(13), 0).bytes,
       {"skip key 'x.nested'", "skip array element", "unknown array element type 13"}},
      // 11 × 4 bytes do not fit into 42; 10 × 4 would.
      {"scalar array longer than the file",
       h(1).key("x.scores", T::Array).array(T::Uint32, 11).raw(std::string(42, 'x')).bytes,
       {"skip key 'x.scores'", "array element count",
        "array of 11 Uint32 elements exceeds the 42 bytes left in the file"}},
      // Every string element takes at least its 8-byte length.
      {"string array longer than the file",
       h(1).key("x.tokens", T::Array).array(T::String, 6).raw(std::string(42, 'x')).bytes,
       {"skip key 'x.tokens'", "array element count",
        "array of 6 String elements exceeds the 42 bytes left in the file"}},
      // Every array element takes at least its type and count.
      {"nested arrays longer than the file",
       h(1).key("x.nested", T::Array).array(T::Array, 4).raw(std::string(47, 'x')).bytes,
       {"skip key 'x.nested'", "array element count",
        "array of 4 Array elements exceeds the 47 bytes left in the file"}},
      {"string element longer than the file",
       h(1).key("x.tokens", T::Array).array(T::String, 2).str("a").u64(1000).raw(std::string(20, 'x')).bytes,
       {"skip key 'x.tokens'", "skip array element", "seek past string value",
        "string length 1000 exceeds the 20 bytes left in the file"}},
      {"string element length cut short",
       h(1).key("x.tokens", T::Array).array(T::String, 2).str("abcdefghijklmnop").raw("\x01\x00").bytes,
       {"skip key 'x.tokens'", "skip array element", "string length in skip",
        "unexpected end of file: 8 bytes needed, 2 left"}},
      // A count of 2^63 in the last entry: no skip may run past the end, and no product overflows.
      {"2^63 bytes in the last entry",
       h(1).key("x.blob", T::Array).array(T::Uint8, 1ull << 63).bytes,
       {"skip key 'x.blob'", "array element count",
        "array of 9223372036854775808 Uint8 elements exceeds the 0 bytes left in the file"}},
      {"2^63 u64 elements",
       h(1).key("x.blob", T::Array).array(T::Uint64, 1ull << 63).raw(std::string(16, 'x')).bytes,
       {"skip key 'x.blob'", "array element count",
        "array of 9223372036854775808 Uint64 elements exceeds the 16 bytes left in the file"}},
      // An integer-valued key of another type whose value cannot be passed over fails there, in
      // the middle as in the last entry, and names its own failure: read on, the next entry would
      // start inside this value.
      {"integer key of another type longer than the file",
       h(2).key("llama.context_length", T::String).u64(100).raw("llama").bytes,
       {"skip key 'llama.context_length'", "seek past string value",
        "string length 100 exceeds the 5 bytes left in the file"}},
      {"integer key of another type longer than the file in the last entry",
       h(1).key("llama.feed_forward_length", T::Array).array(T::Uint32, 3).raw("\x01").bytes,
       {"skip key 'llama.feed_forward_length'", "array element count",
        "array of 3 Uint32 elements exceeds the 1 byte left in the file"}},
      {"2^63 strings",
       h(1).key("x.blob", T::Array).array(T::String, 1ull << 63).str("a").bytes,
       {"skip key 'x.blob'", "array element count",
        "array of 9223372036854775808 String elements exceeds the 9 bytes left in the file"}},
  };

  // Parameter count: the types that cannot be coerced are named, and nothing is read.
  for (const T type : {T::Float32, T::Bool, T::String, T::Array, T::Float64}) {
    // Copied into a string because both expected messages use it: the outer one names the type
    // that was stored, the inner one the type that was refused.
    const std::string name(gguf_value_type_name(type));
    // Eight zero bytes follow the type, so a Float32, Bool or Float64 value would be complete. The
    // type itself is then the reason for the failure and not the end of the file.
    cases.push_back({"parameter count of a non-integer type",
                     h(1).key("general.parameter_count", type).u64(0).bytes,
                     {fmt::format("read general.parameter_count (type={})", name),
                      fmt::format("cannot coerce value type {} to u64", name)}});
  }
  // Parameter count cut short: each integer type has its own read message.
  const std::pair<T, const char*> reads[] = {
      {T::Uint8, "read uint8 value"},   {T::Int8, "read int8 value (reinterp)"},
      {T::Uint16, "read uint16 value"}, {T::Int16, "read int16 value (reinterp)"},
      {T::Uint32, "read uint32 value"}, {T::Int32, "read int32 value (reinterp)"},
      {T::Uint64, "read uint64 value"}, {T::Int64, "read int64 value (reinterp)"},
  };
  // Unlike the other integer figures, a parameter count that is cut short must fail at its own
  // key, with a message for its exact type beneath the one that names the key.
  for (const auto& [type, message] : reads) {
    // The optional can be dereferenced unchecked because it is empty for String and Array alone,
    // and neither is in the list above.
    const std::uint64_t width = *gguf_fixed_size(type);
    // Leaves the value one byte short. Uint64 gets 7 bytes and reports "8 bytes needed, 7 left";
    // Uint8 gets none and reports "1 byte needed, 0 left", which is why the plural depends on the
    // width.
    cases.push_back(
        {"parameter count cut short",
         h(1).key("general.parameter_count", type).raw(std::string(width - 1, '\0')).bytes,
         {fmt::format("read general.parameter_count (type={})", gguf_value_type_name(type)), message,
          fmt::format("unexpected end of file: {} byte{} needed, {} left", width, width == 1 ? "" : "s",
                      width - 1)}});
  }
  return cases;
}

// Runs the whole failure table under the current edition. Both the refusal and the complete chain
// matter, since an error with the right cause under the wrong key would mislead whoever reads it.
TEST_F(GgufReaderTest, EveryFailureCarriesItsMessageAndCause) {
  for (const FailureCase& c : failure_cases()) {
    auto result = parse(c.bytes);
    // ASSERT leaves the test at once, so the next line asks for an error only when there is one.
    // The price is that cases after an unexpected success do not run.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain_messages(), c.chain) << c.name;
  }
}

// Covers files that are refused before a single byte is read. The outer message carries the path
// and the inner one the reason, so the caller can tell a missing file from one of the wrong kind.
TEST_F(GgufReaderTest, UnopenableFilesNameThePathAndTheSystemError) {
  const auto directory = dir_.path() / "dir.gguf";
  std::filesystem::create_directory(directory);
  // Opening a FIFO for reading would wait for a writer: the reader must refuse it at once.
  const auto fifo = dir_.path() / "fifo.gguf";
  // Must succeed before the loop: without the FIFO its case would meet a path that does not exist
  // and report that instead. Mode 0600 lets the owner read and write, so permissions are not what
  // stops the reader.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first two causes are the system's own texts for a missing path and for a directory; the
  // FIFO and the character device share a message of the reader's own.
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {dir_.path() / "missing.gguf", "No such file or directory"},
      {directory, "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& [path, cause] : cases) {
    // Adds the path to any failure reported during this round, since the assertions below do not
    // name it themselves.
    SCOPED_TRACE(path.native());
    // Calls the reader directly, because parse() would write a regular file and read that one.
    const auto result = parse_gguf(path, core::kCurrentEdition);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_messages(), (std::vector<std::string>{"open GGUF file: " + path.string(), cause}));
  }
}

// Compares the number of open descriptors before and after many reads. It needs Linux's /proc and
// assumes that nothing else in the process opens or closes files in the meantime.
TEST_F(GgufReaderTest, ClosesTheFileWhateverTheOutcome) {
  // Listing the directory opens a descriptor of its own, which is counted too. It is there in both
  // counts, so it cancels out when they are compared.
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = open_descriptors();
  // Repeats four outcomes twenty times. A descriptor left open on just one of the paths would
  // raise the final count by 20.
  for (int i = 0; i < 20; ++i) {
    // The path that succeeds: one entry announced, one entry present.
    EXPECT_TRUE(parse(GgufBytes().header(1).kv("llama.block_count", T::Uint32, 32).bytes));
    // Fails in the header, at the version, before any entry is looked at.
    EXPECT_FALSE(parse(GgufBytes().raw("GGUF").u32(9).bytes));
    // Two entries are announced and one is written, so the failure comes after an entry was
    // already read, at the second key.
    EXPECT_FALSE(parse(GgufBytes().header(2).kv_str("general.name", "x").bytes));
    // An empty file is a path of its own, since mmap refuses a length of zero. It still has to end
    // in an ordinary failure with the file closed.
    EXPECT_FALSE(parse(""));
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Checks the bound from both sides: far too deep must fail with an error instead of exhausting the
// stack, and exactly sixteen levels must still be read.
TEST_F(GgufReaderTest, ArrayNestingIsBounded) {
  // Thousands of levels, each a one-element array: every level fits into the file, so only
  // the nesting bound stops the descent.
  constexpr int kLevels = 5000;
  GgufBytes deep = GgufBytes().header(1).key("x.deep", T::Array);
  // Each level adds 12 bytes, a 4-byte element type and an 8-byte count of 1, so the next level
  // always begins right where the element is expected.
  for (int i = 0; i < kLevels; ++i) deep.array(T::Array, 1);
  // Ends the chain with an empty array, so the bytes are well-formed down to the last level and
  // the depth is the one thing wrong with them.
  deep.array(T::Uint8, 0);
  auto result = parse(deep.bytes);
  ASSERT_FALSE(result);
  std::vector<std::string> chain{"skip key 'x.deep'"};
  // The key's own value is level 1. Sixteen steps into an element lead to level 17, which is
  // refused, and on the way back each of those steps adds its own message: hence sixteen equal
  // lines before the bound's.
  chain.insert(chain.end(), 16, "skip array element");
  chain.push_back("arrays nested deeper than 16 levels");
  EXPECT_EQ(result.error().chain_messages(), chain);

  // Sixteen levels are still read, and the entry after them too.
  GgufBytes sixteen = GgufBytes().header(2).key("x.deep", T::Array);
  // Fifteen arrays of arrays plus the array of strings below make sixteen levels, the deepest that
  // is accepted.
  for (int i = 0; i < 15; ++i) sixteen.array(T::Array, 1);
  // The block count is found only if the skip of all sixteen levels, down to the string "leaf",
  // ended on the right byte.
  sixteen.array(T::String, 1).str("leaf").kv("llama.block_count", T::Uint32, 3);
  result = parse(sixteen.bytes);
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->layer_count, 3u);
}

// ---------------------------------------------------------------------------------------------
// What the metadata yields.

struct ReadCase {
  // Shown in front of the two texts when they differ, and together with the error chain when the
  // read fails.
  const char* name;
  std::string bytes;
  // Fields not named stay absent and are expected to be absent in the result, so a figure that
  // appears unasked fails the case as well. Notes are compared in order, too.
  ModelIR expected;
};

// Builds pairs of file bytes and expected description. Many start from the same four llama entries
// and state only what one or two further entries change.
std::vector<ReadCase> read_cases() {
  const auto h = [](std::uint64_t kv_count) { return GgufBytes().header(kv_count); };
  // Announces four entries plus `extra`, and the caller must append exactly that many. One too few
  // ends in a failed "read KV key"; one too many would be left unread and test nothing.
  const auto llama = [&](std::uint64_t extra) {
    // These four give a KV cache size even without KV heads. With 32 heads of 4096 / 32 = 128
    // each, 2 × 32 layers × 32 heads × 128 × 4096 tokens × 2 bytes is 2147483648 bytes, or 2048
    // MB. llama_figures leaves that figure out, so each case has to state its own.
    return h(4 + extra)
        .kv("llama.block_count", T::Uint32, 32)
        .kv("llama.embedding_length", T::Uint32, 4096)
        .kv("llama.context_length", T::Uint32, 4096)
        .kv("llama.attention.head_count", T::Uint32, 32);
  };
  // No tensor infos follow: 12 × 32 × 4096² parameters, 2 FLOPs and 2 bytes each.
  const ModelIR llama_figures{.param_count = 6442450944,
                              .context_length = 4096,
                              .layer_count = 32,
                              .hidden_size = 4096,
                              .attention_head_count = 32,
                              .memory_footprint_mb = 12288.0,
                              .flops_per_token = 12884901888.0};
  // Takes the model by value, so the change is made to a copy and llama_figures stays the same for
  // the cases that follow.
  const auto with = [](ModelIR model, auto change) {
    change(model);
    return model;
  };
  // Memory and FLOPs follow the parameter count, two bytes and two operations each: 7 parameters
  // give 14 / 1048576 MB and 14 FLOPs. At the largest accepted shape the estimate is 12 × 1024 ×
  // 131072² = 211106232532992, still under the bound of 1000000000000000, so an estimate from
  // accepted figures neither overflows nor needs a note. Where a figure occurs twice the cases fix
  // which entry wins: the last for parameter count, architecture string and head count, the first
  // for context length.
  return {
      {"no entries", h(0).bytes, ModelIR{}},
      {"version 1 reads 64-bit counts", GgufBytes().header(1, 1).kv("llama.block_count", T::Uint32, 5).bytes,
       ModelIR{.layer_count = 5}},
      {"version 2", GgufBytes().header(1, 2).kv("llama.block_count", T::Uint32, 5).bytes,
       ModelIR{.layer_count = 5}},
      {"parameter count", h(1).kv("general.parameter_count", T::Uint32, 7).bytes,
       ModelIR{.param_count = 7, .memory_footprint_mb = 14.0 / 1048576, .flops_per_token = 14.0}},
      {"parameter count, last one wins",
       h(2).kv("general.parameter_count", T::Uint64, 5).kv("general.parameter_count", T::Int8, 1).bytes,
       ModelIR{.param_count = 1, .memory_footprint_mb = 2.0 / 1048576, .flops_per_token = 2.0}},
      {"parameter count beats the estimate",
       h(3).kv("llama.block_count", T::Uint32, 2)
           .kv("general.parameter_count", T::Uint32, 7)
           .kv("llama.embedding_length", T::Uint32, 3)
           .bytes,
       ModelIR{.param_count = 7,
               .layer_count = 2,
               .hidden_size = 3,
               .memory_footprint_mb = 14.0 / 1048576,
               .flops_per_token = 14.0}},
      {"estimate from block count and embedding length",
       h(2).kv("llama.block_count", T::Uint32, 32).kv("llama.embedding_length", T::Uint32, 4096).bytes,
       ModelIR{.param_count = 6442450944,
               .layer_count = 32,
               .hidden_size = 4096,
               .memory_footprint_mb = 12288.0,
               .flops_per_token = 12884901888.0}},
      {"no estimate from a block count beyond any model's",
       h(2).kv("x.block_count", T::Uint64, 1ull << 62).kv("x.embedding_length", T::Uint64, 2).bytes,
       ModelIR{.hidden_size = 2,
               .notes = {"x.block_count is 4611686018427387904, more than any model has (at most 1024): ignored"}}},
      {"the estimate at the largest block count and width",
       h(2).kv("x.block_count", T::Uint32, 1024).kv("x.embedding_length", T::Uint32, 131072).bytes,
       ModelIR{.param_count = 211106232532992,
               .layer_count = 1024,
               .hidden_size = 131072,
               .memory_footprint_mb = 402653184.0,
               .flops_per_token = 422212465065984.0}},
      {"negative block count and width",
       h(2).kv("llama.block_count", T::Int32, static_cast<std::uint32_t>(-5))
           .kv("llama.embedding_length", T::Int32, static_cast<std::uint32_t>(-64))
           .bytes,
       ModelIR{.notes = {"llama.block_count is -5, below zero: ignored",
                         "llama.embedding_length is -64, below zero: ignored"}}},
      {"a stored parameter count beyond any model's leaves the estimate to decide",
       h(3).kv("general.parameter_count", T::Uint64, kU64Max)
           .kv("llama.block_count", T::Uint32, 32)
           .kv("llama.embedding_length", T::Uint32, 4096)
           .bytes,
       ModelIR{.param_count = 6442450944,
               .layer_count = 32,
               .hidden_size = 4096,
               .memory_footprint_mb = 12288.0,
               .flops_per_token = 12884901888.0,
               .notes = {"general.parameter_count is 18446744073709551615, more than any model has (at most "
                         "1000000000000000): ignored"}}},
      {"more KV heads than heads", llama(1).kv("llama.attention.head_count_kv", T::Uint32, 33).bytes,
       with(llama_figures,
            [](ModelIR& m) {
              // 33 KV heads on 32 heads cannot both be right, and nothing tells which is wrong, so
              // both go. Without a head count there is no head width, and the cache size stays
              // absent as it is in llama_figures.
              m.attention_head_count.reset();
              // One note for the pair, naming both keys and both numbers, and not one note for
              // each dropped figure.
              m.notes = {"llama.attention.head_count_kv is 33, more than the 32 of llama.attention.head_count: "
                         "both head counts ignored"};
            })},
      {"as many KV heads as heads", llama(1).kv("llama.attention.head_count_kv", T::Uint32, 32).bytes,
       with(llama_figures,
            [](ModelIR& m) {
              m.attention_head_count_kv = 32;
              // The same 2048 MB as in the case without KV heads: an absent KV head count stands
              // for as many as there are heads.
              m.kv_cache_size_mb = 2048.0;
            })},
      {"a feed-forward length beyond any model's", h(1).kv("llama.feed_forward_length", T::Uint32, 1u << 21).bytes,
       ModelIR{.notes = {"llama.feed_forward_length is 2097152, more than any model has (at most 1048576): ignored"}}},
      {"a head count beyond any model's", h(1).kv("llama.attention.head_count", T::Uint32, 16385).bytes,
       ModelIR{.notes = {"llama.attention.head_count is 16385, more than any model has (at most 16384): ignored"}}},
      {"KV cache without KV heads", llama(0).bytes,
       with(llama_figures, [](ModelIR& m) { m.kv_cache_size_mb = 2048.0; })},
      {"KV cache with 8 KV heads", llama(1).kv("llama.attention.head_count_kv", T::Uint32, 8).bytes,
       with(llama_figures,
            [](ModelIR& m) {
              m.attention_head_count_kv = 8;
              // A quarter of the heads keep keys and values, 8 of 32, so the cache shrinks from
              // 2048 to 512 MB.
              m.kv_cache_size_mb = 512.0;
            })},
      {"zero KV heads", llama(1).kv("llama.attention.head_count_kv", T::Uint32, 0).bytes,
       with(llama_figures,
            [](ModelIR& m) {
              // A stored 0 is a figure and not a gap: falling back to the head count here would
              // report 2048 MB.
              m.attention_head_count_kv = 0;
              // Present and zero. In the next case it is the head count that is 0, and there the
              // cache size must stay absent, because the head width would need a division by zero.
              m.kv_cache_size_mb = 0.0;
            })},
      {"zero heads", llama(1).kv("llama.attention.head_count", T::Uint32, 0).bytes,
       with(llama_figures, [](ModelIR& m) { m.attention_head_count = 0; })},
      // Width over heads is a third here: multiplying in the fixed order rounds to
      // 22000.000000000004 bytes, where 2·L·K·E·C·2 / H would give 22000 exactly.
      {"KV cache is multiplied in a fixed order",
       h(5).kv("q.block_count", T::Uint32, 5)
           .kv("q.embedding_length", T::Uint32, 100)
           .kv("q.context_length", T::Uint32, 11)
           .kv("q.attention.head_count", T::Uint32, 3)
           .kv("q.attention.head_count_kv", T::Uint32, 3)
           .bytes,
       ModelIR{.param_count = 600000,
               .context_length = 11,
               .layer_count = 5,
               .hidden_size = 100,
               .attention_head_count = 3,
               .attention_head_count_kv = 3,
               .kv_cache_size_mb = 0.020980834960937503,
               .memory_footprint_mb = 1.1444091796875,
               .flops_per_token = 1200000.0}},
      {"first context length wins",
       h(2).kv("llama.context_length", T::Uint32, 4096).kv("llama.context_length", T::Uint32, 8192).bytes,
       ModelIR{.context_length = 4096}},
      {"last head count wins",
       h(2).kv("llama.attention.head_count", T::Uint32, 32).kv("x.attention.head_count", T::Uint8, 8).bytes,
       ModelIR{.attention_head_count = 8}},
      {"a later head count of another type clears it",
       llama(1).kv("llama.attention.head_count", T::Float32, 0x42000000).bytes,
       with(llama_figures, [](ModelIR& m) { m.attention_head_count.reset(); })},
      {"a suffix key of another type stays open for a later entry",
       h(2).kv("llama.block_count", T::Float32, 0x42000000).kv("llama.block_count", T::Uint16, 40).bytes,
       ModelIR{.layer_count = 40}},
      {"per-layer KV heads are skipped",
       llama(2)
           .key("llama.attention.head_count_kv", T::Array)
           .array(T::Int32, 3)
           .le(8, 4)
           .le(8, 4)
           .le(4, 4)
           .kv("llama.feed_forward_length", T::Uint32, 11008)
           .bytes,
       with(llama_figures,
            [](ModelIR& m) {
              // This entry stands after the array, so finding it shows that the three 4-byte
              // elements were passed over exactly.
              m.feed_forward_length = 11008;
              // The per-layer counts 8, 8 and 4 are not taken up, so the figure is worked out as
              // if no KV heads were stored, with all 32 heads.
              m.kv_cache_size_mb = 2048.0;
            })},
      {"stored key and value widths are kept",
       llama(2).kv("llama.attention.key_length", T::Uint32, 192).kv("llama.attention.value_length", T::Uint16, 64).bytes,
       with(llama_figures,
            [](ModelIR& m) {
              // 192 differs from the 4096 / 32 = 128 that width over heads gives, so mixing up the
              // stored and the derived width would show in the texts.
              m.attention_key_length = 192;
              m.attention_value_length = 64;
              // Kept for the plan; the description's own figure still takes width over heads.
              m.kv_cache_size_mb = 2048.0;
            })},
      {"gemma3's window and head widths are kept",
       h(9).kv_str("general.architecture", "gemma3")
           .kv("gemma3.block_count", T::Uint32, 12)
           .kv("gemma3.embedding_length", T::Uint32, 1152)
           .kv("gemma3.context_length", T::Uint32, 32768)
           .kv("gemma3.attention.head_count", T::Uint32, 4)
           .kv("gemma3.attention.head_count_kv", T::Uint32, 1)
           .kv("gemma3.attention.key_length", T::Uint32, 256)
           .kv("gemma3.attention.value_length", T::Uint32, 256)
           .kv("gemma3.attention.sliding_window", T::Uint32, 512)
           .bytes,
       ModelIR{.param_count = 12ull * 12 * 1152 * 1152,
               .architecture = "gemma3",
               .context_length = 32768,
               .layer_count = 12,
               .hidden_size = 1152,
               .attention_head_count = 4,
               .attention_head_count_kv = 1,
               // The description's figure: every layer at the whole context, heads 1152 / 4 wide.
               .kv_cache_size_mb = 2.0 * 12 * 1 * 288 * 32768 * 2 / 1048576,
               .memory_footprint_mb = 12.0 * 12 * 1152 * 1152 * 2 / 1048576,
               .flops_per_token = 12.0 * 12 * 1152 * 1152 * 2,
               .attention_key_length = 256,
               .attention_value_length = 256,
               .sliding_window = 512}},
      {"a stored window period", h(1).kv("gemma3.attention.sliding_window_pattern", T::Uint32, 4).bytes,
       ModelIR{.sliding_window_pattern = 4}},
      {"a per-layer window pattern is passed over",
       h(2).key("gemma3.attention.sliding_window_pattern", T::Array)
           .array(T::Bool, 2)
           .le(1, 1)
           .le(0, 1)
           .kv("gemma3.attention.sliding_window", T::Uint32, 512)
           .bytes,
       ModelIR{.sliding_window = 512}},
      {"attention widths, window and period beyond any model's",
       h(5).kv("x.attention.key_length", T::Uint32, 131073)
           .kv("x.attention.value_length", T::Int32, static_cast<std::uint32_t>(-1))
           .kv("x.attention.sliding_window", T::Uint64, (1ull << 27) + 1)
           .kv("x.attention.sliding_window_pattern", T::Uint32, 1025)
           .kv("x.attention.key_length_swa", T::Uint32, 64)
           .bytes,
       ModelIR{.notes = {"x.attention.key_length is 131073, more than any model has (at most 131072): ignored",
                         "x.attention.value_length is -1, below zero: ignored",
                         "x.attention.sliding_window is 134217729, more than any model has (at most 134217728): ignored",
                         "x.attention.sliding_window_pattern is 1025, more than any model has (at most 1024): ignored"}}},
      {"architecture", h(1).kv_str("general.architecture", "llama").bytes, ModelIR{.architecture = "llama"}},
      {"architecture of another type is skipped", h(1).kv("general.architecture", T::Uint32, 7).bytes,
       ModelIR{}},
      {"architecture keeps an earlier string",
       h(2).kv_str("general.architecture", "llama").kv("general.architecture", T::Uint32, 7).bytes,
       ModelIR{.architecture = "llama"}},
      {"architecture, last string wins",
       h(2).kv_str("general.architecture", "llama").kv_str("general.architecture", "phi3").bytes,
       ModelIR{.architecture = "phi3"}},
      {"architecture with invalid UTF-8", h(1).kv_str("general.architecture", "ll\377ama").bytes,
       ModelIR{.architecture = "ll\uFFFDama"}},
      {"key with invalid UTF-8 still matches its suffix",
       h(1).kv("\xfe\xff.block_count", T::Uint32, 12).bytes, ModelIR{.layer_count = 12}},
      {"Int32 -1 context length", h(1).kv("llama.context_length", T::Int32, 0xffffffff).bytes,
       ModelIR{.notes = {"llama.context_length is -1, below zero: ignored"}}},
      {"Int8 -1 context length", h(1).kv("llama.context_length", T::Int8, 0xff).bytes,
       ModelIR{.notes = {"llama.context_length is -1, below zero: ignored"}}},
      {"Int64 context length at the bound", h(1).kv("llama.context_length", T::Int64, 1ull << 27).bytes,
       ModelIR{.context_length = 134217728}},
      {"figures beyond 32 bits are ignored, not cut to their low bits",
       h(4).kv("x.block_count", T::Uint64, (1ull << 32) + 5)
           .kv("x.context_length", T::Uint64, (1ull << 33) + 7)
           .kv("x.attention.head_count", T::Int64, (1ull << 32) + 2)
           .kv("x.feed_forward_length", T::Uint64, 1ull << 40)
           .bytes,
       ModelIR{.notes = {"x.block_count is 4294967301, more than any model has (at most 1024): ignored",
                         "x.context_length is 8589934599, more than any model has (at most 134217728): ignored",
                         "x.attention.head_count is 4294967298, more than any model has (at most 16384): ignored",
                         "x.feed_forward_length is 1099511627776, more than any model has (at most 1048576): "
                         "ignored"}}},
      {"only the part after the last dot counts",
       h(4).kv("phi3.rope.scaling.original_context_length", T::Uint32, 1)
           .kv("context_length", T::Uint32, 2)
           .kv("llama.block_count_x", T::Uint32, 3)
           .kv("llama.context_length", T::Uint32, 4)
           .bytes,
       ModelIR{.context_length = 4}},
      {"head count keys match whole suffixes",
       h(3).kv("attention.head_count", T::Uint32, 1)
           .kv("llama.attention.head_count_kv2", T::Uint32, 2)
           .kv("llama.attention.head_count_kv", T::Uint32, 3)
           .bytes,
       ModelIR{.attention_head_count_kv = 3}},
  };
}

// Runs the table under the current edition. The editions are compared further down, with fewer
// files.
TEST_F(GgufReaderTest, ReadsTheFiguresOfTheMetadata) {
  for (const ReadCase& c : read_cases()) {
    auto result = parse(c.bytes);
    // The streamed text is evaluated only when the assertion fails, so error() is never asked of a
    // successful result.
    ASSERT_TRUE(result) << c.name << ": " << result.error().chain_text();
    // Both sides go through describe, which makes the comparison cover absent figures and notes as
    // well as the ones the case is about.
    EXPECT_EQ(describe(*result), describe(c.expected)) << c.name;
  }
}

// Uses the parameter count because its bound of 1000000000000000 lies far above 32 bits, so the
// full range of the narrower types can pass through it unchanged.
TEST_F(GgufReaderTest, CoercesEveryIntegerTypeToU64) {
  // Absent: a signed value below zero, or a count beyond any model's (figure_bounds.hpp).
  const struct {
    T type;
    // The stored bit pattern, of which the type's width is written. 0xff is 255 as Uint8 and -1 as
    // Int8; 0x80000000 as Int32 is -2147483648 and has to end up absent, not as a huge number
    // after sign extension.
    std::uint64_t bits;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {T::Uint8, 0xff, 255},
      {T::Int8, 0xff, std::nullopt},
      {T::Int8, 0x7f, 127},
      {T::Uint16, 0xffff, 65535},
      {T::Int16, 0xffff, std::nullopt},
      {T::Int16, 0x7fff, 32767},
      {T::Uint32, 0xffffffff, 4294967295u},
      {T::Int32, 0xffffffff, std::nullopt},
      {T::Int32, 0x80000000, std::nullopt},
      {T::Int32, 0x7fffffff, 2147483647},
      {T::Uint64, kU64Max, std::nullopt},
      {T::Uint64, 1'000'000'000'000'000, 1'000'000'000'000'000},
      {T::Int64, kU64Max, std::nullopt},
      {T::Int64, 1ull << 62, std::nullopt},
      {T::Int64, 1ull << 40, 1ull << 40},
  };
  for (const auto& c : cases) {
    // A skipped key after the value shows that exactly the type's width was read.
    auto result = parse(GgufBytes()
                            .header(3)
                            .kv("general.parameter_count", c.type, c.bits)
                            .kv("general.file_type", T::Uint32, 1)
                            .kv("llama.block_count", T::Uint8, 9)
                            .bytes);
    ASSERT_TRUE(result) << gguf_value_type_name(c.type) << ": " << result.error().chain_text();
    // The file has a block count but no embedding length, so no estimate can step in, and an
    // absent expectation really tests that the stored value was dropped.
    EXPECT_EQ(result->param_count, c.expected) << gguf_value_type_name(c.type);
    EXPECT_EQ(result->layer_count, 9u) << gguf_value_type_name(c.type);
  }
}

// Chains entries of all thirteen types and some odd shapes, with one figure at the very end. As
// entries carry no total length, each must be measured correctly for the next key to be found. The
// header's 17 is 13 types plus the four entries after the loop.
TEST_F(GgufReaderTest, SkipsEveryValueTypeByItsExactSize) {
  // A wrong width anywhere would misplace the key that follows.
  GgufBytes bytes = GgufBytes().header(17);
  for (std::uint32_t code = 0; code <= 12; ++code) {
    // Codes 0 to 12 are all defined, so the optional holds a type in each round.
    const T type = *gguf_value_type_from_u32(code);
    if (type == T::String) {
      bytes.kv_str("x.string", "a value of some length");
    } else if (type == T::Array) {
      // Mixes the three ways an element can be measured: strings by their own length, one of them
      // empty; floats by count times width; and an inner array with no elements, which is just its
      // 12 bytes of type and count.
      bytes.key("x.arrays", T::Array)
          .array(T::Array, 3)  // arrays of strings, of floats, of nothing
          .array(T::String, 2)
          .str("ab")
          .str("")
          .array(T::Float64, 2)
          .u64(1)
          .u64(2)
          .array(T::Bool, 0);
    } else {
      // One value serves all scalar types, each taking its own width of it. The bytes differ from
      // one another and none is zero, so a misplaced read is unlikely to look like a valid length.
      bytes.kv(fmt::format("x.{}", gguf_value_type_name(type)), type, 0x0102030405060708);
    }
  }
  // An array of Bool takes one byte per element, so three bytes follow the count.
  bytes.key("x.bools", T::Array).array(T::Bool, 3).raw("\x01\x00\x01");
  // A string of length 0 has nothing after its length; the next key starts immediately.
  bytes.key("x.empty", T::String).u64(0);
  // A key with no dot has no suffix to look up and must still be skipped by the size of its type,
  // here two bytes.
  bytes.key("nodot", T::Int16).le(-1, 2);
  // The seventeenth and last entry, and the only one that yields a figure. It is reached only if
  // the sixteen before it were all passed over exactly.
  bytes.kv("llama.block_count", T::Uint32, 24);
  auto result = parse(bytes.bytes);
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->layer_count, 24u);
}

// Sizes well beyond a small buffer or a single page, to show that long values are neither cut nor
// miscounted.
TEST_F(GgufReaderTest, LargeValuesAndVocabularies) {
  // A skipped string of megabytes, a long architecture string, and a vocabulary whose strings
  // are passed over in one run, all followed by keys that are still found.
  const std::string long_name(3 << 20, 'n');
  std::string architecture(300'000, 'a');
  // A different last character makes a string that lost its end, or was filled up with its own
  // repeated letter, compare unequal.
  architecture.back() = 'z';
  GgufBytes bytes =
      GgufBytes().header(5).kv_str("general.name", long_name).kv_str("general.architecture", architecture);
  bytes.key("tokenizer.ggml.tokens", T::Array).array(T::String, 100'000);
  // The numbers make the strings 4 to 8 bytes long, so the run cannot be passed over by assuming
  // one length for all of them.
  for (int i = 0; i < 100'000; ++i) bytes.str(fmt::format("tok{}", i));
  bytes.kv("llama.block_count", T::Uint32, 30).kv("llama.embedding_length", T::Uint32, 10);
  auto result = parse(bytes.bytes);
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->architecture, architecture);
  EXPECT_EQ(result->layer_count, 30u);
  // The estimate 12 × 30 × 10² = 36000, which needs both figures stored after the vocabulary.
  EXPECT_EQ(result->param_count, 36000u);
}

// ---------------------------------------------------------------------------------------------
// The parameter count from the tensor infos.

// Metadata whose estimate would be 12 × 2 × 8² parameters, announcing `tensor_count` tensors.
GgufBytes small_model(std::uint64_t tensor_count, std::uint64_t extra_entries = 0) {
  // The two entries come first and the caller appends the `extra_entries` it announced, then the
  // tensors. `tensor_count` goes into the header as given, so a test can announce more tensors
  // than it writes.
  return GgufBytes()
      .header(2 + extra_entries, 3, tensor_count)
      .kv("llama.block_count", T::Uint32, 2)
      .kv("llama.embedding_length", T::Uint32, 8);
}
// 12 × 2 × 8². It differs from the tensor sums used in the tests below, so a result shows which
// source decided.
constexpr std::uint64_t kSmallModelEstimate = 1536;

// Most of these files end right after the tensor infos, with no tensor data. The sum comes from
// the shapes alone and must not depend on the data being there.
TEST_F(GgufReaderTest, ParameterCountSumsTheTensorsOrFallsBackToTheEstimate) {
  // Two such dimensions multiply to 2^64, one more than 64 bits can hold. Wrapped around, the
  // product would be 0 and pass for an empty tensor.
  constexpr std::int64_t k2To32 = 1ll << 32;
  // Twice this is 2^63, which still fits, so each of the two tensors is representable and it is
  // their sum, 2^64, that goes over.
  constexpr std::int64_t k2To62 = 1ll << 62;
  const struct {
    const char* name;
    std::string bytes;
    // Absent where neither source gives a number: without a block count and a width there is no
    // estimate to fall back on, and an unreadable section must not turn into a count of 0.
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"two tensors", small_model(2).tensor("a", {4, 3}).tensor("b", {5}).bytes, 17},
      {"four dimensions", small_model(1).tensor("a", {2, 3, 4, 5}).bytes, 120},
      {"no dimensions is one element", small_model(2).tensor("scalar", {}).tensor("b", {6}).bytes, 7},
      {"a zero dimension is no elements", small_model(2).tensor("a", {0, 9}).tensor("b", {6}).bytes, 6},
      {"tensor data after the infos",
       small_model(1).tensor("a", {10, 10}).raw(std::string(64, '\xff')).bytes, 100},
      {"a stored count wins over the tensors",
       small_model(1, 1).kv("general.parameter_count", T::Uint64, 7).tensor("a", {10}).bytes, 7},
      // Tensors holding more elements than any model has are a damaged section: the estimate decides.
      {"an element count that saturates", small_model(1).tensor("a", {k2To32, k2To32}).bytes, kSmallModelEstimate},
      {"a sum that saturates", small_model(2).tensor("a", {k2To62, 2}).tensor("b", {k2To62, 2}).bytes,
       kSmallModelEstimate},
      {"elements at the bound", small_model(2).tensor("a", {1'000'000'000'000'000 - 1}).tensor("b", {1}).bytes,
       1'000'000'000'000'000},
      {"elements one past the bound", small_model(2).tensor("a", {1'000'000'000'000'000}).tensor("b", {1}).bytes,
       kSmallModelEstimate},
      // Whatever keeps the tensor infos from being read leaves the estimate to decide.
      {"no tensors", small_model(0).bytes, kSmallModelEstimate},
      {"five dimensions", small_model(1).tensor("a", {1, 1, 1, 1, 1}).bytes, kSmallModelEstimate},
      {"a negative dimension", small_model(1).tensor("a", {-1, 4}).bytes, kSmallModelEstimate},
      {"more tensors than the file holds", small_model(3).tensor("a", {4}).tensor("b", {4}).bytes,
       kSmallModelEstimate},
      {"an absurd tensor count", small_model(kU64Max).tensor("a", {4}).bytes, kSmallModelEstimate},
      {"a name beyond the file", small_model(1).u64(kU64Max).raw(std::string(40, 'n')).bytes,
       kSmallModelEstimate},
      {"no tensors and no estimate", GgufBytes().header(0, 3, 0).bytes, std::nullopt},
      {"unreadable tensors and no estimate", GgufBytes().header(0, 3, 1).tensor("a", {1, 1, 1, 1, 1}).bytes,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The count has to be the same in both editions, although only the current one keeps the
    // tensors themselves.
    for (const core::Edition* edition : {&core::kCurrentEdition, &core::kEarlierEdition}) {
      auto result = parse(c.bytes, *edition);
      ASSERT_TRUE(result) << c.name << ": " << result.error().chain_text();
      EXPECT_EQ(result->param_count, c.expected) << c.name << " (" << edition->product << ")";
    }
  }
}

// 2^62 × 4 is 2^64 elements. Falling back to the estimate silently would hide that the file is
// damaged, so the reason is kept with the model.
TEST_F(GgufReaderTest, TensorsBeyondAnyModelAreNoted) {
  auto result = parse(small_model(1).tensor("a", {1ll << 62, 4}).bytes);
  ASSERT_TRUE(result) << result.error().chain_text();
  // Compares the whole list, so this must be the only note: using the estimate adds none of its
  // own.
  EXPECT_EQ(result->notes, std::vector<std::string>{
                               "the tensor infos hold more than 1000000000000000 elements, more than any model has: "
                               "ignored"});
}

// Cuts the tensor infos at each byte and expects the estimate each time. A sum over the infos that
// happen to be whole would be a plausible but wrong number.
TEST_F(GgufReaderTest, TensorInfosCutAtEveryByteFallBackToTheEstimate) {
  const GgufBytes metadata = small_model(3, 1).kv("llama.context_length", T::Uint32, 64);
  const std::string bytes = GgufBytes(metadata)
                                .tensor("token_embd.weight", {8, 100})
                                .tensor("blk.0.attn_norm.weight", {8})
                                .tensor("output.weight", {8, 100})
                                .bytes;
  auto full = parse(bytes);
  ASSERT_TRUE(full) << full.error().chain_text();
  // 8 × 100 + 8 + 8 × 100 = 1608, far enough from the estimate of 1536 to tell the two apart.
  EXPECT_EQ(full->param_count, 1608u);
  EXPECT_EQ(full->flops_per_token, 3216.0);

  // Builds the expectation from the full read: everything from the metadata stays as it is, and
  // only the parameter count and what follows from it change.
  ModelIR estimated = *full;
  estimated.param_count = kSmallModelEstimate;
  // Must come after the count is replaced, since it works out memory and FLOPs from it: 1536
  // parameters give 3072 FLOPs in place of 3216.
  derive_parameter_figures(estimated);
  // Starts with no byte of the infos present and ends with just the last one missing, so a cut may
  // also leave two of the three infos whole.
  for (std::size_t cut = metadata.bytes.size(); cut < bytes.size(); ++cut) {
    auto result = parse(std::string_view(bytes).substr(0, cut));
    ASSERT_TRUE(result) << "cut at " << cut << ": " << result.error().chain_text();
    EXPECT_EQ(describe(*result), describe(estimated)) << "cut at " << cut;
  }
}

// ---------------------------------------------------------------------------------------------
// The tensors themselves: name, type, shape and bytes.

std::string tensor_list(const ModelIR& model) {
  // Each tensor gives "name TYPE [shape] bytes; " in the order of the model's list, with the shape
  // as stored. An empty text therefore means that no tensors were kept.
  std::string text;
  for (const core::TensorInfo& t : model.tensors) {
    text += fmt::format("{} {} [{}] {}; ", t.name, core::ggml_type_size(t.type).name, fmt::join(t.shape, ","), t.bytes);
  }
  return text;
}

// Three tensors (F16, Q8_0 with a stored type code of 8, F32) and `data` bytes after the infos:
// their data takes 2·16·3 + 34·2 + 4·16 = 228 bytes.
std::string typed_model(std::uint64_t data, std::uint32_t q8_type = 8, std::int64_t q8_row = 32) {
  // The defaults describe a complete file when `data` is 228. The other two parameters alter just
  // the middle tensor, leaving its neighbours intact, so a test can see what one bad tensor does
  // to the rest.
  return small_model(3)
      .tensor("token_embd.weight", {16, 3}, 1)
      .tensor("blk.0.attn_q.weight", {q8_row, 2}, q8_type)
      .tensor("blk.0.attn_norm.weight", {16}, 0)
      .raw(std::string(data, '\0'))
      .bytes;
}

// Checks order, type names, shapes and sizes together. The Q8_0 size shows that bytes are counted
// by blocks: 64 elements in two blocks of 34 bytes take 68, not 64.
TEST_F(GgufReaderTest, TensorsAreKeptWithTheirTypesShapesAndBytes) {
  auto result = parse(typed_model(228));
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(tensor_list(*result),
            "token_embd.weight F16 [16,3] 96; blk.0.attn_q.weight Q8_0 [32,2] 68; blk.0.attn_norm.weight F32 [16] 64; ");
  // The parameter count is the number of elements, whatever their type: 16 × 3, 32 × 2 and 16.
  EXPECT_EQ(result->param_count, 48u + 64u + 16u);

  // A stored parameter count still wins, and the tensors are kept beside it.
  auto stored = parse(GgufBytes(small_model(1, 1))
                          .kv("general.parameter_count", T::Uint64, 7)
                          .tensor("a.weight", {4, 2}, 0)
                          .raw(std::string(32, '\0'))
                          .bytes);
  ASSERT_TRUE(stored) << stored.error().chain_text();
  EXPECT_EQ(stored->param_count, 7u);
  // Eight F32 elements of 4 bytes. The stored count of 7 disagrees with them and is left standing;
  // neither figure corrects the other.
  EXPECT_EQ(tensor_list(*stored), "a.weight F32 [4,2] 32; ");
}

// Each file has one defect, and the expected list is empty even where the other tensors are fine:
// a partial list could be mistaken for the whole model. 227 bytes are one short of the 228 needed,
// and a row of 48 is one and a half blocks of 32.
TEST_F(GgufReaderTest, TensorsThatCannotBeSizedAreNotKeptButStillCounted) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"data cut short", typed_model(227)},
      {"a type code of no known size", typed_model(228, 4)},
      {"a type code beyond the table", typed_model(228, 0xFFFFFFFF)},
      {"a row that is not whole blocks", typed_model(228, 8, 48)},
      {"a name beyond any tensor's", small_model(1).tensor(std::string(257, 'n'), {4}, 0).raw(std::string(16, '\0')).bytes},
  };
  for (const auto& c : cases) {
    auto result = parse(c.bytes);
    ASSERT_TRUE(result) << c.name << ": " << result.error().chain_text();
    EXPECT_EQ(tensor_list(*result), "") << c.name;
    // Asks only that a count is there and not which source gave it; the exact numbers are checked
    // in the tests before this one.
    EXPECT_TRUE(result->param_count) << c.name;
  }
}

// Carries the sweep on through the tensor data as well as the infos. A file that lacks just its
// last data byte must lose the whole list, not only the last tensor.
TEST_F(GgufReaderTest, TensorsCutAtEveryByteAreWholeOrNone) {
  const std::string bytes = typed_model(228);
  // typed_model starts with these same bytes, so this size is where its tensor infos begin. Any
  // shorter cut would damage the metadata and fail the read altogether.
  const std::size_t metadata = small_model(3).bytes.size();
  auto full = parse(bytes);
  ASSERT_TRUE(full) << full.error().chain_text();
  // Makes sure the uncut file does yield tensors; otherwise the empty lists expected below would
  // prove nothing.
  ASSERT_EQ(full->tensors.size(), 3u);
  for (std::size_t cut = metadata; cut < bytes.size(); ++cut) {
    auto result = parse(std::string_view(bytes).substr(0, cut));
    ASSERT_TRUE(result) << "cut at " << cut << ": " << result.error().chain_text();
    EXPECT_EQ(tensor_list(*result), "") << "cut at " << cut;
  }
}

// The earlier edition still reads the tensor infos, since 128 is the sum 48 + 64 + 16 and not the
// estimate of 1536, but it does not hand the list on.
TEST_F(GgufReaderTest, TheEarlierEditionKeepsNoTensors) {
  auto result = parse(typed_model(228), core::kEarlierEdition);
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_TRUE(result->tensors.empty());
  EXPECT_EQ(result->param_count, 128u);
}

// ---------------------------------------------------------------------------------------------
// Editions.

GgufBytes llama_metadata(std::uint64_t extra_entries = 0) {
  // Eight entries plus whatever the caller announces in `extra_entries` and then appends. The file
  // type comes last, so an appended entry follows intact metadata.
  return GgufBytes()
      .header(8 + extra_entries)
      .kv_str("general.architecture", "llama")
      .kv("llama.context_length", T::Uint32, 4096)
      .kv("llama.embedding_length", T::Uint32, 4096)
      .kv("llama.block_count", T::Uint32, 32)
      .kv("llama.feed_forward_length", T::Uint32, 11008)
      .kv("llama.attention.head_count", T::Uint32, 32)
      .kv("llama.attention.head_count_kv", T::Uint32, 8)
      .kv("general.file_type", T::Uint32, 15);
}

// Reads the same bytes under both editions. In the current one, 8 of 32 KV heads give a cache of
// 512 MB.
TEST_F(GgufReaderTest, EarlierEditionReadsFiveFieldsAndDerivesNothing) {
  const std::string bytes = llama_metadata().bytes;
  auto current = parse(bytes, core::kCurrentEdition);
  ASSERT_TRUE(current) << current.error().chain_text();
  EXPECT_EQ(describe(*current), describe(ModelIR{.param_count = 6442450944,
                                                 .architecture = "llama",
                                                 .context_length = 4096,
                                                 .layer_count = 32,
                                                 .hidden_size = 4096,
                                                 .attention_head_count = 32,
                                                 .attention_head_count_kv = 8,
                                                 .feed_forward_length = 11008,
                                                 .kv_cache_size_mb = 512.0,
                                                 .memory_footprint_mb = 12288.0,
                                                 .flops_per_token = 12884901888.0}));

  auto earlier = parse(bytes, core::kEarlierEdition);
  ASSERT_TRUE(earlier) << earlier.error().chain_text();
  // The width is missing from the result and yet was used: 6442450944 is 12 × 32 × 4096². Dropping
  // the embedding length while reading, because this edition does not report it, would lose the
  // parameter count too.
  EXPECT_EQ(describe(*earlier),
            describe(ModelIR{
                .param_count = 6442450944, .architecture = "llama", .context_length = 4096, .layer_count = 32}));
}

TEST_F(GgufReaderTest, TheFileTypeIsReadAndNamed) {
  auto read = parse(llama_metadata().bytes, core::kCurrentEdition);
  ASSERT_TRUE(read) << read.error().chain_text();
  // ASSERT and not EXPECT, because the following lines dereference the optional.
  ASSERT_EQ(read->file_type, 15u);
  EXPECT_EQ(gguf_file_type_name(*read->file_type), "Q4_K_M");
  EXPECT_FALSE(gguf_file_type_is_float(*read->file_type));

  // A converter's guess is flagged by 1024; the floats are F32, F16 and BF16; unknown numbers have no name.
  EXPECT_EQ(gguf_file_type_name(1024 | 18), "Q6_K");
  // The last value carries the flag on top of 1, which shows that the flag is taken off before the
  // type is judged.
  for (std::uint32_t floating : {0u, 1u, 32u, 1024u | 1u}) EXPECT_TRUE(gguf_file_type_is_float(floating)) << floating;
  EXPECT_FALSE(gguf_file_type_name(4).has_value());
  EXPECT_FALSE(gguf_file_type_name(5000).has_value());

  // A file type cut short is an error, not a quiet gap.
  auto cut = parse(GgufBytes().header(1).key("general.file_type", T::Uint32).raw("\x01").bytes);
  ASSERT_FALSE(cut);
  // Looks for the step anywhere in the chain, which fixes the key at fault without tying the test
  // to the layers beneath it.
  EXPECT_NE(cut.error().chain_text().find("read general.file_type"), std::string::npos) << cut.error().chain_text();
}

// Shows that the set of keys read as figures depends on the edition, and with it how the same
// damaged bytes end: one edition succeeds and the other fails.
TEST_F(GgufReaderTest, EarlierEditionSkipsAttentionKeysLikeAnyOther) {
  // A head count cut short in the last entry: the current edition reads it as an integer key
  // and lets the failure pass, the earlier edition skips it and reports the failed skip.
  const std::string bytes =
      llama_metadata(1).key("llama.attention.head_count", T::Uint32).raw("\x01\x00").bytes;
  auto current = parse(bytes, core::kCurrentEdition);
  ASSERT_TRUE(current) << current.error().chain_text();
  // The intact head count of 32 earlier in the file does not survive. A later entry for the same
  // figure replaces it even when its value cannot be read.
  EXPECT_FALSE(current->attention_head_count);
  // Without a head count there is no head width to multiply, so the cache size goes as well.
  EXPECT_FALSE(current->kv_cache_size_mb);

  auto earlier = parse(bytes, core::kEarlierEdition);
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().chain_messages(),
            (std::vector<std::string>{"skip key 'llama.attention.head_count'", "seek past scalar value",
                                      "Uint32 value of 4 bytes exceeds the 2 bytes left in the file"}));
}

// ---------------------------------------------------------------------------------------------
// A real-shaped file cut at every byte.

TEST_F(GgufReaderTest, FileCutAtEveryByteFailsCleanlyOrReadsInFull) {
  // Large enough to make the three tokenizer arrays the bulk of the file, and small enough to
  // write and parse a copy for each of its bytes.
  constexpr int kVocabulary = 48;
  // Sixteen entries follow. Each step() marks the end of what was written so far with the
  // outermost message that a cut before that point must produce; the loop below looks the messages
  // up by position.
  GgufBytes b = GgufBytes().header(16);
  b.key("general.architecture", T::String).str("llama").step("read general.architecture value");
  b.key("general.name", T::String).str("tiny").step("skip key 'general.name'");
  b.key("general.parameter_count", T::Uint64)
      .u64(6'700'000'000)
      .step("read general.parameter_count (type=Uint64)");
  // The first of six integer figures in a row. Their values carry the next key's message, so each
  // of them needs another entry after it.
  b.key("llama.context_length", T::Uint32).u32(4096).step(kNextKeyFails);
  b.key("llama.embedding_length", T::Uint32).u32(4096).step(kNextKeyFails);
  b.key("llama.block_count", T::Uint32).u32(32).step(kNextKeyFails);
  b.key("llama.feed_forward_length", T::Uint32).u32(11008).step(kNextKeyFails);
  b.key("llama.attention.head_count", T::Uint32).u32(32).step(kNextKeyFails);
  b.key("llama.attention.head_count_kv", T::Uint32).u32(8).step(kNextKeyFails);
  b.key("llama.attention.layer_norm_rms_epsilon", T::Float32)
      .u32(0x3727c5ac)
      .step("skip key 'llama.attention.layer_norm_rms_epsilon'");
  b.key("tokenizer.ggml.model", T::String).str("llama").step("skip key 'tokenizer.ggml.model'");
  b.key("tokenizer.ggml.tokens", T::Array).array(T::String, kVocabulary);
  const char* special[] = {"<unk>", "<s>", "</s>"};
  // The word-start mark takes three bytes in UTF-8, so some cuts fall inside a character. The
  // reader counts bytes and must not mind.
  for (int i = 0; i < kVocabulary; ++i)
    b.str(i < 3 ? std::string(special[i]) : fmt::format("\u2581tok{}", i));
  // One step for the whole array: a cut in its type, its count or any of its strings has the same
  // outermost message, and only the causes beneath it differ.
  b.step("skip key 'tokenizer.ggml.tokens'");
  b.key("tokenizer.ggml.scores", T::Array).array(T::Float32, kVocabulary);
  for (int i = 0; i < kVocabulary; ++i) b.le(static_cast<std::uint32_t>(0xc0000000u + i));
  b.step("skip key 'tokenizer.ggml.scores'");
  b.key("tokenizer.ggml.token_type", T::Array).array(T::Int32, kVocabulary);
  for (int i = 0; i < kVocabulary; ++i) b.le(i < 3 ? 3 : 1, 4);
  b.step("skip key 'tokenizer.ggml.token_type'");
  b.key("tokenizer.ggml.bos_token_id", T::Uint32).u32(1).step("skip key 'tokenizer.ggml.bos_token_id'");
  // The last entry has to be one that is skipped. An integer figure cut short here would have no
  // next key to fail at, and the read would succeed where the loop expects an error.
  b.key("tokenizer.ggml.add_eos_token", T::Bool).raw("\x00").step("skip key 'tokenizer.ggml.add_eos_token'");
  // From this length on all sixteen entries are complete, so the read must succeed however much of
  // the rest is there.
  const std::size_t metadata_end = b.bytes.size();
  // Tensor infos and data follow; the reader never looks at them.
  b.raw(std::string(200, '\xab'));

  auto full = parse(b.bytes);
  ASSERT_TRUE(full) << full.error().chain_text();
  // The stored 6700000000 stands, although 12 × 32 × 4096² would give 6442450944. Memory and FLOPs
  // follow the stored count, at 2 × 6.7e9 = 13.4e9.
  EXPECT_EQ(describe(*full), describe(ModelIR{.param_count = 6'700'000'000,
                                              .architecture = "llama",
                                              .context_length = 4096,
                                              .layer_count = 32,
                                              .hidden_size = 4096,
                                              .attention_head_count = 32,
                                              .attention_head_count_kv = 8,
                                              .feed_forward_length = 11008,
                                              .kv_cache_size_mb = 512.0,
                                              .memory_footprint_mb = 13.4e9 / 1048576,
                                              .flops_per_token = 13.4e9}));

  // Runs from the empty file up to and including the whole one.
  for (std::size_t cut = 0; cut <= b.bytes.size(); ++cut) {
    auto result = parse(std::string_view(b.bytes).substr(0, cut));
    if (cut >= metadata_end) {
      ASSERT_TRUE(result) << "cut at " << cut << ": " << result.error().chain_text();
      EXPECT_EQ(describe(*result), describe(*full)) << "cut at " << cut;
      continue;
    }
    ASSERT_FALSE(result) << "cut at " << cut;
    std::string expected;
    for (const auto& step : b.steps) {
      // Strictly greater, because a cut exactly at a step's end leaves that step complete. The
      // magic ends at byte 4: a cut at 3 interrupts it, a cut at 4 interrupts the version. The
      // steps are in file order, so the first match is the one the reader was in.
      if (step.end > cut) {
        expected = step.message;
        break;
      }
    }
    const auto chain = result.error().chain_messages();
    // Only the outermost message is compared exactly; the numbers in the causes change with each
    // cut.
    EXPECT_EQ(chain.front(), expected) << "cut at " << cut;
    // Beneath the step lies the reason: the file ended, or a length reaches beyond it.
    EXPECT_TRUE(chain.back().starts_with("unexpected end of file: ") ||
                chain.back().ends_with(" left in the file"))
        << "cut at " << cut << ": " << result.error().chain_text();
  }
}

// ---------------------------------------------------------------------------------------------
// Real files. The figures were read independently with the gguf Python package; none of these
// files stores general.parameter_count or has tensors, so it is 12 × blocks × width².

#ifndef QUENRITH_GGUF_FIXTURES
#error "QUENRITH_GGUF_FIXTURES must name the directory of real GGUF files"
#endif

// A plain TEST, since the files already exist and nothing has to be written. They check the reader
// against bytes that GgufBytes did not produce, so a mistake shared by builder and reader would
// show here.
TEST(GgufRealFiles, ReadTheirFigures) {
  const std::filesystem::path dir = QUENRITH_GGUF_FIXTURES;
  // Stops at a wrong directory with one clear message, before each file is reported as unopenable.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  const struct {
    const char* file;
    // Falcon shows the sums: 12 × 32 × 4544² = 7928807424 parameters, and one KV head of 4544 / 71
    // = 64 gives 2 × 32 × 1 × 64 × 2048 × 2 bytes = 16 MB. GPT-2 names no KV heads, so its 36 MB
    // count all 12 heads.
    ModelIR expected;
    std::uint64_t vocabulary;  // tokenizer.ggml.tokens, as the gguf package counts them
  } cases[] = {
      {"ggml-vocab-falcon.gguf", ModelIR{.param_count = 7928807424,
                                         .architecture = "falcon",
                                         .context_length = 2048,
                                         .layer_count = 32,
                                         .hidden_size = 4544,
                                         .attention_head_count = 71,
                                         .attention_head_count_kv = 1,
                                         .feed_forward_length = 18176,
                                         .kv_cache_size_mb = 16.0,
                                         .memory_footprint_mb = 15123.0,
                                         .flops_per_token = 15857614848.0}, 65024},
      {"ggml-vocab-gpt-2.gguf", ModelIR{.param_count = 84934656,
                                        .architecture = "gpt2",
                                        .context_length = 1024,
                                        .layer_count = 12,
                                        .hidden_size = 768,
                                        .attention_head_count = 12,
                                        .feed_forward_length = 3072,
                                        .kv_cache_size_mb = 36.0,
                                        .memory_footprint_mb = 162.0,
                                        .flops_per_token = 169869312.0}, 50257},
      {"ggml-vocab-llama-spm.gguf", ModelIR{.param_count = 6442450944,
                                            .architecture = "llama",
                                            .context_length = 4096,
                                            .layer_count = 32,
                                            .hidden_size = 4096,
                                            .attention_head_count = 32,
                                            .attention_head_count_kv = 32,
                                            .feed_forward_length = 11008,
                                            .kv_cache_size_mb = 2048.0,
                                            .memory_footprint_mb = 12288.0,
                                            .flops_per_token = 12884901888.0}, 32000},
      {"ggml-vocab-phi-3.gguf", ModelIR{.param_count = 3623878656,
                                        .architecture = "phi3",
                                        .context_length = 4096,
                                        .layer_count = 32,
                                        .hidden_size = 3072,
                                        .attention_head_count = 32,
                                        .attention_head_count_kv = 32,
                                        .feed_forward_length = 8192,
                                        .kv_cache_size_mb = 1536.0,
                                        .memory_footprint_mb = 6912.0,
                                        .flops_per_token = 7247757312.0}, 32064},
  };
  for (const auto& c : cases) {
    auto current = parse_gguf(dir / c.file, core::kCurrentEdition);
    ASSERT_TRUE(current) << c.file << ": " << current.error().chain_text();
    EXPECT_EQ(describe(*current), describe(c.expected)) << c.file;
    // Checked apart because describe does not print it. The token strings are passed over, but the
    // number of them is kept.
    EXPECT_EQ(current->vocabulary_size, c.vocabulary) << c.file;

    auto earlier = parse_gguf(dir / c.file, core::kEarlierEdition);
    ASSERT_TRUE(earlier) << c.file << ": " << earlier.error().chain_text();
    // Builds the earlier edition's expectation from the current one's, so a corrected figure in
    // the table holds for both. The figures left out here must be absent, not merely unchecked.
    EXPECT_EQ(describe(*earlier), describe(ModelIR{.param_count = c.expected.param_count,
                                                   .architecture = c.expected.architecture,
                                                   .context_length = c.expected.context_length,
                                                   .layer_count = c.expected.layer_count}))
        << c.file;
  }
}

}  // namespace
}  // namespace quenrith::model_ir
