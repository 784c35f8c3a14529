#include "optimizer/workload/run_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/records.hpp"

namespace quenrith::optimizer {
namespace {

bool plain(std::string_view arg) {
  return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=,+@%").find(c) != std::string_view::npos;
  });
}

// Single quotes keep everything literal; a quote itself ends them, is escaped, and opens them again.
std::string shell_quoted(std::string_view arg) {
  if (plain(arg)) return std::string(arg);
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> llama_run_args(std::string_view program, const RunSettings& s) {
  return {std::string(program),
          "-m", core::display_path(s.model),
          "-t", std::to_string(s.threads),
          "-tb", std::to_string(s.batch_threads),
          "-c", std::to_string(s.context),
          "-ngl", std::to_string(s.gpu_layers),
          "-fa", std::string(flash_attention_flag(s.knobs.flash_attention)),
          "-ub", std::to_string(s.knobs.micro_batch),
          "-ctk", std::string(to_text(s.knobs.kv_cache)),
          "-ctv", std::string(to_text(s.knobs.kv_cache))};
}

std::string shell_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += shell_quoted(arg);
  }
  return line;
}

std::string modelfile_parameters(const RunSettings& s) {
  // Flash attention left to the runtime needs no setting.
  const std::string flash = s.knobs.flash_attention
                                ? fmt::format("OLLAMA_FLASH_ATTENTION={} ", *s.knobs.flash_attention ? 1 : 0)
                                : std::string();
  std::string text = fmt::format("# server settings: {}OLLAMA_KV_CACHE_TYPE={}\n", flash, to_text(s.knobs.kv_cache));
  text += fmt::format("PARAMETER num_thread {}\n", s.threads);
  text += fmt::format("PARAMETER num_ctx {}\n", s.context);
  text += fmt::format("PARAMETER num_gpu {}\n", s.gpu_layers);
  text += fmt::format("PARAMETER num_batch {}\n", s.knobs.micro_batch);
  return text;
}

}  // namespace quenrith::optimizer
