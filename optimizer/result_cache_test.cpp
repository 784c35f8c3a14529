/*
 * Tests the result cache against real files in a temporary home directory. The fixture builds a
 * model file of fixed size and time and points HOME at the temporary folder, so keys are
 * reproducible and entries land there. The tests go from the key, through the file's place and the
 * round trip of a store and a lookup, to damaged, implausible and non-regular entries and failing
 * stores. Several of them write straight to the entry's path, which exercises the reading side
 * without the writing side. The last one needs root and runs its calls in a child process.
 */
#include "optimizer/result_cache.hpp"
#include "platform/state_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "platform/sha256.hpp"
#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The latency is 1000 / 19.2 and has no short decimal form, so comparing it exactly after a store
// and a lookup shows that the JSON keeps the full precision of a double.
const core::OptimizationResult kResult{{core::RuntimeKind::LlamaCpp, core::QuantizationStrategy::Q4_K_M, 8, 512, 0},
                                       {19.2, 52.083333333333336, 4200}};

// Sets access and modification time to a whole second, so that the key does not depend on when the
// test ran. A failed ASSERT leaves only this helper, not the test that called it.
void set_mtime(const fs::path& file, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A model file of known size and modification time, a home directory, and HOME pointing at it.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() : home_env_("HOME", (temp_.path() / "home").string()) {
    model_.path = temp_.write("models/m.gguf", "GGUF");
    set_mtime(model_.path, 1'700'000'000);
  }

  // Computes the key afresh at each call, so it follows changes to hw_ and to the model file. Both
  // optionals are dereferenced unchecked: the model file must exist and a home must be known.
  fs::path entry() const { return *cache_file(*cache_key(hw_, model_.path)); }

  // Must stay declared before home_env_, whose initialiser reads temp_.path(): members are built
  // in the order of declaration, whatever the constructor lists.
  TempDir temp_;
  ScopedEnv home_env_;
  core::ModelInfo model_ = testing::model({});
  core::HardwareProfile hw_ = machine(8, SimdLevel::AVX2, std::nullopt, 16'000);
};

TEST_F(CacheTest, KeyIsTheDigestOfModificationTimeSizeAndHardwareJson) {
  core::HardwareProfile without_free_memory = hw_;
  without_free_memory.ram.available_mb = 0;
  const std::string hardware =
      core::write_json(core::to_json_value(without_free_memory, core::kCurrentEdition), core::JsonLayout::Compact);
  // The file holds the four bytes "GGUF", hence the 4 between the time and the hardware JSON.
  EXPECT_EQ(cache_key(hw_, model_.path), platform::sha256_hex("1700000000_4_" + hardware));
  EXPECT_EQ(cache_key(hw_, model_.path)->size(), 64u);

  set_mtime(model_.path, -5);  // before the epoch counts as 0
  EXPECT_EQ(cache_key(hw_, model_.path), platform::sha256_hex("0_4_" + hardware));
  EXPECT_EQ(cache_key(hw_, temp_.path() / "absent.gguf"), std::nullopt);
}

TEST_F(CacheTest, KeyChangesWithTheFileAndTheMachineButNotWithThePath) {
  const std::string original = *cache_key(hw_, model_.path);

  const fs::path copy = temp_.write("elsewhere/copy.gguf", "GGUF");
  set_mtime(copy, 1'700'000'000);
  EXPECT_EQ(cache_key(hw_, copy), original);

  // One second more is enough for another key, and setting the time back restores the old one, so
  // the key depends on nothing left over from earlier calls.
  set_mtime(model_.path, 1'700'000'001);
  EXPECT_NE(cache_key(hw_, model_.path), original);
  set_mtime(model_.path, 1'700'000'000);
  EXPECT_EQ(cache_key(hw_, model_.path), original);

  std::ofstream(model_.path, std::ios::app) << 'x';
  // Appending also moved the modification time. Setting it back leaves the size, now 5 instead of
  // 4, as the only difference.
  set_mtime(model_.path, 1'700'000'000);
  EXPECT_NE(cache_key(hw_, model_.path), original);

  // From here on the copy stands in for the model file, which has grown by a byte and no longer
  // gives the original key.
  core::HardwareProfile less_free = hw_;
  less_free.ram.available_mb -= 1;
  EXPECT_EQ(cache_key(less_free, copy), original);  // free memory is not the machine
  core::HardwareProfile less_total = hw_;
  less_total.ram.total_mb -= 1;
  EXPECT_NE(cache_key(less_total, copy), original);
  core::HardwareProfile other_cpu = hw_;
  other_cpu.cpu.core_count += 1;
  EXPECT_NE(cache_key(other_cpu, copy), original);
}

TEST_F(CacheTest, FileLivesUnderHomeElseThePasswordDatabase) {
  EXPECT_EQ(cache_file("abc"), temp_.path() / "home" / ".brimlow" / "cache" / "abc.json");

  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const std::optional<std::string>& home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv unset("HOME", home);
    // Only the resolved path is compared, so the test never writes to the real home of the user
    // who runs it.
    EXPECT_EQ(platform::home_directory(), fs::path(entry->pw_dir));
  }
}

TEST_F(CacheTest, StoreWritesOneCompactEntryThatLookupReturns) {
  // The home is fresh, so the hit further down can only come from the store in between.
  EXPECT_EQ(cache_lookup(hw_, model_), std::nullopt);
  // Two clock readings bracket the store. They are cut to whole seconds before the comparison
  // because created_at is: a store at 10.95 s records 10, which would fail against an uncut
  // reading of 10.9.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(cache_store(hw_, model_, kResult).has_value());
  const auto after = std::chrono::system_clock::now();

  const std::string text = read_all(entry());
  const std::string result_json = core::write_json(core::to_json_value(kResult), core::JsonLayout::Compact);
  // Pins the order of the members and the absence of spaces; the doubled brace is fmt's escape for
  // a single one. The path goes in as it stands, which holds while it has no character that JSON
  // must escape.
  const std::string prefix = fmt::format(R"({{"result":{},"model_path":"{}","created_at":)", result_json,
                                         model_.path.string());
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with("}")) << text;
  // stoll stops at the first character that is not a digit, here the closing brace.
  const long long created = std::stoll(text.substr(prefix.size()));
  EXPECT_GE(created, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(created, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  const auto found = cache_lookup(hw_, model_);
  ASSERT_TRUE(found.has_value());
  // The qualification is needed because the local string text hides the function of that name.
  EXPECT_EQ(testing::text(found->config), testing::text(kResult.config));
  EXPECT_EQ(found->metrics.tokens_per_sec, kResult.metrics.tokens_per_sec);
  EXPECT_EQ(found->metrics.latency_ms, kResult.metrics.latency_ms);
  EXPECT_EQ(found->metrics.peak_memory_mb, kResult.metrics.peak_memory_mb);

  // Only the entry itself is left: the temporary file was renamed over it.
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(entry().parent_path())) files.push_back(item.path());
  EXPECT_EQ(files, std::vector<fs::path>{entry()});

  // A later store replaces the entry.
  core::OptimizationResult newer = kResult;
  newer.config.threads = 4;
  ASSERT_TRUE(cache_store(hw_, model_, newer).has_value());
  EXPECT_EQ(cache_lookup(hw_, model_)->config.threads, 4u);
}

TEST_F(CacheTest, AnythingButAWellFormedEntryIsASilentMiss) {
  // This store creates the cache folder and supplies the valid text that some cases below cut
  // short, wrap or pad.
  ASSERT_TRUE(cache_store(hw_, model_, kResult).has_value());
  const std::string good = read_all(entry());
  const std::string result_json = core::write_json(core::to_json_value(kResult), core::JsonLayout::Compact);
  struct Case {
    const char* name;
    std::string content;
    bool hit;
  };
  // The two hits show that the setup works, so the misses come from the content. The padded case
  // adds 2 MiB of spaces, above the 1 MiB read limit; JSON allows trailing white space, so it is
  // the size that rules it out. The byte 0xff occurs nowhere in valid UTF-8.
  const Case cases[] = {
      {"the stored entry", good, true},
      {"members in another order, one more member", R"({"created_at":1,"extra":[1],"model_path":"x","result":)" + result_json + "}", true},
      {"without model_path", R"({"result":)" + result_json + R"(,"created_at":1})", false},
      {"without created_at", R"({"result":)" + result_json + R"(,"model_path":"x"})", false},
      {"without result", R"({"model_path":"x","created_at":1})", false},
      {"half written", good.substr(0, good.size() / 2), false},
      {"empty", "", false},
      {"not UTF-8", R"({"result":)" + result_json + ",\"model_path\":\"\xff\",\"created_at\":1}", false},
      {"model_path not a string", R"({"result":)" + result_json + R"(,"model_path":1,"created_at":1})", false},
      {"created_at not an integer", R"({"result":)" + result_json + R"(,"model_path":"x","created_at":"now"})", false},
      {"a result of another shape", R"({"result":{"config":1},"model_path":"x","created_at":1})", false},
      {"a duplicated member", R"({"result":)" + result_json + R"(,"model_path":"x","model_path":"y","created_at":1})", false},
      {"an array", "[" + good + "]", false},
      {"far too large", good + std::string(2 << 20, ' '), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before the lookup reads it.
    std::ofstream(entry(), std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(cache_lookup(hw_, model_).has_value(), c.hit);
    EXPECT_EQ(read_all(entry()), c.content);  // a lookup never changes the file
  }
}

TEST_F(CacheTest, AnEntryWithFiguresNoMachineGivesIsASilentMiss) {
  // No store has run in this test, and an ofstream does not create missing folders.
  fs::create_directories(entry().parent_path());
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*change)(core::OptimizationResult&);
    bool hit;
  };
  // The first two cases mark the near side of the bounds: slow or large machines must still hit.
  // The slow one is consistent in itself, 1000 / 0.05 = 20000 ms.
  const Case cases[] = {
      {"a slow machine's figures", [](core::OptimizationResult& r) { r.metrics = {0.05, 20000.0, 0}; }, true},
      {"a large machine's threads", [](core::OptimizationResult& r) { r.config.threads = 256; }, true},
      {"a negative speed", [](core::OptimizationResult& r) { r.metrics.tokens_per_sec = -8708.0; }, false},
      {"no speed", [](core::OptimizationResult& r) { r.metrics.tokens_per_sec = 0.0; }, false},
      {"a speed of 1e300", [](core::OptimizationResult& r) { r.metrics.tokens_per_sec = 1e300; }, false},
      {"a speed of 1e-300", [](core::OptimizationResult& r) { r.metrics.tokens_per_sec = 1e-300; }, false},
      {"a negative latency", [](core::OptimizationResult& r) { r.metrics.latency_ms = -1.0; }, false},
      {"a latency of 1e300", [](core::OptimizationResult& r) { r.metrics.latency_ms = 1e300; }, false},
      {"four billion threads", [](core::OptimizationResult& r) { r.config.threads = 4'000'000'000u; }, false},
      {"no threads", [](core::OptimizationResult& r) { r.config.threads = 0; }, false},
      {"no batch", [](core::OptimizationResult& r) { r.config.batch_size = 0; }, false},
      {"four billion GPU layers", [](core::OptimizationResult& r) { r.config.gpu_layers = 4'000'000'000u; }, false},
      {"an exabyte of memory", [](core::OptimizationResult& r) { r.metrics.peak_memory_mb = 1'000'000'000'000; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so one case's figures do not leak into the next.
    core::OptimizationResult stored = kResult;
    c.change(stored);
    const std::string content = cached_result_json(stored, model_.path, 1);
    // Checked on the text and again through the file: the parser itself must refuse the figures,
    // and the lookup must pass that refusal on.
    EXPECT_EQ(parse_cached_result(content).has_value(), c.hit);
    std::ofstream(entry(), std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(cache_lookup(hw_, model_).has_value(), c.hit);
  }
}

TEST_F(CacheTest, NonRegularFilesUnderTheEntryNameAreMisses) {
  fs::create_directories(entry().parent_path());
  ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);  // reading it would block forever
  EXPECT_EQ(cache_lookup(hw_, model_), std::nullopt);
  // The name has to be free before a directory can take it.
  fs::remove(entry());
  fs::create_directory(entry());
  EXPECT_EQ(cache_lookup(hw_, model_), std::nullopt);
}

TEST_F(CacheTest, SymbolicLinkUnderTheEntryNameIsAMissAndIsReplacedByTheNextStore) {
  // A well-formed entry elsewhere, which a link under the entry's name would pass off as ours.
  ASSERT_TRUE(cache_store(hw_, model_, kResult).has_value());
  const fs::path elsewhere = temp_.path() / "planted.json";
  fs::rename(entry(), elsewhere);
  fs::create_symlink(elsewhere, entry());
  // The link leads to the very bytes a store wrote, so the miss is due to the link and not to the
  // content.
  EXPECT_EQ(cache_lookup(hw_, model_), std::nullopt);

  ASSERT_TRUE(cache_store(hw_, model_, kResult).has_value());
  // Renaming over a symbolic link replaces the link and not its target, which is why the file
  // elsewhere still exists at the end.
  EXPECT_FALSE(fs::is_symlink(entry()));
  EXPECT_TRUE(cache_lookup(hw_, model_).has_value());
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(CacheTest, StoreFailuresAreReturned) {
  core::ModelInfo gone = model_;
  // Without a file to stat there is no key, so this store fails before it reaches the cache
  // folder.
  gone.path = temp_.path() / "deleted.gguf";
  auto no_key = cache_store(hw_, gone, kResult);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message(), "could not compute cache key");

  // The entry's name is taken by a directory: the rename fails and no temporary file stays.
  fs::create_directories(entry());
  auto blocked = cache_store(hw_, model_, kResult);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), fmt::format("{}: Is a directory", entry().string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  // The home is a regular file: the cache directory cannot be created.
  const fs::path file_home = temp_.write("plain-file", "");
  // Overrides HOME a second time, within this test. The model file is still there, so the key
  // succeeds and the failure comes from the folder.
  ScopedEnv home("HOME", file_home.string());
  auto no_directory = cache_store(hw_, model_, kResult);
  ASSERT_FALSE(no_directory.has_value());
  // The message names the folder and not the entry, because creating the folder is the step that
  // fails.
  EXPECT_EQ(no_directory.error().message(), fmt::format("{}/.brimlow/cache: Not a directory", file_home.string()));
}

TEST_F(CacheTest, WithoutAnyHomeLookupMissesAndStoreSaysSo) {
  // A user without a password entry and without HOME: only root can become one.
  constexpr uid_t kStranger = 3'999'999'999u;
  if (::geteuid() != 0 || ::getpwuid(kStranger) != nullptr) GTEST_SKIP() << "needs root and an unused uid";
  // The other user must be able to pass through the temporary folder to the model file. Otherwise
  // stat would fail first and the store would report a missing key instead of a missing home.
  fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Dropping root with setuid cannot be undone, so it happens in a child, and the parent keeps its
  // user and its environment.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and leaves with _exit, so it neither returns into the test
  // runner nor runs the exit handlers it inherited.
  if (child == 0) {
    ::close(fds[0]);
    ::unsetenv("HOME");
    // Status 2 tells a failed change of user apart from a wrong answer by the cache.
    if (::setuid(kStranger) != 0) ::_exit(2);
    const bool hit = cache_lookup(hw_, model_).has_value();
    auto stored = cache_store(hw_, model_, kResult);
    const std::string report = fmt::format("{}|{}", hit, stored ? "stored" : stored.error().message());
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  // read returns 0 only once all write ends are closed, so the parent had to close its own before
  // this loop; with it open the loop would never end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Looked at before the report, so that a child that died early shows up as such and not as a
  // text mismatch.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, "false|could not resolve cache directory");
}

}  // namespace
}  // namespace quenrith::optimizer
