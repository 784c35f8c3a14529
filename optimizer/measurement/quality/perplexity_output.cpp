/*
 * Turns the text printed by llama-perplexity into numbers. For the comparison's statistics, lines
 * are first gathered into a map under normalised names, then the wanted names are looked up and
 * their text read as a value with an optional error. Chunk lines and the final estimate are
 * instead picked out by scanning the output line by line. The parsers share no state, and a
 * required figure that is absent or not finite ends in an error, never in a default of zero.
 */
#include "optimizer/measurement/quality/perplexity_output.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/decimal.hpp"
#include "core/text.hpp"

namespace quenrith::optimizer {
namespace {

// A finite number, with a trailing "%" allowed.
std::optional<double> finite_number(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  const auto value = core::parse_f64(text);
  // A parsed "nan" or infinity is refused here, so callers need no check of their own.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// "{value}", "{value} %", "{value} ± {error}" or "{value} ± {error} %".
std::optional<Estimate> estimate_of(std::string_view text) {
  const std::vector<std::string_view> words = core::split_white_space(text);
  if (words.empty()) return std::nullopt;
  const auto value = finite_number(words[0]);
  if (!value) return std::nullopt;
  Estimate estimate{*value, std::nullopt};
  // A detached "%" is a word of its own that is never read. An unreadable error term leaves the
  // error absent but keeps the value: "1.000007 ± -nan" gives 1.000007 alone.
  if (words.size() >= 3 && (words[1] == "\u00b1" || words[1] == "+/-")) estimate.error = finite_number(words[2]);
  return estimate;
}

// Each statistics line's name, its words joined by one space, with the text after the colon;
// the first line of a name counts.
std::map<std::string, std::string_view> statistics_lines(std::string_view output) {
  std::map<std::string, std::string_view> lines;
  for (std::string_view line : core::split_lines(output)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name;
    for (std::string_view word : core::split_white_space(line.substr(0, colon))) {
      if (!name.empty()) name += ' ';
      name += word;
    }
    // emplace leaves an existing key untouched, which is what makes the first line count. The
    // stored text is a view, so the printed output must outlive the map.
    lines.emplace(std::move(name), line.substr(colon + 1));
  }
  return lines;
}

}  // namespace

core::Result<KldStatistics> parse_kld_statistics(std::string_view output) {
  const auto lines = statistics_lines(output);
  std::vector<std::string_view> missing;
  // Collects absent names instead of stopping at the first, so one error lists them together. A
  // line whose value cannot be read counts as missing too.
  const auto find = [&](std::string_view name) -> std::optional<Estimate> {
    const auto line = lines.find(std::string(name));
    std::optional<Estimate> found = line == lines.end() ? std::nullopt : estimate_of(line->second);
    if (!found) missing.push_back(name);
    return found;
  };
  const auto mean = find("Mean KLD");
  const auto median = find("Median KLD");
  const auto p99 = find("99.0% KLD");
  const auto same_top = find("Same top p");
  const auto ratio = find("Mean PPL(Q)/PPL(base)");
  if (!missing.empty()) {
    return core::fail(fmt::format(
        "llama-perplexity printed no KL divergence statistics ({} missing); it prints none when fewer than 100 "
        "tokens were scored",
        fmt::join(missing, ", ")));
  }
  // The five dereferences rely on the check above; the two perplexities may stay absent without
  // failing the parse.
  KldStatistics statistics{*mean, median->value, p99->value, *same_top, *ratio, std::nullopt, std::nullopt};
  if (const auto line = lines.find("Mean PPL(Q)"); line != lines.end()) statistics.copy_ppl = estimate_of(line->second);
  if (const auto line = lines.find("Mean PPL(base)"); line != lines.end()) {
    statistics.base_ppl = estimate_of(line->second);
  }
  return statistics;
}

core::Result<std::vector<double>> parse_chunk_klds(std::string_view output) {
  // A chunk line: its number, then five figures each followed by "±" and its error.
  constexpr std::size_t kKldWord = 7;
  std::vector<double> chunks;
  double previous_running = 0.0;
  for (std::string_view line : core::split_lines(output)) {
    const std::vector<std::string_view> words = core::split_white_space(line);
    // Number plus five triples of value, sign and error make 16 words; separate "%" signs only add
    // more.
    if (words.size() < 16 || std::count(words.begin(), words.end(), "\u00b1") < 5) continue;
    const auto number = core::parse_f64(words[0]);
    const auto running = finite_number(words[kKldWord]);
    if (!number || !running || words[kKldWord + 1] != "\u00b1") continue;
    // The number due is one past the chunks accepted so far, so a gap or a repeat fails: the
    // subtraction below needs the mean directly before.
    const double k = static_cast<double>(chunks.size() + 1);
    if (*number != k) {
      return core::fail(fmt::format("llama-perplexity printed chunk {} where chunk {} was due", words[0], chunks.size() + 1));
    }
    // Running means 0.08 after two chunks and 0.09 after three give the third 3 x 0.09 - 2 x 0.08
    // = 0.11. For the first chunk the earlier mean is multiplied by zero.
    chunks.push_back(k * *running - (k - 1.0) * previous_running);
    previous_running = *running;
  }
  if (chunks.empty()) return core::fail("llama-perplexity printed no chunk lines");
  return chunks;
}

core::Result<Estimate> parse_final_perplexity(std::string_view output) {
  constexpr std::string_view kMarker = "Final estimate: PPL =";
  for (std::string_view line : core::split_lines(output)) {
    const std::size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    // A marker with no readable value after it does not end the search; a later line may still
    // hold one.
    if (auto estimate = estimate_of(line.substr(at + kMarker.size()))) return *estimate;
  }
  return core::fail("llama-perplexity printed no final perplexity estimate");
}

}  // namespace quenrith::optimizer
