/*
 * Renders the same settings twice, as an argument list for llama.cpp's tools and as Modelfile
 * text. Arguments stay separate and unquoted until shell_line joins them. A split model or
 * drafting goes into the Modelfile as # lines built by the same helpers as the command line, so
 * the two texts agree.
 */
#include "optimizer/workload/run_command.hpp"

#include <fmt/format.h>

#include "core/records.hpp"
#include "core/text.hpp"

namespace quenrith::optimizer {
namespace {

// The servers a split model runs across and its placement's shares; none without servers.
std::vector<std::string> split_args(const RunSettings& s) {
  if (s.rpc.empty()) return {};
  std::vector<std::string> args{"--rpc", s.rpc};
  // Only the shares are taken from the placement; -ngl is written from s.gpu_layers, so a caller
  // has to set both counts alike.
  if (s.knobs.placement) args.insert(args.end(), {"--tensor-split", s.knobs.placement->tensor_split});
  return args;
}

}  // namespace

std::vector<std::string> llama_run_args(std::string_view program, const RunSettings& s) {
  std::vector<std::string> args{std::string(program),
          "-m", core::display_path(s.model),
          "-t", std::to_string(s.threads),
          "-tb", std::to_string(s.batch_threads),
          "-c", std::to_string(s.context),
          "-ngl", std::to_string(s.gpu_layers),
          "-fa", std::string(flash_attention_flag(s.knobs.flash_attention)),
          "-ub", std::to_string(s.knobs.micro_batch),
          "-ctk", std::string(to_text(s.knobs.kv_cache)),
          "-ctv", std::string(to_text(s.knobs.kv_cache))};
  const std::vector<std::string> split = split_args(s);
  args.insert(args.end(), split.begin(), split.end());
  const std::vector<std::string> drafting = runtime::drafting_args(s.drafting);
  args.insert(args.end(), drafting.begin(), drafting.end());
  return args;
}

std::string shell_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    // An empty argument is quoted as '', so the line is non-empty after the first argument and no
    // separator is lost.
    if (!line.empty()) line += ' ';
    line += core::shell_quote(arg);
  }
  return line;
}

exporter::ModelfileTuning ollama_tuning(const RunSettings& s) {
  return exporter::ModelfileTuning{.context = s.context,
                                   .batch = s.knobs.micro_batch,
                                   .flash_attention = s.knobs.flash_attention,
                                   .kv_cache_type = std::string(to_text(s.knobs.kv_cache))};
}

std::string modelfile_parameters(const RunSettings& s) {
  std::string parameters = exporter::modelfile_parameters(s.threads, s.gpu_layers, ollama_tuning(s));
  if (!s.rpc.empty()) {
    // The # has to begin a line of its own, or it would run into the last parameter; the newline
    // is added just where one is missing.
    if (!parameters.empty() && parameters.back() != '\n') parameters += '\n';
    std::vector<std::string> flags = split_args(s);
    // With servers set, the list begins with --rpc and its value, so position 2 is just behind
    // that pair: "--rpc HOST -ngl 20 --tensor-split 12". Outside this branch the list would be
    // empty and begin() + 2 out of range.
    flags.insert(flags.begin() + 2, {"-ngl", std::to_string(s.gpu_layers)});
    parameters += fmt::format("# Ollama cannot split a model across machines; llama-server and llama-cli take it as: "
                              "{}\n",
                              shell_line(flags));
  }
  if (s.drafting.kind != runtime::DraftKind::None) {
    if (!parameters.empty() && parameters.back() != '\n') parameters += '\n';
    parameters += fmt::format("# Ollama cannot express speculative decoding ({}); llama-server and llama-cli take "
                              "it as: {}\n",
                              runtime::to_text(s.drafting.kind), shell_line(runtime::drafting_args(s.drafting)));
  }
  return parameters;
}

}  // namespace quenrith::optimizer
