// The lifecycle and failure conventions every adapter shares, checked for all five.
#include <gtest/gtest.h>

#include <type_traits>

#include <functional>
#include <memory>
#include <string>

#include "core/runtime_error.hpp"
#include "runtime/llamacpp.hpp"
#include "runtime/ollama.hpp"
#include "runtime/onnx.hpp"
#include "runtime/script_location.hpp"
#include "runtime/tensorrt.hpp"
#include "runtime/vllm.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using core::ModelFormat;
using testing::ScopedEnv;
using testing::StandInTools;

// One adapter's row in the test table: how to build it, what it needs and the exact messages it
// must give. An absent `wrong_format` means that the adapter takes both formats, and ModelFormats
// then checks acceptance instead of refusal. The last two functions read back what the adapter
// recorded, so tests can tell whether a failed call changed anything.
struct AdapterCase {
  std::string name;
  std::function<std::unique_ptr<core::RuntimeAdapter>()> make;
  ModelFormat format;                                // one the adapter accepts
  std::vector<std::string> tools;                    // stand-ins a successful initialize needs
  std::string not_installed;                         // the message when none of them is there
  std::optional<std::string> wrong_format;           // the message for the other format
  std::function<std::optional<core::ModelInfo>(const core::RuntimeAdapter&)> model;
  std::function<std::optional<core::RuntimeConfig>(const core::RuntimeAdapter&)> config;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name where it
// would otherwise dump the object's bytes.
void PrintTo(const AdapterCase& c, std::ostream* out) { *out << c.name; }

// Fixes the concrete adapter type inside the row's functions, so the tests themselves handle every
// adapter through `core::RuntimeAdapter`. The accessors cast back by reference, which throws if a
// row is ever given an adapter of another type.
template <class Adapter>
AdapterCase adapter_case(std::string name, ModelFormat format, std::vector<std::string> tools,
                         std::string not_installed, std::optional<std::string> wrong_format) {
  return AdapterCase{
      std::move(name),
      [] {
        // An adapter that can be built from an edition gets the current one; the others are
        // default-constructed. The branch not taken is discarded at compile time, so it need not
        // be valid for that type.
        if constexpr (std::is_constructible_v<Adapter, const core::Edition&>) {
          return std::make_unique<Adapter>(core::kCurrentEdition);
        } else {
          return std::make_unique<Adapter>();
        }
      },
      format,
      std::move(tools),
      std::move(not_installed),
      std::move(wrong_format),
      [](const core::RuntimeAdapter& a) { return dynamic_cast<const Adapter&>(a).model(); },
      [](const core::RuntimeAdapter& a) { return dynamic_cast<const Adapter&>(a).config(); },
  };
}

const std::string kPythonHint = "install Python 3 and onnxruntime (pip install onnxruntime)";

// `tools` lists what the fixture puts in place, which need not be the binary that the message
// names: the llama.cpp row supplies llama-completion, while its missing-tool message speaks of
// llama-cli. The messages are compared whole, so a change of wording in an adapter must be
// repeated here.
std::vector<AdapterCase> adapter_cases() {
  return {
      adapter_case<LlamaCppAdapter>(
          "LlamaCpp", ModelFormat::GGUF, {"llama-completion"},
          "required binary 'llama-cli' was not found in PATH \u2014 install llama.cpp from "
          "https://github.com/ggml-org/llama.cpp/releases or via your package manager (e.g. brew install llama.cpp)",
          "unsupported configuration: llama.cpp only supports GGUF models, got ONNX"),
      adapter_case<OnnxAdapter>("OnnxRuntime", ModelFormat::ONNX, {"python3"},
                                "required binary 'python3' was not found in PATH \u2014 " + kPythonHint,
                                "unsupported configuration: OnnxAdapter only supports ONNX models, got GGUF"),
      adapter_case<TensorRtAdapter>(
          "TensorRT", ModelFormat::ONNX, {"trtexec"},
          "required binary 'trtexec' was not found in PATH \u2014 install NVIDIA TensorRT from "
          "https://developer.nvidia.com/tensorrt",
          "unsupported configuration: TensorRT only supports ONNX models, got GGUF"),
      adapter_case<OllamaAdapter>(
          "Ollama", ModelFormat::GGUF, {"ollama"},
          "required binary 'ollama' was not found in PATH \u2014 install Ollama from https://ollama.com/download "
          "or via your package manager (e.g. brew install ollama)",
          std::nullopt),
      adapter_case<VllmAdapter>("Vllm", ModelFormat::GGUF, {"python3"},
                                "required binary 'python3' was not found in PATH \u2014 install Python 3 from "
                                "https://www.python.org/downloads/ or via your system package manager",
                                std::nullopt),
  };
}

class AdapterContract : public ::testing::TestWithParam<AdapterCase> {
 protected:
  AdapterContract() : dev_root_(std::string(kDevRootVariable), tools_.dir().string()) {
    // Every stand-in succeeds and prints nothing, which is all initialize needs.
    for (const std::string& tool : GetParam().tools) tools_.add(tool, {{}});
    tools_.temp().write("python/quenrith/onnx_runner.py", "# stand-in runner\n");
    // Real llama.cpp files start with the magic; the other runtimes never read the file.
    model_.path = tools_.temp().write("model.bin", "GGUF and then some bytes");
    model_.format = GetParam().format;
    model_.ir.param_count = 1'000'000;
    config_.threads = 4;
    config_.batch_size = 8;
  }

  // Makes a later initialize fail as if the tool had been uninstalled, while the directory and the
  // model file stay.
  void remove_tools() {
    for (const std::string& tool : GetParam().tools) fs::remove(tools_.dir() / tool);
  }

  // Must stay declared before `dev_root_`, whose initialiser uses its directory. Destruction runs
  // in reverse, so the variable is restored before the tools go away.
  StandInTools tools_;
  ScopedEnv dev_root_;
  core::ModelInfo model_;
  core::RuntimeConfig config_;
};

// Lets one comparison cover both outcomes: an unexpected success shows up as "(success)" in the
// test output, and no error is read from a result that has none.
template <class T>
std::string error_text(const core::Result<T>& result) {
  return result ? "(success)" : result.error().message();
}

// With both steps missing, the missing initialize is the one reported; the missing model is named
// only once initialize has succeeded.
TEST_P(AdapterContract, RunInferenceNeedsInitializeAndLoadModel) {
  const auto adapter = GetParam().make();
  auto fresh = adapter->run_inference("hi");
  EXPECT_EQ(error_text(fresh), "model initialization failed: adapter not initialized");
  // Stops the test here on a success, since the next line reads an error that would not exist.
  ASSERT_FALSE(fresh.has_value());
  // Callers can look for the error's type as well as its text, so the typed cause must be in the
  // chain too.
  const auto* reason = core::find_in_chain<core::InitializationFailed>(fresh.error());
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->reason, "adapter not initialized");

  ASSERT_TRUE(adapter->initialize(config_).has_value());
  EXPECT_EQ(error_text(adapter->run_inference("hi")), "model initialization failed: model not loaded");
}

// Loading does not depend on initialize: the model is recorded at once, yet a run still fails
// until initialize has been called.
TEST_P(AdapterContract, LoadModelWorksBeforeInitialize) {
  const auto adapter = GetParam().make();
  ASSERT_TRUE(adapter->load_model(model_).has_value());
  EXPECT_EQ(GetParam().model(*adapter)->path, model_.path);
  EXPECT_EQ(error_text(adapter->run_inference("hi")), "model initialization failed: adapter not initialized");
}

// Covers both starting states. An adapter without a model must still have none after the failed
// load, and one that holds a model must keep it.
TEST_P(AdapterContract, MissingModelFileFailsAndRecordsNothing) {
  const auto adapter = GetParam().make();
  core::ModelInfo missing = model_;
  missing.path = tools_.dir() / "no such model.gguf";
  auto loaded = adapter->load_model(missing);
  EXPECT_EQ(error_text(loaded), "model load failed for '" + missing.path.string() + "': file not found");
  ASSERT_FALSE(loaded.has_value());
  const auto* failure = core::find_in_chain<core::ModelLoadFailed>(loaded.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->path, missing.path.string());
  EXPECT_EQ(failure->reason, "file not found");
  EXPECT_FALSE(GetParam().model(*adapter).has_value());

  ASSERT_TRUE(adapter->load_model(model_).has_value());
  EXPECT_FALSE(adapter->load_model(missing).has_value());
  EXPECT_EQ(GetParam().model(*adapter)->path, model_.path) << "a failed load keeps the earlier model";
}

TEST_P(AdapterContract, ModelFormats) {
  const auto adapter = GetParam().make();
  core::ModelInfo other = model_;
  other.format = model_.format == ModelFormat::GGUF ? ModelFormat::ONNX : ModelFormat::GGUF;
  // An adapter that checked the file first would answer "file not found" here instead of the
  // format message. For adapters that take both formats, that same answer shows that the format
  // was passed.
  other.path = tools_.dir() / "missing";  // the format is judged before the file is looked at
  auto loaded = adapter->load_model(other);
  if (GetParam().wrong_format) {
    EXPECT_EQ(error_text(loaded), *GetParam().wrong_format);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(core::find_in_chain<core::UnsupportedConfiguration>(loaded.error()), nullptr);
  } else {
    EXPECT_EQ(error_text(loaded), "model load failed for '" + other.path.string() + "': file not found");
    // With a real file the load must succeed, although the content starts with GGUF while the
    // format now says ONNX.
    other.path = model_.path;
    EXPECT_TRUE(adapter->load_model(other).has_value()) << "either format is accepted";
  }
}

// The first initialize records 4 threads. The second asks for 99 with the tools gone, so it must
// fail and leave the 4 in place.
TEST_P(AdapterContract, MissingToolFailsAndAFailedInitializeChangesNothing) {
  const auto adapter = GetParam().make();
  ASSERT_TRUE(adapter->initialize(config_).has_value());
  remove_tools();
  core::RuntimeConfig other = config_;
  other.threads = 99;
  // Initialize has to look for the tool on each call; an adapter that remembered its first success
  // would wrongly pass here.
  auto initialized = adapter->initialize(other);
  EXPECT_EQ(error_text(initialized), GetParam().not_installed);
  ASSERT_FALSE(initialized.has_value());
  EXPECT_NE(core::find_in_chain<core::NotInstalled>(initialized.error()), nullptr);
  EXPECT_EQ(GetParam().config(*adapter)->threads, 4u);

  // With no earlier configuration to keep, a failed initialize must leave none behind.
  const auto fresh = GetParam().make();
  EXPECT_FALSE(fresh->initialize(config_).has_value());
  EXPECT_FALSE(GetParam().config(*fresh).has_value());
}

// Teardown is called before any setup and then twice in a row after it. The model and
// configuration must still be readable afterwards.
TEST_P(AdapterContract, TeardownAlwaysSucceedsAndKeepsTheState) {
  const auto adapter = GetParam().make();
  EXPECT_TRUE(adapter->teardown().has_value());
  ASSERT_TRUE(adapter->initialize(config_).has_value());
  ASSERT_TRUE(adapter->load_model(model_).has_value());
  EXPECT_TRUE(adapter->teardown().has_value());
  EXPECT_TRUE(adapter->teardown().has_value());
  EXPECT_EQ(GetParam().model(*adapter)->path, model_.path);
  EXPECT_EQ(GetParam().config(*adapter)->threads, config_.threads);
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores, as in "OnnxRuntime".
INSTANTIATE_TEST_SUITE_P(AllAdapters, AdapterContract, ::testing::ValuesIn(adapter_cases()),
                         [](const ::testing::TestParamInfo<AdapterCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quenrith::runtime
