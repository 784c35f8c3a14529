// Test helper for the adapter tests: one benchmark through an adapter against a stand-in tool,
// told as one comparable text, so each adapter's run table lists replies and outcomes only.
// Test-only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.hpp"
#include "core/runtime_adapter.hpp"
#include "core/runtime_error.hpp"
#include "runtime/script_location.hpp"
#include "tests/kit/process_state.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::testing {

// How one adapter's benchmark meets its tool.
struct AdapterRun {
  std::function<std::unique_ptr<core::RuntimeAdapter>()> make;  // a fresh adapter
  std::string tool;                                             // the stand-in the run starts
  std::vector<Reply> before = {};  // its replies to what initialize asks it first
  core::RuntimeConfig config = {};
  core::ModelInfo model = {};
  std::string prompt = "p";
  std::optional<std::string> dev_root = std::nullopt;  // QUENRITH_DEV_ROOT, for adapters with helper scripts
};

// One row of an adapter's run table: the tool's reply to the run and the outcome it leads to.
struct RunCase {
  std::string name;
  Reply reply;
  std::string outcome;  // as `run_outcome` tells it
};

// A benchmark result as `run_outcome` tells it; every figure in full, so equal texts mean
// equal results.
inline std::string succeeded(const core::BenchmarkResult& result) {
  return fmt::format("tokens_per_sec={} latency_ms={} peak_memory_mb={}", result.tokens_per_sec, result.latency_ms,
                     result.peak_memory_mb);
}

// An error as `run_outcome` tells it: the kind of the first typed runtime error in its chain,
// then its message.
inline std::string failed(const core::Error& error) {
  static constexpr std::array<std::string_view, 6> kKinds = {
      "NotInstalled", "InitializationFailed", "ModelLoadFailed", "InferenceFailed", "UnsupportedConfiguration",
      "OtherRuntimeError"};
  static_assert(kKinds.size() == std::variant_size_v<core::RuntimeError::Variant>);
  std::string_view kind = "untyped";
  for (const core::Error* level = &error; level != nullptr; level = level->cause()) {
    if (const core::RuntimeError* runtime = level->runtime_error()) {
      kind = kKinds[runtime->value().index()];
      break;
    }
  }
  return fmt::format("[{}] {}", kind, error.message());
}

// Installs `run.tool` in `tools`, answering `run.before` and then `reply`, and takes a fresh
// adapter through initialize, load_model and run_inference as dispatch does. The outcome is
// `succeeded(result)`, or `failed(error)` with the failing step named first when it is not the
// run itself ("initialize [NotInstalled] ...").
inline std::string run_outcome(const StandInTools& tools, const AdapterRun& run, const Reply& reply) {
  std::vector<Reply> replies = run.before;
  replies.push_back(reply);
  tools.add(run.tool, replies);
  const std::unique_ptr<core::RuntimeAdapter> adapter = run.make();
  if (auto initialized = adapter->initialize(run.config); !initialized) {
    return "initialize " + failed(initialized.error());
  }
  if (auto loaded = adapter->load_model(run.model); !loaded) return "load_model " + failed(loaded.error());
  const auto result = adapter->run_inference(run.prompt);
  return result ? succeeded(*result) : failed(result.error());
}

// Checks every case of an adapter's run table, each against fresh stand-ins; `each` adds a
// test's own checks after a case, such as the arguments the tool received.
inline void expect_run_outcomes(const AdapterRun& run, std::span<const RunCase> cases,
                                const std::function<void(const StandInTools&)>& each = nullptr) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StandInTools tools;
    std::optional<ScopedEnv> dev_root;
    if (run.dev_root) dev_root.emplace(std::string(runtime::kDevRootVariable), *run.dev_root);
    EXPECT_EQ(run_outcome(tools, run, c.reply), c.outcome);
    if (each) each(tools);
  }
}

}  // namespace quenrith::testing
