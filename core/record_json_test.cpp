/*
 * Checks the written JSON text of the records, the strict reading of results and stored objects,
 * and the text forms of enumerations. Writing tests compare exact strings, so member order and
 * number formatting count as well as values. Reading tests build text from a valid config and
 * valid metrics, then vary one part. Cases share helpers and constants but no mutable state, so
 * they can run in any order.
 */
#include "core/record_json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace quenrith::core {
namespace {

// The brand holds quotes and a tab on purpose, so the writer's escaping is exercised wherever this
// profile is written.
HardwareProfile profile_with_gpu() {
  HardwareProfile profile;
  profile.cpu = CpuInfo{16, "Example \"Fast\"\tCPU", SimdLevel::AVX2};
  profile.gpu = GpuInfo{"NVIDIA GeForce RTX 4090", 24576, ComputeCapability{8, 9}, GpuVendor::Nvidia};
  profile.ram = RamInfo{64000, 32000};
  return profile;
}

TEST(RecordJson, HardwareProfileCompactForm) {
  // In the raw strings the escapes are literal: \" and \t are two characters each, as they must
  // appear in the output.
  EXPECT_EQ(write_json(to_json_value(profile_with_gpu(), kCurrentEdition), JsonLayout::Compact),
            R"({"cpu":{"core_count":16,"brand":"Example \"Fast\"\tCPU","simd_level":"AVX2"},)"
            R"("gpu":{"name":"NVIDIA GeForce RTX 4090","vram_mb":24576,"compute_capability":[8,9],"vendor":"Nvidia"},)"
            R"("ram":{"total_mb":64000,"available_mb":32000}})");
}

TEST(RecordJson, AbsentValuesAreNullMembers) {
  HardwareProfile profile = profile_with_gpu();
  // First step: the GPU is present and just its capability is gone, so the null sits inside the
  // GPU object.
  profile.gpu->compute_capability.reset();
  EXPECT_EQ(write_json(to_json_value(*profile.gpu, kCurrentEdition), JsonLayout::Compact),
            R"({"name":"NVIDIA GeForce RTX 4090","vram_mb":24576,"compute_capability":null,"vendor":"Nvidia"})");
  // Second step: the whole GPU is gone. The fragment searched for spans the end of `cpu` and the
  // start of `ram`, which pins down the position of the null as well.
  profile.gpu.reset();
  const std::string json = write_json(to_json_value(profile, kCurrentEdition), JsonLayout::Compact);
  EXPECT_NE(json.find(R"("simd_level":"AVX2"},"gpu":null,"ram":{)"), std::string::npos) << json;
}

// The vendor is set in the record, yet the edition keeps it out of the text.
TEST(RecordJson, EarlierEditionGpuHasThreeMembers) {
  EXPECT_EQ(write_json(to_json_value(*profile_with_gpu().gpu, kEarlierEdition), JsonLayout::Compact),
            R"({"name":"NVIDIA GeForce RTX 4090","vram_mb":24576,"compute_capability":[8,9]})");
}

// JSON has no literal for infinity, so the writer gives null. Such text cannot be read back,
// because the reader demands a number for this field.
TEST(RecordJson, NonFiniteThroughputIsNull) {
  const OptimizationResult result{{RuntimeKind::Vllm, QuantizationStrategy::Q4_K_M, 8, 512, 0},
                                  {std::numeric_limits<double>::infinity(), 12.0, 2048}};
  EXPECT_EQ(write_json(to_json_value(result), JsonLayout::Compact),
            R"({"config":{"runtime":"Vllm","quantization":"Q4_K_M","threads":8,"batch_size":512,"gpu_layers":0},)"
            R"("metrics":{"tokens_per_sec":null,"latency_ms":12.0,"peak_memory_mb":2048}})");
}

TEST(RecordJson, IndentedFormHasTheSameMembersInOrder) {
  const JsonValue value = to_json_value(profile_with_gpu(), kCurrentEdition);
  std::string indented = write_json(value, JsonLayout::Indented);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(indented.back(), '}');
  // Dropping the layout's white space (none occurs in these strings outside the brand) gives the
  // compact form.
  std::string squeezed;
  bool in_string = false;
  for (std::size_t i = 0; i < indented.size(); ++i) {
    const char c = indented[i];
    // A quote toggles the state unless a backslash precedes it; without that test the escaped
    // quotes around Fast would end the brand too early. Looking back one character is enough
    // because no string here ends in a backslash.
    if (c == '"' && (i == 0 || indented[i - 1] != '\\')) in_string = !in_string;
    // Spaces within strings are kept, such as those in the GPU name, and only layout is dropped.
    if (!in_string && (c == ' ' || c == '\n')) continue;
    squeezed += c;
  }
  EXPECT_EQ(squeezed, write_json(value, JsonLayout::Compact));
}

// The config numbers 4, 1 and 33 differ, so swapped fields would show. The peak is the largest
// 64-bit unsigned value, which a detour through double would not preserve.
TEST(RecordJson, ResultRoundTripsThroughBothForms) {
  const OptimizationResult result{{RuntimeKind::OnnxRuntime, QuantizationStrategy::Int8, 4, 1, 33},
                                  {41.46, 0.1, 18446744073709551615ull}};
  const std::string json = write_json(to_json_value(result), JsonLayout::Compact);
  // Compact, indented and array text must all give the same record; the array literal is wrapped
  // in std::string so that the list has one element type.
  for (const std::string& text :
       {json, write_json(to_json_value(result), JsonLayout::Indented),
        std::string(R"([["OnnxRuntime","Int8",4,1,33],[41.46,0.1,18446744073709551615]])")}) {
    auto read = parse_optimization_result(text);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(read->config.runtime, RuntimeKind::OnnxRuntime);
    EXPECT_EQ(read->config.quantization, QuantizationStrategy::Int8);
    EXPECT_EQ(read->config.threads, 4u);
    EXPECT_EQ(read->config.batch_size, 1u);
    EXPECT_EQ(read->config.gpu_layers, 33u);
    // Exact comparison is intended: 41.46 and 0.1 must be written with enough digits to read back
    // as the same doubles.
    EXPECT_EQ(read->metrics.tokens_per_sec, 41.46);
    EXPECT_EQ(read->metrics.latency_ms, 0.1);
    EXPECT_EQ(read->metrics.peak_memory_mb, 18446744073709551615ull);
  }
}

constexpr const char* kConfig = R"({"runtime":"Vllm","quantization":"F16","threads":2,"batch_size":8,"gpu_layers":0})";
constexpr const char* kMetrics = R"({"tokens_per_sec":7,"latency_ms":1.5,"peak_memory_mb":100})";

// `extra` lands just before the closing brace and must bring its own leading comma.
std::string result_text(const std::string& config, const std::string& metrics, const std::string& extra = "") {
  return "{\"config\":" + config + ",\"metrics\":" + metrics + extra + "}";
}

TEST(RecordJson, ReaderAcceptsUnknownKeysAndIntegralFloats) {
  // The unknown member holds an object and an array, so skipping has to cover nested values; the
  // rate in kMetrics is the integer 7, which must read as 7.0.
  auto read = parse_optimization_result(result_text(kConfig, kMetrics, R"(,"note":{"x":[1,2]})"));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(read->config.runtime, RuntimeKind::Vllm);
  EXPECT_EQ(read->metrics.tokens_per_sec, 7.0);
}

// Starts from halves that are valid together, so a case fails for the one thing changed in it.
// 4294967296 is one past 32 bits and 18446744073709551616 one past 64. [1,2] has the right length
// for the outer record, but its elements are not records. Cutting at 40 characters ends inside the
// config with both objects still open.
TEST(RecordJson, ReaderRejectsMalformedRecords) {
  const std::string config = kConfig;
  const std::string metrics = kMetrics;
  const std::string cases[] = {
      result_text(R"({"runtime":"vllm","quantization":"F16","threads":2,"batch_size":8,"gpu_layers":0})", metrics),
      result_text(R"({"runtime":"Vllm","quantization":"Q5","threads":2,"batch_size":8,"gpu_layers":0})", metrics),
      result_text(R"({"runtime":"Vllm","quantization":"F16","threads":2,"batch_size":8})", metrics),
      result_text(R"({"runtime":"Vllm","runtime":"Vllm","quantization":"F16","threads":2,"batch_size":8,"gpu_layers":0})",
                  metrics),
      result_text(R"({"runtime":"Vllm","quantization":"F16","threads":2.0,"batch_size":8,"gpu_layers":0})", metrics),
      result_text(R"({"runtime":"Vllm","quantization":"F16","threads":-2,"batch_size":8,"gpu_layers":0})", metrics),
      result_text(R"({"runtime":"Vllm","quantization":"F16","threads":4294967296,"batch_size":8,"gpu_layers":0})",
                  metrics),
      result_text(config, R"({"tokens_per_sec":null,"latency_ms":1.5,"peak_memory_mb":100})"),
      result_text(config, R"({"tokens_per_sec":"7","latency_ms":1.5,"peak_memory_mb":100})"),
      result_text(config, R"({"tokens_per_sec":7,"latency_ms":1.5,"peak_memory_mb":18446744073709551616})"),
      result_text(config, R"([7,1.5])"),
      result_text(config, R"([7,1.5,100,1])"),
      "{\"config\":" + config + "}",
      "{\"config\":" + config + ",\"config\":" + config + ",\"metrics\":" + metrics + "}",
      R"([1,2])",
      R"("text")",
      result_text(config, metrics).substr(0, 40),
      "",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_optimization_result(text)) << text;
  }
}

TEST(RecordReader, IntegersAreWholeNonNegativeAndFitTheirType) {
  // What a lenient reader would turn 2.5 into 2 and -1 into 4294967295.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"n":7,"x":1.5,"b":true,"s":"a","l":["a"]})", true},
      {R"({"n":2.5,"x":1.5,"b":true,"s":"a","l":["a"]})", false},
      {R"({"n":-1,"x":1.5,"b":true,"s":"a","l":["a"]})", false},
      {R"({"n":4294967296,"x":1.5,"b":true,"s":"a","l":["a"]})", false},
      {R"({"n":7,"x":"1.5","b":true,"s":"a","l":["a"]})", false},
      {R"({"n":7,"x":1.5,"b":1,"s":"a","l":["a"]})", false},
      {R"({"n":7,"x":1.5,"b":true,"s":1,"l":["a"]})", false},
      {R"({"n":7,"x":1.5,"b":true,"s":"a","l":[1]})", false},
      {R"({"n":7,"x":1.5,"b":true,"s":"a"})", false},
      {R"([7,1.5,true,"a",["a"]])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_json(c.text);
    // The rows are all well-formed JSON, so a failure below comes from the reader and not from the
    // parser.
    ASSERT_TRUE(value.has_value());
    // The reader refers to `value`, which must stay in scope for the rest of the pass.
    RecordReader read(*value);
    const std::uint32_t n = read.u32("n");
    (void)read.number("x");
    (void)read.boolean("b");
    (void)read.text("s");
    (void)read.texts("l");
    // Asked once after the five reads, the way callers are meant to use it; a bad `n` must still
    // be reported after later members read well.
    EXPECT_EQ(!read.error().has_value(), c.ok);
    // A refused `n` reads as 0, so the number is compared only in the good row.
    if (c.ok) {
      EXPECT_EQ(n, 7u);
    }
  }
}

// Runtime kinds are checked in both directions; the other enumerations get a sample value for
// their text.
TEST(EnumText, RoundTripsEveryValue) {
  for (auto kind : {RuntimeKind::LlamaCpp, RuntimeKind::OnnxRuntime, RuntimeKind::TensorRT, RuntimeKind::Ollama,
                    RuntimeKind::Vllm}) {
    EXPECT_EQ(enum_from_text<RuntimeKind>(to_text(kind)), kind);
  }
  EXPECT_EQ(to_text(QuantizationStrategy::Q4_K_M), "Q4_K_M");
  EXPECT_EQ(to_text(SimdLevel::AVX512), "AVX512");
  EXPECT_EQ(to_text(ModelFormat::GGUF), "GGUF");
  // Matching is case-sensitive, so the lower-case spelling finds nothing.
  EXPECT_FALSE(enum_from_text<QuantizationStrategy>("q4_k_m"));
}

}  // namespace
}  // namespace quenrith::core
