/*
 * Turns llama-bench's JSON list into typed tests, all or nothing: the first malformed entry ends
 * the parse with an error and drops the tests already read. The required fields go through one
 * RecordReader, whose error is looked at once after the last of them. Fields that may be missing
 * are looked up by hand and keep their defaults. The rates come last, kept whole as samples and
 * reduced to a median.
 */
#include "runtime/llama_bench_output.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/median.hpp"
#include "core/record_json.hpp"

namespace quenrith::runtime {

core::Result<std::vector<LlamaBenchTest>> parse_llama_bench_json(std::string_view text) {
  // Builds print their log on standard error, but the list is the only thing on standard output.
  const std::size_t start = text.find('[');
  // Without a bracket the whole text goes to the parser, so a lone object parses here and is
  // refused below as no list.
  auto parsed = core::parse_json(start == std::string_view::npos ? text : text.substr(start));
  if (!parsed) return core::fail(parsed.error().context("llama-bench printed no JSON"));
  if (!parsed->is_array() || parsed->empty()) return core::fail("llama-bench printed no tests");
  std::vector<LlamaBenchTest> tests;
  for (const core::JsonValue& value : *parsed) {
    if (!value.is_object()) return core::fail("llama-bench printed a test that is not an object");
    core::RecordReader read(value);
    LlamaBenchTest test;
    test.n_prompt = read.u64("n_prompt");
    test.n_gen = read.u64("n_gen");
    test.n_threads = read.u32("n_threads");
    test.n_ubatch = read.u32("n_ubatch");
    test.type_k = read.text("type_k");
    test.type_v = read.text("type_v");
    test.model_size = read.u64("model_size");
    test.model_n_params = read.u64("model_n_params");
    if (read.error()) return core::fail(read.error()->context("llama-bench printed an incomplete test"));
    if (const auto depth = value.find("n_depth"); depth != value.end()) {
      if (!depth->is_number_unsigned()) return core::fail("llama-bench printed a test with a malformed `n_depth`");
      test.n_depth = depth->get<std::uint64_t>();
    }
    if (const auto batch = value.find("n_batch"); batch != value.end()) {
      // The range is checked at 64 bits before narrowing: 4294967296 cast to 32 bits would become
      // 0.
      if (!batch->is_number_unsigned() || batch->get<std::uint64_t>() == 0 ||
          batch->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return core::fail("llama-bench printed a test with a malformed `n_batch`");
      }
      test.n_batch = batch->get<std::uint32_t>();
    }
    if (const auto layers = value.find("n_gpu_layers"); layers != value.end() && layers->is_number_integer()) {
      test.n_gpu_layers = layers->get<std::int64_t>();
    }
    if (const auto fa = value.find("flash_attn"); fa != value.end()) {
      if (fa->is_boolean()) {
        test.flash_attn = fa->get<bool>();
      } else if (fa->is_number_integer() && fa->get<std::int64_t>() >= -1 && fa->get<std::int64_t>() <= 1) {
        // -1 passes the range check but sets nothing, which leaves the field absent for "auto"; 2
        // falls through to the error.
        if (fa->get<std::int64_t>() >= 0) test.flash_attn = fa->get<std::int64_t>() == 1;
      } else {
        return core::fail("llama-bench printed a test with a malformed `flash_attn`");
      }
    }
    std::vector<double> samples;
    if (const auto found = value.find("samples_ts"); found != value.end() && found->is_array()) {
      for (const core::JsonValue& s : *found) {
        if (s.is_number()) samples.push_back(s.get<double>());
      }
    }
    // The mean stands in when `samples_ts` is missing, is not a list or holds no number.
    if (samples.empty()) {
      if (const auto found = value.find("avg_ts"); found != value.end() && found->is_number()) {
        samples.push_back(found->get<double>());
      }
    }
    // One bad rate refuses the whole output: samples of 10.0 and 0.0 fail although their median
    // would be 5.0.
    if (samples.empty() || !std::all_of(samples.begin(), samples.end(),
                                         [](double s) { return std::isfinite(s) && s > 0.0; })) {
      return core::fail("llama-bench printed a test without a positive rate");
    }
    // Copied first, because the next line moves the vector away.
    test.samples = samples;
    test.tokens_per_sec = core::median(std::move(samples));
    tests.push_back(test);
  }
  return tests;
}

}  // namespace quenrith::runtime
