/*
 * Times llama.cpp's kernels on this processor by running llama-bench on small models written for
 * the purpose, and turns the speeds into cycles per weight. Control enters at the bottom:
 * kernel_figures_for starts from instruction-set table figures, prefers a stored probe that is
 * still current, and otherwise takes a lock and calls run_probe. That goes through the kernel
 * families one by one; each has its model written, timed by time_family and deleted again.
 * Problems along the way become notes in the outcome instead of errors, so the caller gets figures
 * either way. A probe disturbed by other work is used for this call but not stored.
 */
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
#include "hardware/memory_bandwidth.hpp"
#include "optimizer/kernel_probe/probe_model.hpp"
#include "optimizer/prediction/decoding_model.hpp"
#include "optimizer/prediction/prompt_model.hpp"
#include "platform/cpu_load.hpp"
#include "platform/file_lock.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "platform/state_files.hpp"
#include "platform/stop.hpp"
#include "platform/utc_now.hpp"
#include "runtime/adapter_support.hpp"
#include "runtime/llama_bench_output.hpp"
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

// Leftovers of a probe that was killed: its models are written afresh for every probe.
void remove_leftovers(const fs::path& directory) {
  // Errors are collected in `ec` instead of thrown, so a directory that does not exist yet gives
  // an end iterator and the loop does nothing.
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // The second test catches names with something after the extension, such as "a.gguf.tmp",
    // whose extension() is ".tmp". The lock file "probe.lock" matches neither test and stays.
    if (path.extension() == ".gguf" || path.filename().string().find(".gguf.") != std::string::npos) {
      // Kept apart from `ec`, which the loop condition reads: a file that cannot be removed must
      // not end the sweep.
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
}

struct FamilyRun {
  ProbedFamily figures;
  std::optional<double> other_busy_cores;  // other work beside the run, where it could be judged
};

// Runs llama-bench once on `model` and derives the family's figures from its JSON. The prompt
// figure is required, while the decode cycles may be absent from a successful result.
core::Result<FamilyRun> time_family(KernelFamily family, const fs::path& bench, const fs::path& model,
                                    const core::HardwareProfile& hw, const MachineRecord& record) {
  // A core count of 0 becomes 1, so llama-bench is not asked for zero threads. The same number
  // goes into the calculations below, which must describe the run that was really made.
  const std::uint32_t threads = std::max<std::uint32_t>(hw.cpu.core_count, 1);
  platform::Command command;
  command.program = bench.string();
  // "-ngl 0" offloads no layers to a GPU, so the weights are worked on by the processor, and "-o
  // json" gives the output the parser below expects.
  command.args = {"-m", model.string(), "-p", std::to_string(kProbePromptTokens), "-n",
                  std::to_string(kProbeGeneratedTokens), "-r", std::to_string(kProbeRepetitions), "-t",
                  std::to_string(threads), "-ngl", "0", "-o", "json"};
  command.time_limit = kRunLimit;
  // The two load samples enclose the run and nothing else; setup or parsing between them would
  // blur the estimate of what other work did meanwhile.
  const auto before = platform::sample_load();
  auto run = platform::run_process(command);
  const auto after = platform::sample_load();
  if (!run) return core::fail(run.error().context("llama-bench could not run"));
  if (!run->success()) {
    // Without an exit code the process did not end by itself, which includes reaching kRunLimit,
    // hence the second wording.
    return core::fail(fmt::format("llama-bench failed ({}): {}",
                                  run->exit_code() ? fmt::format("exit status {}", *run->exit_code())
                                                   : std::string("killed or timed out"),
                                  core::failure_excerpt(run->stderr_bytes)));
  }
  auto tests = runtime::parse_llama_bench_json(core::lossy_utf8(run->stdout_bytes));
  if (!tests) return core::fail(tests.error());
  // A test counts as prompt or decode only if the other token count is zero, so a combined test is
  // passed over. If several match, the last one wins. The pointers refer into `tests`, which must
  // outlive them.
  const runtime::LlamaBenchTest* prompt = nullptr;
  const runtime::LlamaBenchTest* decode = nullptr;
  for (const runtime::LlamaBenchTest& t : *tests) {
    if (t.n_prompt > 0 && t.n_gen == 0) prompt = &t;
    if (t.n_gen > 0 && t.n_prompt == 0) decode = &t;
  }
  if (!prompt || !decode) return core::fail("llama-bench printed no prompt or no generation test");
  // The figures are per weight and per byte read, so a model reported with zero of either gives
  // nothing to work from.
  if (decode->model_n_params == 0 || decode->model_size == 0) return core::fail("llama-bench printed an empty model");

  const double weights = static_cast<double>(decode->model_n_params);
  const double ghz = record.core_ghz.value_or(0.0);
  // Describes the run just made so that the decoding model can be solved backwards: from the
  // measured tokens per second to the seconds spent on each weight. That cost is the unknown here,
  // which is why it goes in as 0.0.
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
  // Unlike the decode figure, this one has no fallback: without it the family counts as failed.
  const auto prompt_cycles = prompt_cycles_for(prompted, prompt->tokens_per_sec);
  if (!prompt_cycles) return core::fail("no prompt figure without the core clock");
  FamilyRun result;
  // Left empty when either sample is missing; the callers then treat the run as undisturbed.
  if (before && after) result.other_busy_cores = platform::other_busy_cores(*before, *after);
  // Seconds per weight become cycles by multiplying with the clock in Hz: 1e-10 s at 4 GHz is
  // 1e-10 × 4 × 1e9 = 0.4 cycles. An empty `spw` stays empty, so that it is not mistaken for a
  // cost of zero.
  result.figures = ProbedFamily{.family = family,
                                .weight_count = decode->model_n_params,
                                .decode_tokens_per_sec = decode->tokens_per_sec,
                                .prompt_tokens_per_sec = prompt->tokens_per_sec,
                                .decode_cycles_per_weight =
                                    spw ? std::optional<double>(*spw * ghz * 1e9) : std::nullopt,
                                .prompt_cycles_per_weight = *prompt_cycles};
  return result;
}

// Larger than the caches as the bandwidth measurement reckons them, but no larger than it takes
// for decoding to stream from memory: a model of 200 MB decodes at the rate of one of 400 MB
// even beside a last-level cache of 480 MiB shared with other machines, and a larger one only
// makes the probe slower.
std::uint64_t probe_target_bytes(const core::HardwareProfile& hw) {
  constexpr std::uint64_t kLargest = std::uint64_t{176} << 20;
  // The available memory is counted in decimal megabytes, so 8000 MB is passed on as 8,000,000,000
  // bytes, while the cap is binary: 176 MiB is 184,549,376 bytes.
  return std::min(kLargest, hardware::bandwidth_buffer_bytes(hardware::last_level_cache_bytes(),
                                                             hw.ram.available_mb * 1000000ull));
}

// One family: its model written, timed (again, once, when other work ran beside it) and removed.
core::Result<FamilyRun> probe_family(KernelFamily family, const fs::path& directory, std::uint64_t target_bytes,
                                     const fs::path& bench, const core::HardwareProfile& hw,
                                     const MachineRecord& record, const core::Edition& edition, core::LineSink& sink) {
  const ProbedKind kind = probed_kind(family);
  const ProbeShape shape = probe_shape(target_bytes, kind.mix, kind.matrices);
  const fs::path model = directory / fmt::format("{}.gguf", kind.matrices ? to_text(family) : core::to_text(kind.mix));
  if (auto written = write_probe_model(model, shape, kind.mix, kind.matrices); !written) {
    return core::fail(written.error().context("could not write its model"));
  }
  // Deletes the model on every way out from here on, including an interruption between attempts.
  // It holds a reference, so it must be declared after `model` to be destroyed before it.
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{model};
  const std::uint32_t threads = std::max<std::uint32_t>(hw.cpu.core_count, 1);
  sink.line(prefixed(edition, fmt::format("timing {} ({} MB) with llama-bench on {} threads", to_text(family),
                                          tensor_bytes(shape.tensors(kind.mix, kind.matrices)) / 1000000, threads)));
  // A placeholder, since a Result needs a value or an error; the first attempt replaces it, or the
  // function returns before that.
  core::Result<FamilyRun> run = core::fail("not run");
  // At most two attempts, and the last one is returned even if it was disturbed too. Its
  // other_busy_cores then still exceeds the limit, which is how run_probe finds out.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (platform::stop_requested()) return platform::interrupted();
    run = time_family(family, bench, model, hw, record);
    // A failed run is not repeated: only a successful one with measured disturbance above the
    // limit gets a second attempt.
    if (!run || !run->other_busy_cores || *run->other_busy_cores <= platform::kDisturbingBusyCores) break;
    sink.line(prefixed(edition, fmt::format("other work kept {} cores busy beside {}{}",
                                            core::format_fixed(*run->other_busy_cores, 1), to_text(family),
                                            attempt == 0 ? "; timing it again" : "")));
  }
  return run;
}

// Probes each family in turn and gathers the successes in one KernelProbe. It returns nothing when
// stopped, when no family could be timed or when the figures are implausible. `notes` is appended
// to, and `disturbed` is only ever set to true, so the caller must pass it in as false.
std::optional<KernelProbe> run_probe(const core::HardwareProfile& hw, const MachineRecord& record,
                                     const fs::path& bench, const std::string& build, const std::string& flags,
                                     const fs::path& directory, const core::Edition& edition, core::LineSink& sink,
                                     std::vector<std::string>& notes, bool& disturbed) {
  const auto started = Clock::now();
  remove_leftovers(directory);
  const std::uint64_t target = probe_target_bytes(hw);
  KernelProbe probe;
  probe.llama_build = build;
  probe.cpu_flags = flags;
  probe.threads = std::max<std::uint32_t>(hw.cpu.core_count, 1);
  for (KernelFamily family : kKernelFamilies) {
    auto run = probe_family(family, directory, target, bench, hw, record, edition, sink);
    if (!run) {
      // A stop request abandons the whole probe, including families already timed; any other error
      // costs just this family, and the rest are still tried.
      if (platform::stop_requested()) return std::nullopt;
      notes.push_back(fmt::format("the kernel probe could not time {}: {}", to_text(family), run.error().chain_text()));
      continue;
    }
    // One disturbed family marks the whole probe, because the families are stored together as one
    // record.
    if (run->other_busy_cores && *run->other_busy_cores > platform::kDisturbingBusyCores) disturbed = true;
    const ProbedFamily& f = run->figures;
    sink.line(prefixed(edition, fmt::format("{} decodes {} tokens/s ({}), processes prompts at {} tokens/s",
                                            to_text(family), core::format_fixed(f.decode_tokens_per_sec, 1),
                                            f.decode_cycles_per_weight
                                                ? core::format_fixed(*f.decode_cycles_per_weight, 3) +
                                                      " cycles per weight"
                                                : std::string("the reading alone takes that long"),
                                            core::format_fixed(f.prompt_tokens_per_sec, 1))));
    probe.families.push_back(f);
  }
  if (probe.families.empty()) return std::nullopt;
  probe.measured_at = platform::utc_now_text();
  probe.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sink.line(prefixed(edition, fmt::format("done in {} s", core::format_fixed(probe.seconds, 1))));
  // Checked as a whole before anything is handed out, so implausible figures reach neither the
  // current plan nor the stored record.
  core::FigureCheck check;
  check_figures(check, probe);
  if (check.error()) {
    notes.push_back(fmt::format("the kernel probe's figures are not plausible: {}", check.error()->chain_text()));
    return std::nullopt;
  }
  if (disturbed) {
    // Other work slows the kernels' figures down; kept, they would slow every later plan down.
    notes.push_back("other work ran beside the kernel probe: its figures serve this plan only and are not kept");
  }
  return probe;
}

}  // namespace

// Chooses the kernel figures for a plan, from cheapest source to dearest. `remeasure` skips both
// lookups of a stored probe, the one in `record` and the one on disk.
KernelFiguresOutcome kernel_figures_for(const core::HardwareProfile& hw, const MachineRecord& record, bool remeasure,
                                        const core::Edition& edition, core::LineSink& sink) {
  KernelFiguresOutcome outcome;
  const std::string flags = hardware::detect_cpu_flags();
  outcome.instruction_set = instruction_set_of(flags);
  const KernelFigures table = instruction_set_figures(outcome.instruction_set);
  // Set before anything can go wrong, so each early return below already carries usable figures.
  // The table is also passed to kernel_figures_of along with a probe.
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
  // Without a newline, find returns npos and substr keeps the whole text. A version that could not
  // be read gives an empty build name.
  const std::string build(core::trim(version.substr(0, version.find('\n'))));
  if (record.kernel_probe && !remeasure && probe_is_current(*record.kernel_probe, build, flags)) {
    outcome.probe = record.kernel_probe;
    outcome.figures = kernel_figures_of(*record.kernel_probe, table);
    return outcome;
  }
  // The probe's results are cycles per weight, which need the clock; checking here avoids writing
  // and timing models for runs that time_family would reject.
  if (!record.core_ghz) {
    outcome.notes.push_back(fmt::format("the core clock could not be timed, so no kernel probe: {}", table_use));
    return outcome;
  }
  const auto cache = platform::cache_directory();
  if (!cache) {
    outcome.notes.push_back(fmt::format("the kernel probe needs a home directory for its models: {}", table_use));
    return outcome;
  }
  // One probe at a time, also between processes: two would time each other. A call that waited
  // takes the probe the other stored.
  const fs::path directory = *cache / "kernel-probe";
  auto lock = platform::lock_file(directory / "probe.lock", [&] {
    sink.line(prefixed(edition, "waiting for another call's probe to end"));
  });
  if (!lock) {
    outcome.notes.push_back(fmt::format("the kernel probe could not run: {}: {}", lock.error().chain_text(), table_use));
    return outcome;
  }
  // `record` was loaded before the wait for the lock and may be out of date, so the file is read
  // again. This has to happen after locking, or two waiting calls could both go on to probe.
  if (const auto file = machine_record_file(hw); file && !remeasure) {
    if (const auto stored = load_machine_record(*file, hw);
        stored && stored->kernel_probe && probe_is_current(*stored->kernel_probe, build, flags)) {
      outcome.probe = stored->kernel_probe;
      outcome.figures = kernel_figures_of(*stored->kernel_probe, table);
      return outcome;
    }
  }
  // A probe in `record` without `remeasure` can only be an outdated one at this point, since a
  // current one has returned above; hence the message about a change.
  sink.line(prefixed(edition, record.kernel_probe && !remeasure
                                  ? "llama.cpp or the processor changed since the last probe; timing its kernels again"
                                  : "timing llama.cpp's kernels on this machine (a few seconds)"));
  auto probe = run_probe(hw, record, *bench, build, flags, directory, edition, sink, outcome.notes, outcome.disturbed);
  if (!probe) {
    outcome.notes.push_back(fmt::format("the kernel probe failed: {}", table_use));
    return outcome;
  }
  outcome.probe = probe;
  outcome.probed_now = true;
  outcome.figures = kernel_figures_of(*probe, table);
  // Returns before the store, so the disturbed figures serve this call and a later one does not
  // find them on disk.
  if (outcome.disturbed) return outcome;
  // Failing to store costs only a note: the measured figures are already in the outcome and remain
  // valid for this call.
  if (auto kept = record_kernel_probe(hw, record, *probe); !kept) {
    outcome.notes.push_back(fmt::format("could not keep the kernel probe: {}", kept.error().chain_text()));
  }
  return outcome;
}

}  // namespace quenrith::optimizer
