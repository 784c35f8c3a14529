/*
 * Checks that runs kept by one KeptTimings object come back from its file to a later one, and only
 * when the request matches. The fixture makes a small copy file and points HOME into a temporary
 * directory; kept_with_two then writes two configurations, which each test reads back through a
 * new object. The tests vary the request, replace the copy under its old name, or rewrite the kept
 * JSON by hand.
 */
#include "optimizer/measurement/timing/kept_timings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json_writer.hpp"
#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kKey = "machine-and-model";
constexpr std::string_view kBuild = "version: 6500 (abc1234)";
const Workload kWorkload{16, 50, 0};

// temp must stay the first member: home and copy are initialised from it, in declaration order.
struct KeptFixture : ::testing::Test {
  TempDir temp;
  ScopedEnv home{"HOME", (temp.path() / "home").string()};
  fs::path copy = temp.write("q4_k_m.gguf", "GGUF copy bytes");

  BenchCandidate candidate(std::uint32_t threads, std::optional<bool> flash = std::nullopt) const {
    return {copy, BenchConfig{threads, 0, LlamaKnobs{.flash_attention = flash}}};
  }
  static BenchRuns runs(std::initializer_list<double> gen_rates) {
    BenchRuns runs;
    for (const double gen : gen_rates) runs.timed.push_back(*request_time(kWorkload, 400.0, gen));
    runs.batch = 2048;
    return runs;
  }
  // Two runs for two threads and one for one thread: the unequal counts let a test find an entry
  // without knowing its key. EXPECT is used because gtest's ASSERT macros need a function
  // returning void.
  KeptTimings kept_with_two() const {
    KeptTimings kept(kKey, kBuild, kWorkload, true);
    kept.record(candidate(2), runs({30.0, 31.0}));
    kept.record(candidate(1), runs({18.0}));
    EXPECT_TRUE(kept.keep().has_value());
    return kept;
  }
};

// What one call timed comes back to the next with the same machine, model, build and workload;
// another build, workload, setting or a call that asks for a fresh measurement gets nothing.
TEST_F(KeptFixture, RunsComeBackOnlyForTheSameRequest) {
  // The returned object is dropped at once, so what comes back below can only have come from the
  // file.
  kept_with_two();
  KeptTimings again(kKey, kBuild, kWorkload, true);
  const BenchRuns two = again.earlier(candidate(2));
  ASSERT_EQ(two.timed.size(), 2u);
  EXPECT_DOUBLE_EQ(two.timed[1].gen_tokens_per_sec, 31.0);
  EXPECT_DOUBLE_EQ(two.timed[1].total_ms, request_time(kWorkload, 400.0, 31.0)->total_ms);
  EXPECT_EQ(two.batch, 2048u);
  EXPECT_EQ(again.earlier(candidate(1)).timed.size(), 1u);
  // Two runs for two threads and one for one thread make 3.
  EXPECT_EQ(again.reused(), 3u);
  EXPECT_TRUE(again.earlier(candidate(2, true)).timed.empty());

  struct Case {
    const char* name;
    std::string_view build;
    Workload workload;
    bool use;
  };
  // Each case changes one thing against the kept request, so an empty answer has a single cause.
  const Case others[] = {{"another build", "version: 6501 (def5678)", kWorkload, true},
                         {"another workload", kBuild, Workload{512, 50, 0}, true},
                         {"no cache", kBuild, kWorkload, false}};
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    KeptTimings other(kKey, c.build, c.workload, c.use);
    EXPECT_TRUE(other.earlier(candidate(2)).timed.empty());
  }
}

// A copy made again is another file: its runs are measured again.
TEST_F(KeptFixture, ACopyMadeAgainIsTimedAgain) {
  kept_with_two();
  // The path stays the same and only the bytes change, so matching by path alone would hand out
  // the old runs.
  fs::remove(copy);
  temp.write("q4_k_m.gguf", "GGUF copy bytes, made again");
  KeptTimings again(kKey, kBuild, kWorkload, true);
  EXPECT_TRUE(again.earlier(candidate(2)).timed.empty());
}

// A damaged entry is dropped alone; the others still come back. Forgetting removes the file.
TEST_F(KeptFixture, DamagedEntriesAreDroppedAndForgetRemovesTheFile) {
  const KeptTimings kept = kept_with_two();
  ASSERT_TRUE(kept.file().has_value());
  std::ifstream in(*kept.file());
  core::JsonValue value = core::JsonValue::parse(in);
  in.close();
  auto& configurations = value["configurations"];
  ASSERT_EQ(configurations.size(), 2u);
  std::string one_thread;
  for (const auto& [key, entry] : configurations.items()) {
    if (entry["gen_tokens_per_sec"].size() == 1) one_thread = key;
  }
  ASSERT_FALSE(one_thread.empty());

  struct Case {
    const char* name;
    core::JsonValue gen;
    core::JsonValue prompt;
  };
  // The last case holds 101 plausible rates, one over kMostKeptRuns, so only the count can be what
  // drops it.
  const Case damaged[] = {{"a negative rate", core::JsonValue::array({-5.0}), core::JsonValue::array({400.0})},
                          {"an absurd rate", core::JsonValue::array({1e300}), core::JsonValue::array({400.0})},
                          {"a text", core::JsonValue::array({"fast"}), core::JsonValue::array({400.0})},
                          {"lengths that differ", core::JsonValue::array({18.0}), core::JsonValue::array({400.0, 1.0})},
                          {"no runs", core::JsonValue::array(), core::JsonValue::array()},
                          {"too many runs", core::JsonValue(std::vector<double>(kMostKeptRuns + 1, 18.0)),
                           core::JsonValue(std::vector<double>(kMostKeptRuns + 1, 400.0))}};
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    // Starts from the undamaged value each time, so damage does not pile up from case to case.
    core::JsonValue planted = value;
    planted["configurations"][one_thread]["gen_tokens_per_sec"] = c.gen;
    planted["configurations"][one_thread]["prompt_tokens_per_sec"] = c.prompt;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next object reads it.
    std::ofstream(*kept.file(), std::ios::trunc) << planted.dump();
    KeptTimings read(kKey, kBuild, kWorkload, true);
    EXPECT_TRUE(read.earlier(candidate(1)).timed.empty());
    EXPECT_EQ(read.earlier(candidate(2)).timed.size(), 2u);
  }

  // JSON cut off in the middle gives nothing back, not even the two-thread runs.
  std::ofstream(*kept.file(), std::ios::trunc) << "{\"configurations\": [";
  EXPECT_TRUE(KeptTimings(kKey, kBuild, kWorkload, true).earlier(candidate(2)).timed.empty());

  kept.forget();
  EXPECT_FALSE(fs::exists(*kept.file()));
}

}  // namespace
}  // namespace quenrith::optimizer
