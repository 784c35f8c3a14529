// A stand-in for llama-bench's process in halving tests: it answers calls with the tests the
// real one prints, at rates the test sets, on a simulated clock.
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "runtime/llama_bench_output.hpp"

namespace quenrith::optimizer::testing {

// A llama-bench that prints, for every combination of the thread counts, flash-attention
// settings and micro-batches it is given, a prompt test and a generation test at the rates
// `rates` holds for the file and thread count; it logs its calls and takes `seconds_per_run` of
// simulated time per configuration and repetition.
//
// Like the real one's, its repetitions differ by a few percent: a configuration's k-th
// repetition runs at kNoise[(k + o) % 3] of its rates, `o` being the order in which the
// configuration was first run. So round one ranks configurations a few percent apart by chance,
// while any three successive repetitions have the rates themselves as their median.
struct FakeBench {
  static constexpr double kNoise[] = {1.0, 0.94, 1.06};

  std::map<std::pair<std::string, std::uint32_t>, std::pair<double, double>> rates;  // (file, threads) -> (pp, tg)
  std::vector<std::vector<std::string>> calls;
  std::set<std::string> failing;
  std::set<std::string> unprinted_flash;  // settings a build takes but prints no test of
  // The prompt rate's factor for a flash-attention flag and micro-batch; 1 when absent.
  std::map<std::pair<std::string, std::uint32_t>, double> prompt_factor;
  double seconds_per_run = 1.0;
  double clock = 0.0;
  // Per configuration (file, threads, flash attention, micro-batch, cache type): its order of
  // first run and the repetitions run so far.
  std::map<std::vector<std::string>, std::pair<std::size_t, std::size_t>> runs_of;

  static std::string after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return "";
  }

  core::Result<std::vector<runtime::LlamaBenchTest>> operator()(const std::vector<std::string>& args) {
    calls.push_back(args);
    const std::string file = after(args, "-m");
    if (failing.contains(file)) return core::fail("llama-bench failed (exit status 1): failed to load model");
    const auto repetitions = std::stoul(after(args, "-r"));
    std::vector<runtime::LlamaBenchTest> tests;
    for (const std::string& t : list(after(args, "-t"))) {
      for (const std::string& fa : list(after(args, "-fa"))) {
        for (const std::string& ub : list(after(args, "-ub"))) {
          clock += seconds_per_run * static_cast<double>(repetitions);
          if (unprinted_flash.contains(fa)) continue;
          const auto [rate, tg] = rates.at({file, static_cast<std::uint32_t>(std::stoul(t))});
          const auto factor = prompt_factor.find({fa, static_cast<std::uint32_t>(std::stoul(ub))});
          const double pp = rate * (factor == prompt_factor.end() ? 1.0 : factor->second);
          auto& [order, runs] = runs_of.try_emplace({file, t, fa, ub, after(args, "-ctk")}, runs_of.size(), 0)
                                    .first->second;
          std::vector<double> noise;
          for (std::size_t k = 0; k < repetitions; ++k) noise.push_back(kNoise[(runs + k + order) % 3]);
          runs += repetitions;
          for (const bool prompt : {true, false}) {
            runtime::LlamaBenchTest test;
            test.n_prompt = prompt ? std::stoul(after(args, "-p")) : 0;
            test.n_gen = prompt ? 0 : std::stoul(after(args, "-n"));
            test.n_depth = std::stoul(after(args, "-d"));
            test.n_threads = static_cast<std::uint32_t>(std::stoul(t));
            test.flash_attn = fa == "auto" ? std::nullopt : std::optional<bool>(fa == "on");
            test.n_ubatch = static_cast<std::uint32_t>(std::stoul(ub));
            test.n_batch = 2048;
            test.type_k = after(args, "-ctk");
            test.type_v = after(args, "-ctv");
            double sum = 0.0;
            for (const double share : noise) {
              test.samples.push_back((prompt ? pp : tg) * share);
              sum += test.samples.back();
            }
            test.tokens_per_sec = sum / static_cast<double>(repetitions);  // llama-bench's avg_ts: the mean
            tests.push_back(test);
          }
        }
      }
    }
    return tests;
  }

  static std::vector<std::string> list(const std::string& values) {
    std::vector<std::string> items;
    std::stringstream in(values);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
  }
};

}  // namespace quenrith::optimizer::testing
