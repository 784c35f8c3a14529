/*
 * Turns the staged grid into the list of configurations a measurement times, as successive edits
 * to one vector: filter by runtime, widen with quantisations, drop missing programs, add a default
 * row, sort. default_config returns a position in that vector, which stops being reliable once
 * keep_installed erases rows or order_by_prediction moves them. same_config keeps both the
 * widening and the default from adding a row that is already listed.
 */
#include "optimizer/measurement/timing/candidate_list.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/runtime_error.hpp"
#include "core/weights.hpp"
#include "optimizer/staged/candidate_grid.hpp"
#include "optimizer/staged/estimate.hpp"
#include "runtime/registry.hpp"

namespace quenrith::optimizer {

using core::QuantizationStrategy;
using core::RuntimeKind;

namespace {

bool same_config(const core::RuntimeConfig& a, const core::RuntimeConfig& b) {
  return a.runtime == b.runtime && a.quantization == b.quantization && a.threads == b.threads &&
         a.batch_size == b.batch_size && a.gpu_layers == b.gpu_layers;
}

}  // namespace

std::vector<core::RuntimeConfig> measured_grid(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                               bool quality_steps) {
  const HardwareSummary summary = hardware_summary(hw);
  core::NullLineSink quiet;
  const std::vector<RuntimeKind> kept = preselect_runtimes(summary, workload_profile(model, summary), model.format, quiet);
  std::vector<core::RuntimeConfig> grid = generate_candidates(hw, model);
  std::erase_if(grid, [&](const core::RuntimeConfig& c) {
    return std::find(kept.begin(), kept.end(), c.runtime) == kept.end();
  });
  if (!quality_steps || model.format != core::ModelFormat::GGUF) return grid;
  // New rows are gathered apart because appending to `grid` inside the loop could reallocate it
  // under the iteration.
  std::vector<core::RuntimeConfig> steps;
  for (const core::RuntimeConfig& c : grid) {
    // Each Q4_K_M row serves as the template for one row per copy quantisation. Two of them, on 4
    // and 8 threads, ask for 2 x 12 = 24 rows; the two Q4_K_M rows are already listed, so at most
    // 22 are added.
    if (c.quantization != QuantizationStrategy::Q4_K_M) continue;
    for (const QuantizationStrategy q : kGgufCopyQuantizations) {
      core::RuntimeConfig step = c;
      step.quantization = q;
      const bool listed =
          std::any_of(grid.begin(), grid.end(), [&](const core::RuntimeConfig& g) { return same_config(g, step); });
      if (!listed) steps.push_back(step);
    }
  }
  grid.insert(grid.end(), steps.begin(), steps.end());
  return grid;
}

void keep_installed(std::vector<core::RuntimeConfig>& grid, const core::Edition& edition, core::LineSink& sink,
                    std::vector<std::string>& notes) {
  std::set<RuntimeKind> missing;
  std::set<RuntimeKind> checked;
  for (const core::RuntimeConfig& config : grid) {
    // The first row of a runtime decides for all its rows, so a missing program is looked for and
    // reported once.
    if (!checked.insert(config.runtime).second) continue;
    runtime::AdapterRegistry registry(edition);
    core::RuntimeAdapter* adapter = registry.find(config.runtime);
    if (adapter == nullptr) {
      missing.insert(config.runtime);
      continue;
    }
    auto ready = adapter->initialize(config);
    if (ready) continue;
    // Only a NotInstalled error somewhere in the chain drops the runtime. Any other failure to
    // initialise leaves its rows in the grid, without a note.
    if (const auto* absent = core::find_in_chain<core::NotInstalled>(ready.error())) {
      const std::string note =
          fmt::format("{} not found \u2014 {}; its {} configurations are not measured", absent->binary,
                      absent->install_hint, core::to_text(config.runtime));
      sink.line(edition.log_prefix() + note);
      notes.push_back(note);
      missing.insert(config.runtime);
    }
  }
  std::erase_if(grid, [&](const core::RuntimeConfig& c) { return missing.contains(c.runtime); });
}

std::optional<std::size_t> default_config(std::vector<core::RuntimeConfig>& grid, const core::HardwareProfile& hw,
                                          const RunFiles& files, std::uint32_t gpu_layers) {
  const auto llama = std::find_if(grid.begin(), grid.end(),
                                  [](const core::RuntimeConfig& c) { return c.runtime == RuntimeKind::LlamaCpp; });
  if (llama == grid.end()) return std::nullopt;
  QuantizationStrategy own = llama->quantization;
  double finest = 0.0;
  for (const core::RuntimeConfig& c : grid) {
    if (c.runtime != RuntimeKind::LlamaCpp) continue;
    // A quantisation that comes from the source wins at once, even over a finer one met earlier in
    // the loop. Without one, the largest stored size per weight wins, and the first row keeps a
    // tie.
    if (files.from_source.contains(c.quantization)) {
      own = c.quantization;
      break;
    }
    if (core::stored_bits_per_weight(c.quantization) > finest) {
      finest = core::stored_bits_per_weight(c.quantization);
      own = c.quantization;
    }
  }
  // The batch size is borrowed from the first llama.cpp row so that the default can match a row of
  // the grid instead of adding a near duplicate. A core count of 0 becomes one thread.
  const core::RuntimeConfig wanted{RuntimeKind::LlamaCpp, own, std::max<std::uint32_t>(hw.cpu.core_count, 1),
                                   llama->batch_size, gpu_layers};
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (same_config(grid[i], wanted)) return i;
  }
  grid.push_back(wanted);
  return grid.size() - 1;
}

void order_by_prediction(std::vector<core::RuntimeConfig>& grid, const PredictionInputs* inputs,
                         const core::HardwareProfile& hw) {
  std::vector<std::pair<std::optional<double>, double>> keys;
  // Keys are computed once per row, in grid order, and the sort below moves indices, so `keys[a]`
  // still belongs to `grid[a]`. Without `inputs` no row has a prediction and the estimate alone
  // decides.
  for (const core::RuntimeConfig& c : grid) {
    keys.emplace_back(inputs != nullptr ? predict_config(*inputs, c).tokens_per_sec : std::nullopt,
                      estimate_tokens_per_sec(c, hw));
  }
  std::vector<std::size_t> order(grid.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& [pa, ea] = keys[a];
    const auto& [pb, eb] = keys[b];
    // Rows with a prediction come first whatever the estimates say: predictions of 12, none and 20
    // tokens/s give the order third, first, second. Equal predictions fall back to the estimate,
    // and equal estimates keep the grid's order.
    if (pa.has_value() != pb.has_value()) return pa.has_value();
    if (pa && *pa != *pb) return *pa > *pb;
    return ea > eb;
  });
  std::vector<core::RuntimeConfig> sorted;
  for (std::size_t i : order) sorted.push_back(grid[i]);
  grid = std::move(sorted);
}

}  // namespace quenrith::optimizer
