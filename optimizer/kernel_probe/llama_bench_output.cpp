/*
 * Turns the JSON list into one LlamaBenchTest per entry, in the order printed. A single unusable
 * entry fails the whole parse, so a caller never gets a shortened list.
 */
#include "optimizer/kernel_probe/llama_bench_output.hpp"

#include <algorithm>
#include <cmath>

#include "core/median.hpp"
#include "core/record_json.hpp"

namespace quenrith::optimizer {
core::Result<std::vector<LlamaBenchTest>> parse_llama_bench_json(std::string_view text) {
  // Builds print their log on standard error, but the list is the only thing on standard output.
  const std::size_t start = text.find('[');
  // Text without a bracket is parsed whole, so that empty output or a bare message ends in an
  // error.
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
    test.model_size = read.u64("model_size");
    test.model_n_params = read.u64("model_n_params");
    // One check after the four reads is enough, as the reader holds on to an error.
    if (read.error()) return core::fail(read.error()->context("llama-bench printed an incomplete test"));
    std::vector<double> samples;
    if (const auto found = value.find("samples_ts"); found != value.end() && found->is_array()) {
      for (const core::JsonValue& s : *found) {
        // Entries that are not numbers are passed over; if none is left, the mean below steps in.
        if (s.is_number()) samples.push_back(s.get<double>());
      }
    }
    if (samples.empty()) {
      if (const auto found = value.find("avg_ts"); found != value.end() && found->is_number()) {
        samples.push_back(found->get<double>());
      }
    }
    // Each sample must be positive, not just the median: 10.0 and 0.0 are refused although their
    // middle would be 5.0.
    if (samples.empty() || !std::all_of(samples.begin(), samples.end(),
                                         [](double s) { return std::isfinite(s) && s > 0.0; })) {
      return core::fail("llama-bench printed a test without a positive rate");
    }
    test.tokens_per_sec = core::median(std::move(samples));
    tests.push_back(test);
  }
  return tests;
}

}  // namespace quenrith::optimizer
