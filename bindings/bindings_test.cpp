// The binding layer inside an embedded interpreter: the classes' Python surface, reached through
// the C++ factory that `optimize` uses (no Python-visible way to make a result exists), and the
// GPU-name table with Python's own Unicode lower-casing.
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>
#include <tuple>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "bindings/call_arguments.hpp"
#include "bindings/hardware_profile.hpp"
#include "bindings/module.hpp"
#include "bindings/optimization_result.hpp"
#include "bindings/released_call.hpp"
#include "hardware/gpu/gpu_table.hpp"
#include "platform/stop.hpp"
#include "tests/kit/temp_dir.hpp"

namespace py = pybind11;
using namespace py::literals;

// The macro enters the module in the interpreter's built-in table during static initialisation,
// before any interpreter starts, so an ordinary import finds it without a file on disk.
PYBIND11_EMBEDDED_MODULE(_quenrith_under_test, module) {
  quenrith::bindings::register_module(module, quenrith::core::kCurrentEdition);
  // A broken invariant deep inside a call, as the module's own functions could meet one.
  module.def("fault", [] { return std::vector<int>{}.at(3); });
}

namespace quenrith::bindings {
namespace {

// One interpreter serves the whole suite. Tests hold Python objects only in locals, which are
// released before the suite's teardown ends the interpreter.
class Bindings : public ::testing::Test {
 protected:
  // Importing the module registers the classes that the C++ factories hand out.
  static void SetUpTestSuite() {
    // The interpreter has to run before the import below. By default it also installs Python's
    // signal handlers, which the interrupt test depends on.
    interpreter_ = new py::scoped_interpreter();
    module();
  }
  static void TearDownTestSuite() {
    delete interpreter_;
    interpreter_ = nullptr;
  }
  // After the first import Python answers from sys.modules, so repeated calls are cheap and yield
  // the same module and class objects.
  static py::object module() { return py::module_::import("_quenrith_under_test"); }

  // Runs `code` with `result` bound and returns the value of the expression `expr`.
  static py::object eval_with(const py::object& result, const char* expr) {
    // The scope serves as the expression's locals only. A lambda inside `expr` would not see these
    // names, which is why tests that define functions call py::exec with their own scope instead.
    py::dict scope("result"_a = result, "module"_a = module());
    return py::eval(expr, py::globals(), scope);
  }

 private:
  // A raw pointer, so that the interpreter ends in TearDownTestSuite and not during static
  // destruction at process exit.
  static inline py::scoped_interpreter* interpreter_ = nullptr;
};

// The trailing numbers are threads 8, batch size 512 and 33 GPU layers, then latency 24.1 ms and
// peak memory 4200 MB. The paths name no files that the attribute tests need; the export test
// replaces both with real ones.
PyOptimizationResult sample_result(double tokens_per_sec) {
  return PyOptimizationResult{"models/m.gguf", std::filesystem::path("out/m-optimized.gguf"),
                              core::OptimizationResult{{core::RuntimeKind::LlamaCpp, core::QuantizationStrategy::Q4_K_M,
                                                        8, 512, 33},
                                                       {tokens_per_sec, 24.1, 4200}}};
}

TEST_F(Bindings, OptimizationResultAttributesReprAndJson) {
  const py::object result = make_optimization_result(sample_result(41.46));
  // Only the repr rounds: 41.46 prints as 41.5 here, while the attribute and the JSON below keep
  // 41.46.
  EXPECT_EQ(eval_with(result, "repr(result)").cast<std::string>(),
            "OptimizationResult(runtime=LlamaCpp, quant=Q4_K_M, tps=41.5)");
  EXPECT_EQ((eval_with(result, "(result.runtime, result.quantization, result.threads, result.gpu_layers)")
                 .cast<std::tuple<std::string, std::string, int, int>>()),
            std::make_tuple(std::string("LlamaCpp"), std::string("Q4_K_M"), 8, 33));
  EXPECT_EQ((eval_with(result, "(result.tokens_per_sec, result.latency_ms, result.peak_memory_mb)")
                 .cast<std::tuple<double, double, int>>()),
            std::make_tuple(41.46, 24.1, 4200));
  EXPECT_EQ(eval_with(result, "result.output_path").cast<std::string>(), "out/m-optimized.gguf");
  // Compared as text, so key order and number formatting count too. The batch size, 512, appears
  // here although the class has no attribute for it.
  EXPECT_EQ(eval_with(result, "result.to_json()").cast<std::string>(),
            R"({"config":{"runtime":"LlamaCpp","quantization":"Q4_K_M","threads":8,"batch_size":512,"gpu_layers":33},)"
            R"("metrics":{"tokens_per_sec":41.46,"latency_ms":24.1,"peak_memory_mb":4200}})");
}

// Covers the empty optional, which must reach Python as None, and a whole-number rate, which must
// keep its one decimal: 7.0, not 7.
TEST_F(Bindings, OptimizationResultWithoutOutputPathAndRoundTps) {
  PyOptimizationResult plain = sample_result(7.0);
  plain.output_path.reset();
  plain.inner.config.runtime = core::RuntimeKind::Vllm;
  const py::object result = make_optimization_result(plain);
  EXPECT_TRUE(eval_with(result, "result.output_path is None").cast<bool>());
  EXPECT_EQ(eval_with(result, "repr(result)").cast<std::string>(),
            "OptimizationResult(runtime=Vllm, quant=Q4_K_M, tps=7.0)");
  EXPECT_NE(eval_with(result, "result.to_json()").cast<std::string>().find(R"("runtime":"Vllm")"), std::string::npos);
}

TEST_F(Bindings, OutputPathWithInvalidUtf8IsReplaced) {
  PyOptimizationResult odd = sample_result(1.0);
  // The byte 0xFF never occurs in valid UTF-8, yet a POSIX file name may contain it. The attribute
  // has to give a str with U+FFFD, the bytes EF BF BD, in its place and not raise a decoding
  // error.
  odd.output_path = std::filesystem::path("out/m\xff.gguf");
  EXPECT_EQ(eval_with(make_optimization_result(odd), "result.output_path").cast<std::string>(),
            "out/m\xEF\xBF\xBD.gguf");
}

TEST_F(Bindings, ClassesAreSealed) {
  py::dict scope("result"_a = make_optimization_result(sample_result(1.0)),
                 "profile"_a = py::cast(PyHardwareProfile{core::HardwareProfile{}}), "module"_a = module());
  // The same dict is passed as globals and locals because the lambdas look up `result`, `profile`
  // and `module` as globals when they run. Where only the exception type matters, split(":")[0]
  // drops the message, whose wording belongs to Python and can differ between versions.
  py::exec(R"(
def outcome(action):
    try:
        action()
        return "ok"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

outcomes = {
    "call result": outcome(lambda: module.OptimizationResult()),
    "call profile": outcome(lambda: module.HardwareProfile(1, key=2)),
    "set attribute": outcome(lambda: setattr(result, "threads", 3)).split(":")[0],
    "new attribute": outcome(lambda: setattr(profile, "extra", 3)).split(":")[0],
    "subclass": outcome(lambda: type("Sub", (module.OptimizationResult,), {})).split(":")[0],
    "module": module.OptimizationResult.__module__ + " " + module.HardwareProfile.__module__,
    "instance dict": str(hasattr(result, "__dict__") or hasattr(profile, "__dict__")),
    "identity equality": str(result == result and result != module and hash(result) == hash(result)),
}
)", scope, scope);
  // The script turns each outcome into a string, booleans included, because this cast accepts only
  // string values.
  const auto outcomes = scope["outcomes"].cast<std::map<std::string, std::string>>();
  const std::map<std::string, std::string> expected{
      {"call result", "TypeError: No constructor defined for OptimizationResult"},
      {"call profile", "TypeError: No constructor defined for HardwareProfile"},
      {"set attribute", "AttributeError"},
      {"new attribute", "AttributeError"},
      {"subclass", "TypeError"},
      {"module", "builtins builtins"},
      {"instance dict", "False"},
      {"identity equality", "True"},
  };
  // Comparing whole maps reports all deviations in one failure and also catches a missing or
  // additional key.
  EXPECT_EQ(outcomes, expected);
}

// vector::at throws std::out_of_range, which pybind11 by itself turns into IndexError. Getting
// RuntimeError shows that the module's own translation comes first; an IndexError would pass the
// except clause and escape from py::exec.
TEST_F(Bindings, InternalFaultBecomesRuntimeError) {
  py::dict scope("module"_a = module());
  py::exec(R"(
try:
    module.fault()
    outcome = "no exception"
except RuntimeError as e:
    outcome = "RuntimeError: " + str(e).split(":")[0]
)", scope, scope);
  // Only the prefix is compared, since the text after the colon may carry the standard library's
  // own message.
  EXPECT_EQ(scope["outcome"].cast<std::string>(), "RuntimeError: internal error");
}

TEST_F(Bindings, HardwareProfileSurface) {
  core::HardwareProfile with_gpu{core::CpuInfo{16, "Example CPU", core::SimdLevel::AVX2},
                                 core::GpuInfo{"NVIDIA GeForce RTX 4090", 24576, core::ComputeCapability{8, 9},
                                               core::GpuVendor::Nvidia},
                                 core::RamInfo{64000, 1000}};
  // Unlike a result, a profile needs no factory: once its class is registered, py::cast wraps the
  // C++ value directly.
  const py::object profile = py::cast(PyHardwareProfile{with_gpu});
  EXPECT_EQ(eval_with(profile, "repr(result)").cast<std::string>(),
            "HardwareProfile(cpu_cores=16, gpu=NVIDIA GeForce RTX 4090)");
  EXPECT_EQ((eval_with(profile, "(result.cpu_cores, result.gpu_model, result.gpu_vram_mb, result.ram_total_mb)")
                 .cast<std::tuple<int, std::string, int, int>>()),
            std::make_tuple(16, std::string("NVIDIA GeForce RTX 4090"), 24576, 64000));
  // The compute capability becomes a two-element array. The CPU brand, SIMD level and available
  // memory are checked only here, through the JSON.
  EXPECT_EQ(eval_with(profile, "result.to_json()").cast<std::string>(),
            R"({"cpu":{"core_count":16,"brand":"Example CPU","simd_level":"AVX2"},)"
            R"("gpu":{"name":"NVIDIA GeForce RTX 4090","vram_mb":24576,"compute_capability":[8,9],"vendor":"Nvidia"},)"
            R"("ram":{"total_mb":64000,"available_mb":1000}})");

  core::HardwareProfile cpu_only = with_gpu;
  // Without a GPU both GPU attributes are None, and the JSON keeps the key with a null value
  // instead of leaving it out.
  cpu_only.gpu.reset();
  const py::object plain = py::cast(PyHardwareProfile{cpu_only});
  EXPECT_EQ(eval_with(plain, "repr(result)").cast<std::string>(), "HardwareProfile(cpu_cores=16, gpu=None)");
  EXPECT_TRUE(eval_with(plain, "result.gpu_model is None and result.gpu_vram_mb is None").cast<bool>());
  EXPECT_NE(eval_with(plain, "result.to_json()").cast<std::string>().find(R"("gpu":null)"), std::string::npos);
}

// export_ollama needs a result object, which only the C++ factory can make so far.
TEST_F(Bindings, ExportOllamaBundlesTheModelGivenToOptimizeAndReturnsTheSortedManifest) {
  const testing::TempDir dir;
  const std::string root = dir.path().string();
  PyOptimizationResult made = sample_result(41.5);
  // The two files differ in content, so reading the bundled copy later tells which one was
  // exported: it must be the model given to optimize, not the re-quantised output.
  made.model_path = dir.write("models/m.gguf", "GGUF original model");
  made.output_path = dir.write("models/m-optimized.gguf", "GGUF re-quantised model");
  const py::object result = make_optimization_result(made);
  py::dict scope("result"_a = result, "module"_a = module(), "bundle"_a = root + "/bundle");
  // The second call writes into the bundle that the first one made, so exporting again over
  // existing files must succeed and give the same manifest. It also passes the keywords in reverse
  // order.
  py::exec(R"(
by_position = module.export_ollama(result, bundle)
by_keyword = module.export_ollama(output_dir=bundle, result=result)
)", scope, scope);
  // Keys are in byte order: `_` (0x5F) sorts before `f` (0x66), so model_gguf_path precedes
  // modelfile_path. The root is inserted unescaped, which holds as long as the temporary path has
  // no character that JSON escapes.
  const std::string expected = R"({"model_gguf_path":")" + root + R"(/bundle/model.gguf","modelfile_path":")" + root +
                               R"(/bundle/Modelfile","ollama_commands":["ollama create mymodel -f )" + root +
                               R"(/bundle/Modelfile","ollama run mymodel"],"output_dir":")" + root + R"(/bundle"})";
  EXPECT_EQ(scope["by_position"].cast<std::string>(), expected);
  EXPECT_EQ(scope["by_keyword"].cast<std::string>(), expected);
  EXPECT_EQ(testing::read_file(dir.path() / "bundle/model.gguf"), "GGUF original model");
  // Threads 8 and GPU layers 33 come from the sample configuration; its batch size of 512 gets no
  // line.
  EXPECT_EQ(testing::read_file(dir.path() / "bundle/Modelfile"),
            "FROM ./model.gguf\nPARAMETER num_thread 8\nPARAMETER num_gpu 33\nPARAMETER num_ctx 4096\n"
            "# Generated by Quenrith\n");

  // Only the source is missing now; the bundle directory still exists from the calls above. The
  // error must therefore name the copy, both paths and the system's reason.
  made.model_path = dir.path() / "models/missing.gguf";
  scope["broken"] = make_optimization_result(made);
  py::exec(R"(
try:
    module.export_ollama(broken, bundle)
    outcome = "no exception"
except RuntimeError as e:
    outcome = "RuntimeError: " + str(e)
)", scope, scope);
  EXPECT_EQ(scope["outcome"].cast<std::string>(), "RuntimeError: copy '" + root + "/models/missing.gguf' to '" + root +
                                                      "/bundle/model.gguf': No such file or directory");
}

TEST_F(Bindings, MemberDocstringsAndSignatures) {
  module();
  // Each entry pairs a Python expression with the str() of its value. `detect` shows no self
  // because it is called on the class, while `$self` is CPython's mark for a bound first
  // parameter. The last entry fixes the order of members as well as their names, since vars()
  // lists them in definition order.
  const std::pair<const char*, const char*> cases[] = {
      {"str(__import__('inspect').signature(module.HardwareProfile.detect))", "()"},
      {"module.HardwareProfile.to_json.__text_signature__", "($self)"},
      {"module.HardwareProfile.detect.__doc__", "Detect the current machine's hardware and return a profile."},
      {"module.HardwareProfile.cpu_cores.__doc__", "Number of logical CPU cores detected."},
      {"module.OptimizationResult.runtime.__doc__",
       "Runtime name (e.g. `\"LlamaCpp\"`, `\"OnnxRuntime\"`, `\"TensorRT\"`)."},
      {"module.OptimizationResult.quantization.__doc__", "Quantization strategy name (e.g. `\"Q4_K_M\"`, `\"F16\"`)."},
      {"module.OptimizationResult.to_json.__doc__", "Serialize the result to a JSON string."},
      {"module.OptimizationResult.__doc__",
       "Python-facing wrapper around [`OptimizationResult`].\n\nReturned by `optimize()`. Contains both the "
       "benchmark result and the path\nto the re-quantized model produced by `llama-quantize`."},
      {"[n for n in vars(module.HardwareProfile) if not n.startswith('_')] == "
       "['detect', 'to_json', 'cpu_cores', 'gpu_model', 'gpu_vram_mb', 'ram_total_mb'] and "
       "[n for n in vars(module.OptimizationResult) if not n.startswith('_')] == "
       "['to_json', 'runtime', 'quantization', 'threads', 'gpu_layers', 'tokens_per_sec', 'latency_ms', "
       "'peak_memory_mb', 'output_path']",
       "True"},
  };
  for (const auto& [expr, expected] : cases) {
    // Converting through py::str lets one loop compare docstrings and the boolean of the last case
    // alike. The expressions use only `module`, so None stands in for `result`.
    EXPECT_EQ(py::str(eval_with(py::none(), expr)).cast<std::string>(), expected) << expr;
  }
}

TEST_F(Bindings, GpuLookupTable) {
  struct Case {
    const char* name;
    const char* gpu;  // nullptr: no GPU; "!..." : the error text after "!"
  };
  // Spaces and hyphens do not count: `c-p-u` means cpu, and ` - -` shrinks to nothing, which also
  // means no GPU. Underscores and tabs do count, so `rtx_4090` is unknown. Error texts quote the
  // normalised name, as in `a100 80gb` reported as 'a10080gb'.
  const Case cases[] = {
      {"RTX 4090", "NVIDIA GeForce RTX 4090"},
      {"rtx-4090", "NVIDIA GeForce RTX 4090"},
      {"Rtx4090", "NVIDIA GeForce RTX 4090"},
      {"4090", "NVIDIA GeForce RTX 4090"},
      {"RTX 4070 Ti", "NVIDIA GeForce RTX 4070 Ti"},
      {"4070 ti", "NVIDIA GeForce RTX 4070 Ti"},
      {"RTX 4070", "NVIDIA GeForce RTX 4070"},
      {"A100", "NVIDIA A100"},
      {"a10g", "NVIDIA A10G"},
      {"H-100", "NVIDIA H100"},
      {"2080TI", "NVIDIA GeForce RTX 2080 Ti"},
      {"CPU", nullptr},
      {" cpu ", nullptr},
      {"c-p-u", nullptr},
      {"", nullptr},
      {" - -", nullptr},
      {"NVIDIA GeForce RTX 4090",
       "!Unknown GPU model: 'nvidiageforcertx4090'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'"},
      {"a100 80gb", "!Unknown GPU model: 'a10080gb'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'"},
      {"rtx_4090", "!Unknown GPU model: 'rtx_4090'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'"},
      {"rtx\t4090",
       "!Unknown GPU model: 'rtx\t4090'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'"},
      // Full Unicode lower-casing: U+0130 becomes two characters, so it never equals a key.
      {"\xC4\xB0" "4090",
       "!Unknown GPU model: 'i\xCC\x87" "4090'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'"},
  };
  for (const Case& c : cases) {
    // The result has two layers: an error for an unknown name, and otherwise an optional that is
    // empty for the CPU. Lower-casing happens in Python beforehand, so the interpreter must be
    // running.
    const auto found = hardware::lookup_gpu_name(python_lower(py::str(c.name)));
    // The null test has to come first, because the next branch reads the first character of c.gpu.
    if (c.gpu == nullptr) {
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_FALSE(found->has_value()) << c.name;
    } else if (c.gpu[0] == '!') {
      ASSERT_FALSE(found.has_value()) << c.name;
      // Adding 1 skips the `!` that marks an expected error.
      EXPECT_EQ(found.error().message(), c.gpu + 1);
    } else {
      ASSERT_TRUE(found.has_value() && found->has_value()) << c.name;
      EXPECT_EQ((*found)->name, c.gpu);
      EXPECT_EQ((*found)->vendor, core::GpuVendor::Nvidia);
      EXPECT_TRUE((*found)->compute_capability.has_value());
    }
  }
  // Dereferenced without a check: the loop has already asserted both names, and a failed ASSERT
  // there would have left the test. The sizes are 24 × 1024 = 24576 and 80 × 1024 = 81920 MB.
  const auto rtx4090 = hardware::lookup_gpu_name("4090");
  EXPECT_EQ((*rtx4090)->vram_mb, 24576u);
  EXPECT_EQ((*rtx4090)->compute_capability, (core::ComputeCapability{8, 9}));
  const auto a100 = hardware::lookup_gpu_name("a100");
  EXPECT_EQ((*a100)->vram_mb, 81920u);
  EXPECT_EQ((*a100)->compute_capability, (core::ComputeCapability{8, 0}));
}

TEST_F(Bindings, ReleasedCallStopsItsWorkOnAPendingInterruptAndRaisesIt) {
  using namespace std::chrono_literals;
  bool stopped = false;
  // Marks SIGINT as pending without sending a signal. Python acts on it at its next signal check,
  // so the exception can only appear if call_released makes such a check while the work runs.
  PyErr_SetInterrupt();  // as a Ctrl-C arriving while the call runs
  try {
    call_released([&stopped] {
      // At most 1000 waits of 10 ms, about 10 seconds, so a stop request that never arrives ends
      // in a failure and not in a hang.
      for (int i = 0; i < 1000; ++i) {
        if (platform::stop_requested()) {
          stopped = true;
          // This value is not meant to reach the caller: the pending KeyboardInterrupt must
          // replace it, and a normal return runs into ADD_FAILURE.
          return 0;
        }
        std::this_thread::sleep_for(10ms);
      }
      return 1;
    });
    ADD_FAILURE() << "no exception";
  } catch (py::error_already_set& error) {
    EXPECT_TRUE(error.matches(PyExc_KeyboardInterrupt));
  }
  // Checked apart from the exception, because raising KeyboardInterrupt alone would not show that
  // the work was told to stop.
  EXPECT_TRUE(stopped);
}

TEST_F(Bindings, ReleasedCallGivesUpTheInterpreterLockAndReturnsTheValue) {
  // PyGILState_Check gives 0 on a thread that does not hold the lock. The work returns 7 only if
  // the lock is released and no stop is requested, so a request left over from an earlier
  // interrupt would show as -1.
  const int value = call_released([] { return PyGILState_Check() == 0 && !platform::stop_requested() ? 7 : -1; });
  EXPECT_EQ(value, 7);
  // The lock must be held again here, since the tests and fixture go on using Python objects.
  EXPECT_EQ(PyGILState_Check(), 1);
  // A C++ exception from the work must come out with its own type, untranslated. The lambda spells
  // out `-> int` because a body that only throws would be deduced as void.
  EXPECT_THROW(call_released([]() -> int { throw std::out_of_range("deep"); }), std::out_of_range);
}

}  // namespace
}  // namespace quenrith::bindings
