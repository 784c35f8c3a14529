#include "optimizer/kernel_probe/kernel_probe.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/failure_excerpt.hpp"
#include "core/text.hpp"
#include "core/text_format.hpp"
#include "core/utf8.hpp"
#include "core/weights.hpp"
#include "hardware/cpu_flags.hpp"
#include "export/requantize.hpp"
#include "hardware/memory_bandwidth.hpp"
#include "optimizer/kernel_probe/llama_bench_output.hpp"
#include "optimizer/kernel_probe/probe_model.hpp"
#include "optimizer/measurement/copy_manifest.hpp"
#include "optimizer/measurement/quantized_copies.hpp"
#include "optimizer/prediction/decoding_model.hpp"
#include "optimizer/prediction/prompt_model.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "platform/state_files.hpp"
#include "runtime/adapter_support.hpp"
#include "runtime/llamacpp.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One family's llama-bench run loads a model of some hundred megabytes and times a few dozen
// tokens; a run still going after this is stuck.
constexpr std::chrono::seconds kRunLimit{120};

std::string prefixed(const core::Edition& edition, std::string_view text) {
  return fmt::format("{}Kernel probe: {}", edition.log_prefix(), text);
}

// The F16 probe model in `directory`, made when missing or not as written.
core::Result<fs::path> probe_source(const fs::path& directory, const ProbeShape& shape, const core::Edition& edition,
                                    core::LineSink& sink) {
  const fs::path path = directory / "f16.gguf";
  if (check_copy(path).state == CopyState::Trusted) return path;
  remove_copy(path);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return core::fail(fmt::format("{}: {}", core::display_path(directory), ec.message()));
  sink.line(prefixed(edition, fmt::format("writing a {}-million-weight F16 model in {}", shape.weight_count() / 1000000,
                                          core::display_path(directory))));
  if (auto written = write_probe_model(path, shape); !written) return core::fail(written.error());
  auto fingerprint = fingerprint_copy(path);
  if (!fingerprint) return core::fail(fingerprint.error());
  if (auto kept = record_copy_manifest(path, *fingerprint); !kept) return core::fail(kept.error());
  return path;
}

core::Result<fs::path> family_file(KernelFamily family, const fs::path& source, const fs::path& directory,
                                   std::uint64_t weights, const core::Edition& edition, core::LineSink& sink) {
  if (family == KernelFamily::F16) return source;
  const core::QuantizationStrategy q = probed_quantization(family);
  if (check_copy(directory / fmt::format("{}.gguf", exporter::quant_to_llama_quantize_type(q))).state != CopyState::Trusted) {
    sink.line(prefixed(edition, fmt::format("making its {} copy with llama-quantize", core::to_text(q))));
  }
  auto copy = quantized_copy(source, q, directory,
                             static_cast<std::uint64_t>(core::stored_weight_bytes(weights, q)), edition, true);
  if (!copy) return core::fail(copy.error());
  return copy->path;
}

struct FamilyRun {
  ProbedFamily figures;
  double seconds = 0.0;
};

core::Result<FamilyRun> time_family(KernelFamily family, const fs::path& bench, const fs::path& model,
                                    const core::HardwareProfile& hw, const MachineRecord& record) {
  const std::uint32_t threads = std::max<std::uint32_t>(hw.cpu.core_count, 1);
  platform::Command command;
  command.program = bench.string();
  command.args = {"-m", model.string(), "-p", std::to_string(kProbePromptTokens), "-n",
                  std::to_string(kProbeGeneratedTokens), "-r", std::to_string(kProbeRepetitions), "-t",
                  std::to_string(threads), "-ngl", "0", "-o", "json"};
  command.time_limit = kRunLimit;
  const auto started = Clock::now();
  auto run = platform::run_process(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!run) return core::fail(run.error().context("llama-bench could not run"));
  if (!run->success()) {
    return core::fail(fmt::format("llama-bench failed ({}): {}",
                                  run->exit_code() ? fmt::format("exit status {}", *run->exit_code())
                                                   : std::string("killed or timed out"),
                                  core::failure_excerpt(run->stderr_bytes)));
  }
  auto tests = parse_llama_bench_json(core::lossy_utf8(run->stdout_bytes));
  if (!tests) return core::fail(tests.error());
  const LlamaBenchTest* prompt = nullptr;
  const LlamaBenchTest* decode = nullptr;
  for (const LlamaBenchTest& t : *tests) {
    if (t.n_prompt > 0 && t.n_gen == 0) prompt = &t;
    if (t.n_gen > 0 && t.n_prompt == 0) decode = &t;
  }
  if (!prompt || !decode) return core::fail("llama-bench printed no prompt or no generation test");
  if (decode->model_n_params == 0 || decode->model_size == 0) return core::fail("llama-bench printed an empty model");

  const double weights = static_cast<double>(decode->model_n_params);
  const double ghz = record.core_ghz.value_or(0.0);
  DecodeInputs measured;
  measured.weight_bytes = static_cast<double>(decode->model_size);
  measured.weight_count = weights;
  measured.cpu_gb_per_s = record.cpu_gb_per_s;
  measured.cpu_cores = CpuCores{.threads = threads,
                                .core_count = threads,
                                .single_core_gb_per_s = record.single_core_gb_per_s,
                                .seconds_per_weight = 0.0};
  const auto spw = seconds_per_weight_for(measured, decode->tokens_per_sec);
  PromptInputs prompted;
  prompted.weight_count = weights;
  prompted.threads = threads;
  prompted.core_count = threads;
  prompted.core_ghz = ghz;
  const auto prompt_cycles = prompt_cycles_for(prompted, prompt->tokens_per_sec);
  if (!prompt_cycles) return core::fail("no prompt figure without the core clock");
  FamilyRun result;
  result.seconds = seconds;
  result.figures = ProbedFamily{.family = family,
                                .decode_tokens_per_sec = decode->tokens_per_sec,
                                .prompt_tokens_per_sec = prompt->tokens_per_sec,
                                .decode_cycles_per_weight =
                                    spw ? std::optional<double>(*spw * ghz * 1e9) : std::nullopt,
                                .prompt_cycles_per_weight = *prompt_cycles};
  return result;
}

// Larger than the caches as the bandwidth measurement reckons them.
std::uint64_t probe_target_bytes(const core::HardwareProfile& hw) {
  return hardware::bandwidth_buffer_bytes(hardware::last_level_cache_bytes(), hw.ram.available_mb * 1000000ull);
}

std::optional<KernelProbe> run_probe(const core::HardwareProfile& hw, const MachineRecord& record,
                                     const fs::path& bench, const std::string& build, const std::string& flags,
                                     const core::Edition& edition, core::LineSink& sink,
                                     std::vector<std::string>& notes) {
  const auto cache = platform::cache_directory();
  if (!cache) {
    notes.push_back("the kernel probe needs a home directory for its model: figures from the instruction-set table");
    return std::nullopt;
  }
  const ProbeShape shape = probe_shape(probe_target_bytes(hw));
  const fs::path directory = *cache / "kernel-probe" / fmt::format("{}-blocks", shape.blocks);
  auto source = probe_source(directory, shape, edition, sink);
  if (!source) {
    notes.push_back(fmt::format("the kernel probe could not write its model: {}", source.error().chain_text()));
    return std::nullopt;
  }
  KernelProbe probe;
  probe.llama_build = build;
  probe.cpu_flags = flags;
  probe.threads = std::max<std::uint32_t>(hw.cpu.core_count, 1);
  probe.weight_count = shape.weight_count();
  for (KernelFamily family : kKernelFamilies) {
    auto file = family_file(family, *source, directory, shape.weight_count(), edition, sink);
    if (!file) {
      notes.push_back(fmt::format("the kernel probe could not make its {} model: {}", to_text(family),
                                  file.error().chain_text()));
      continue;
    }
    sink.line(prefixed(edition, fmt::format("timing {} with llama-bench on {} threads", to_text(family), probe.threads)));
    auto run = time_family(family, bench, *file, hw, record);
    if (!run) {
      notes.push_back(fmt::format("the kernel probe could not time {}: {}", to_text(family), run.error().chain_text()));
      continue;
    }
    probe.seconds += run->seconds;
    const ProbedFamily& f = run->figures;
    sink.line(prefixed(edition, fmt::format("{} decodes {} tokens/s ({}), processes prompts at {} "
                                            "tokens/s ({} s)",
                                            to_text(family), core::format_fixed(f.decode_tokens_per_sec, 1),
                                            f.decode_cycles_per_weight
                                                ? core::format_fixed(*f.decode_cycles_per_weight, 3) +
                                                      " cycles per weight"
                                                : std::string("the reading alone takes that long"),
                                            core::format_fixed(f.prompt_tokens_per_sec, 1),
                                            core::format_fixed(run->seconds, 1))));
    probe.families.push_back(f);
  }
  if (probe.families.empty()) return std::nullopt;
  probe.measured_at = utc_now_text();
  core::FigureCheck check;
  check_figures(check, probe);
  if (check.error()) {
    notes.push_back(fmt::format("the kernel probe's figures are not plausible: {}", check.error()->chain_text()));
    return std::nullopt;
  }
  return probe;
}

}  // namespace

KernelFiguresOutcome kernel_figures_for(const core::HardwareProfile& hw, const MachineRecord& record, bool remeasure,
                                        const core::Edition& edition, core::LineSink& sink) {
  KernelFiguresOutcome outcome;
  const std::string flags = hardware::detect_cpu_flags();
  outcome.instruction_set = instruction_set_of(flags);
  const KernelFigures table = instruction_set_figures(outcome.instruction_set);
  outcome.figures = table;
  const std::string table_use =
      fmt::format("llama.cpp's kernel figures come from the instruction-set table ({})", to_text(outcome.instruction_set));

  const auto bench = platform::find_in_path("llama-bench");
  if (!bench) {
    outcome.notes.push_back(fmt::format("llama-bench is not installed, so no kernel probe: {}", table_use));
    return outcome;
  }
  // The version line names the build; the compiler line after it changes with it.
  const std::string version = runtime::capture_version(*bench).value_or("");
  const std::string build(core::trim(version.substr(0, version.find('\n'))));
  if (record.kernel_probe && !remeasure && probe_is_current(*record.kernel_probe, build, flags)) {
    outcome.probe = record.kernel_probe;
    outcome.figures = kernel_figures_of(*record.kernel_probe, table);
    return outcome;
  }
  if (!record.core_ghz) {
    outcome.notes.push_back(fmt::format("the core clock could not be timed, so no kernel probe: {}", table_use));
    return outcome;
  }
  sink.line(prefixed(edition, record.kernel_probe && !remeasure
                                  ? "llama.cpp or the processor changed since the last probe; timing its kernels again"
                                  : "timing llama.cpp's kernels on this machine (a few seconds)"));
  auto probe = run_probe(hw, record, *bench, build, flags, edition, sink, outcome.notes);
  if (!probe) {
    outcome.notes.push_back(fmt::format("the kernel probe failed: {}", table_use));
    return outcome;
  }
  outcome.probe = probe;
  outcome.probed_now = true;
  outcome.figures = kernel_figures_of(*probe, table);
  if (auto kept = record_kernel_probe(hw, record, *probe); !kept) {
    outcome.notes.push_back(fmt::format("could not keep the kernel probe: {}", kept.error().chain_text()));
  }
  return outcome;
}

}  // namespace quenrith::optimizer
