#include "export/requantize.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::exporter {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;
using testing::Reply;
using testing::StandInTools;
using Strings = std::vector<std::string>;

const std::string kNotFound = "llama-quantize not found \u2014 install llama.cpp to enable model quantization";

// Points file descriptor `fd` at `file` until destroyed.
class ScopedRedirect {
 public:
  // The old target is duplicated before dup2 overwrites it, as that copy is the only way back.
  // Descriptors are switched rather than C++ streams because a child process inherits descriptors.
  ScopedRedirect(int fd, const fs::path& file) : fd_(fd), saved_(::dup(fd)) {
    // Close-on-exec applies to this descriptor alone: the copy dup2 makes does not carry the flag,
    // so a started tool still gets `fd_`.
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  ~ScopedRedirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  ScopedRedirect(const ScopedRedirect&) = delete;
  ScopedRedirect& operator=(const ScopedRedirect&) = delete;

 private:
  int fd_;
  int saved_;
};

TEST(QuantToLlamaQuantizeType, EveryStrategy) {
  const std::vector<std::pair<QuantizationStrategy, std::string_view>> table = {
      {QuantizationStrategy::F16, "f16"},   {QuantizationStrategy::Q8_0, "q8_0"}, {QuantizationStrategy::Q4_K_M, "q4_k_m"},
      {QuantizationStrategy::Q4_0, "q4_0"}, {QuantizationStrategy::Int8, "q8_0"}, {QuantizationStrategy::Int4, "q4_0"},
  };
  for (const auto& [quantization, type] : table) EXPECT_EQ(quant_to_llama_quantize_type(quantization), type);
}

TEST(QuantizeGguf, RunsTheToolOnceWithItsCommandLine) {
  const StandInTools tools;
  tools.add("llama-quantize", {Reply{.out = "", .err = "", .status = 0}});
  for (const auto& [quantization, type] : {std::pair{QuantizationStrategy::Q4_K_M, "q4_k_m"},
                                           std::pair{QuantizationStrategy::Int4, "q4_0"}}) {
    // The space in the input path must arrive inside one argument, which holds because no shell
    // splits the command line.
    ASSERT_TRUE(quantize_gguf("/models/in put.gguf", "out/m-optimized.gguf", quantization, core::kCurrentEdition).has_value());
  }
  ASSERT_EQ(tools.runs("llama-quantize"), 2);
  EXPECT_EQ(tools.args("llama-quantize", 1),
            (Strings{"--allow-requantize", "/models/in put.gguf", "out/m-optimized.gguf", "q4_k_m"}));
  EXPECT_EQ(tools.args("llama-quantize", 2),
            (Strings{"--allow-requantize", "/models/in put.gguf", "out/m-optimized.gguf", "q4_0"}));
}

TEST(QuantizeGguf, TheToolWritesToTheCallersStreams) {
  const StandInTools tools;
  tools.add("llama-quantize", {Reply{.out = "main: quantizing\n", .err = "llama_model_quantize_impl: model size\n"}});
  const fs::path out = tools.dir() / "stdout.txt";
  const fs::path err = tools.dir() / "stderr.txt";
  {
    // The block ends the redirection before the files are compared, so that a failed comparison is
    // reported on the real output.
    ScopedRedirect stdout_to(1, out);
    ScopedRedirect stderr_to(2, err);
    ASSERT_TRUE(quantize_gguf("in.gguf", "out.gguf", QuantizationStrategy::F16, core::kCurrentEdition).has_value());
  }
  EXPECT_EQ(testing::read_file(out), "main: quantizing\n");
  EXPECT_EQ(testing::read_file(err), "llama_model_quantize_impl: model size\n");
}

TEST(QuantizeGguf, Failures) {
  const StandInTools tools;
  auto missing = quantize_gguf("in.gguf", "out.gguf", QuantizationStrategy::Q8_0, core::kCurrentEdition);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), kNotFound);

  tools.add("llama-quantize", {Reply{.out = "", .err = "", .status = 1}});
  auto exited = quantize_gguf("in.gguf", "out.gguf", QuantizationStrategy::Q8_0, core::kCurrentEdition);
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error().message(),
            "llama-quantize exited with code Some(1) (if the source model is already quantized, ensure llama.cpp >= "
            "b2606 is installed)");

  // The script kills its own shell, so there is a signal and no exit code to report.
  tools.add_script("llama-quantize", "kill -KILL $$");
  auto killed = quantize_gguf("in.gguf", "out.gguf", QuantizationStrategy::Q8_0, core::kCurrentEdition);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(),
            "llama-quantize exited with code None (if the source model is already quantized, ensure llama.cpp >= "
            "b2606 is installed)");

  // Found on PATH, but its interpreter does not exist: the start fails.
  const fs::path broken = tools.temp().write("llama-quantize", "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  auto unstartable = quantize_gguf("in.gguf", "out.gguf", QuantizationStrategy::Q8_0, core::kCurrentEdition);
  ASSERT_FALSE(unstartable.has_value());
  // The system's text concerns the missing interpreter, not the script, which the lookup did find;
  // chain_text() shows it after the message that names the failed step.
  EXPECT_EQ(unstartable.error().chain_text(), "failed to launch llama-quantize: No such file or directory");
}

TEST(QuantizeGguf, RefusesAnOutputThatIsTheInputItself) {
  const StandInTools tools;
  // This tool would succeed if it were started, so a refusal can only come from the check made
  // beforehand.
  tools.add("llama-quantize", {Reply{.out = "", .err = "", .status = 0}});
  const fs::path model = tools.temp().write("models/m.gguf", "GGUF model bytes");
  const fs::path link = tools.dir() / "link.gguf";
  fs::create_symlink(model, link);
  // Three spellings of one file: the same path, one with a "." component, and a symbolic link.
  // Comparing path text would catch the first alone.
  for (const fs::path& same : {model, tools.dir() / "models" / "." / "m.gguf", link}) {
    SCOPED_TRACE(same.string());
    auto refused = quantize_gguf(model, same, QuantizationStrategy::Q8_0, core::kCurrentEdition);
    ASSERT_FALSE(refused.has_value());
    // The path is quoted as the caller spelled it, not as it resolves.
    EXPECT_EQ(refused.error().message(),
              "output path '" + same.string() + "' is the input model itself; llama-quantize would destroy it");
  }
  EXPECT_EQ(tools.runs("llama-quantize"), 0);
  EXPECT_EQ(testing::read_file(model), "GGUF model bytes");
  // A different file, even of the same name elsewhere, is fine.
  ASSERT_TRUE(quantize_gguf(model, tools.dir() / "m.gguf", QuantizationStrategy::Q8_0, core::kCurrentEdition).has_value());
  EXPECT_EQ(tools.runs("llama-quantize"), 1);
}

TEST(QuantizeGguf, EarlierEditionPassesNoFlagAndGivesTheShortMessage) {
  const StandInTools tools;
  // Replies are used in order: the first run ends with 0, the second with 3.
  tools.add("llama-quantize", {Reply{.out = "", .err = "", .status = 0}, Reply{.out = "", .err = "", .status = 3}});
  ASSERT_TRUE(quantize_gguf("in.gguf", "out.gguf", QuantizationStrategy::Q4_0, core::kEarlierEdition).has_value());
  EXPECT_EQ(tools.args("llama-quantize", 1), (Strings{"in.gguf", "out.gguf", "q4_0"}));
  auto exited = quantize_gguf("in.gguf", "out.gguf", QuantizationStrategy::Q4_0, core::kEarlierEdition);
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error().message(), "llama-quantize exited with code Some(3)");
}

}  // namespace
}  // namespace quenrith::exporter
