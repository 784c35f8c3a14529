/*
 * Builds a llama-perplexity command line from a PerplexityRun, runs it, and turns what it prints
 * into figures or a failure with a reason. write_base_logits has to come first, since
 * compare_with_base and compare_slice use the logits file it leaves at run.logits. All three go
 * through run_tool, so the parsers see only the output of a run that succeeded. The two functions
 * that size the logits file are plain arithmetic and start no process.
 */
#include "optimizer/measurement/quality/perplexity_run.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/weights.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::optimizer {
namespace {

// The whole number right after `marker` in `text`.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // The digits go through a double, which is exact for whole numbers up to 2^53, about 9.0e15. The
  // limit of 15 digits stays below that, so the cast back loses nothing. A marker followed by
  // something other than a digit gives no number.
  const auto value = core::parse_f64(rest.substr(0, digits));
  if (digits == 0 || digits > 15 || !value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// Runs the program and returns what it printed on both streams, standard output first.
core::Result<std::string> run_tool(const PerplexityRun& run, bool compare) {
  // Looked up before the run so that a missing program gives advice to install it, not a bare
  // failure to start.
  if (!platform::find_in_path(kPerplexityTool)) {
    return core::fail(fmt::format("{} not found \u2014 install llama.cpp to measure quality", kPerplexityTool));
  }
  platform::Command command;
  command.program = std::string(kPerplexityTool);
  // Paths are passed as their bytes: a display form could name another file.
  command.args = {"-m", run.model.string(), "-f", run.text.string(), "-c", std::to_string(run.context),
                  "-t", std::to_string(run.threads), "--kl-divergence-base", run.logits.string()};
  command.args.insert(command.args.end(), run.placement_args.begin(), run.placement_args.end());
  // F16 passes no cache options. Any other type is given for keys and values alike.
  if (run.cache != KvCacheType::F16) {
    const std::string type(to_text(run.cache));
    command.args.insert(command.args.end(), {"-ctk", type, "-ctv", type});
  }
  if (compare) {
    // The cap on chunks goes to the base run only; a comparison ignores run.chunks.
    command.args.push_back("--kl-divergence");
  } else if (run.chunks) {
    command.args.insert(command.args.end(), {"--chunks", std::to_string(*run.chunks)});
  }
  command.time_limit = platform::tool_time_limit();
  auto result = platform::run_process(command);
  if (!result) return core::fail(result.error().context(fmt::format("failed to run {}", kPerplexityTool)));
  if (result->termination == platform::Termination::TimedOut) {
    return core::fail(platform::timed_out_reason(kPerplexityTool, *command.time_limit, platform::kToolTimeoutVariable));
  }
  // The newline keeps an unfinished last line of standard output from running into the first line
  // of standard error, as the parsers and tool_error_lines work on lines.
  std::string output = core::lossy_utf8(result->stdout_bytes) + "\n" + core::lossy_utf8(result->stderr_bytes);
  // Asked before the exit status, so a text that is too short is reported as such whether or not
  // the program also exits with a failure.
  if (auto short_text = too_short_text(output)) return core::fail(*short_text);
  if (!result->success()) {
    const auto code = result->exit_code();
    return core::fail(core::Error(tool_error_lines(output))
                          .context(code ? fmt::format("{} exited with code {}", kPerplexityTool, *code)
                                        : fmt::format("{} was killed by signal {}", kPerplexityTool, result->code)));
  }
  return output;
}

}  // namespace

// Both marks are matched as written, so "Error" with a capital does not count. Blank output gives
// an empty string.
std::string tool_error_lines(std::string_view output) {
  std::vector<std::string> said;
  const auto lines = core::split_lines(output);
  for (std::string_view line : lines) {
    if (line.find(" E ") != std::string_view::npos || line.find("error") != std::string_view::npos) {
      said.push_back(core::output_excerpt(core::trim(line)));
    }
  }
  if (said.empty()) {
    // Walks back from the end past blank lines and inserts at the front, so the two lines found
    // keep the order they were printed in.
    for (auto line = lines.rbegin(); line != lines.rend() && said.size() < 2; ++line) {
      if (!core::trim(*line).empty()) said.insert(said.begin(), core::output_excerpt(core::trim(*line)));
    }
  }
  return fmt::format("{}", fmt::join(said, "; "));
}

std::uint64_t logits_bytes_per_chunk(std::uint64_t vocabulary, std::uint32_t context) {
  // A context of 512 scores 512 - 1 - 256 = 255 tokens. The guard keeps a context of 0 from
  // wrapping around below zero.
  const std::uint64_t scored = context >= 2 ? context - 1 - context / 2 : 0;
  // For 32,000 vocabulary entries a token takes 2 * 32,008 = 64,016 bytes; 255 of them and 4 * 512
  // for the chunk's tokens make 16,326,128. Saturating arithmetic makes absurd sizes huge instead
  // of letting them wrap to small ones that seem to fit.
  const std::uint64_t per_token = core::saturating_mul(2, core::saturating_add(vocabulary, 8));
  return core::saturating_add(core::saturating_mul(per_token, scored), 4ull * context);
}

std::uint64_t logits_chunks_that_fit(std::uint64_t free_bytes, std::uint64_t vocabulary, std::uint32_t context) {
  constexpr std::uint64_t kMargin = 64ull << 20;
  // At least 1, because a context of 0 gives 0 bytes and the division below would fail.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(logits_bytes_per_chunk(vocabulary, context), 1);
  // The comparison also keeps the unsigned subtraction from wrapping when less than the margin is
  // free. With 1 GiB free and 16,326,128 bytes per chunk, 61 chunks fit.
  return free_bytes > kMargin ? (free_bytes - kMargin) / per_chunk : 0;
}

std::optional<std::string> too_short_text(std::string_view output) {
  const auto needed = number_after(output, "you need at least ");
  const auto context = number_after(output, "tokens to evaluate perplexity with a context of ");
  const auto holds = number_after(output, "tokenizes to only ");
  // The count of tokens held may be missing, and the message then says "fewer"; without the other
  // two numbers there is no message.
  if (!needed || !context) return std::nullopt;
  return fmt::format("the text holds {} tokens, too few for a context of {} tokens: {} needs at least {}",
                     holds ? std::to_string(*holds) : std::string("fewer"), *context, kPerplexityTool, *needed);
}

core::Result<BaseRun> write_base_logits(const PerplexityRun& run) {
  auto output = run_tool(run, false);
  if (!output) return core::fail(output.error());
  auto perplexity = parse_final_perplexity(*output);
  if (!perplexity) return core::fail(perplexity.error());
  const auto chunks = number_after(*output, "perplexity over ");
  const auto context = number_after(*output, "chunks, n_ctx=");
  // A context below 2 would make the subtraction in the token count wrap, and 0 chunks would mean
  // that nothing was scored.
  if (!chunks || !context || *chunks == 0 || *context < 2) {
    return core::fail(fmt::format("{} printed no chunk count (\"calculating perplexity over N chunks, n_ctx=C\"): {}",
                                  kPerplexityTool, tool_error_lines(*output)));
  }
  // llama-perplexity scores each chunk's second half, from its middle to the last token but one.
  return BaseRun{*perplexity, *chunks, *chunks * (*context - 1 - *context / 2)};
}

core::Result<KldStatistics> compare_with_base(const PerplexityRun& run) {
  auto output = run_tool(run, true);
  if (!output) return core::fail(output.error());
  return parse_kld_statistics(*output);
}

// Reads one output twice, for the overall statistics and for the chunk figures; either one missing
// fails the slice.
core::Result<SliceScore> compare_slice(const PerplexityRun& run) {
  auto output = run_tool(run, true);
  if (!output) return core::fail(output.error());
  auto statistics = parse_kld_statistics(*output);
  if (!statistics) return core::fail(statistics.error());
  auto chunks = parse_chunk_klds(*output);
  if (!chunks) return core::fail(chunks.error());
  return SliceScore{std::move(*chunks), *statistics};
}

}  // namespace quenrith::optimizer
