/*
 * Turns a Python call of `measure` into an `optimizer::MeasureRequest`, runs the optimiser on it
 * and hands the finished report back as a `MeasureReport` object. Arguments are bound by position
 * and converted to plain C++ values first, because the run itself goes through
 * `call_with_progress` without the interpreter lock. The report is then stored whole in a
 * `PyMeasureReport`, and the class's properties convert parts of it to Python values when they are
 * read. Class and function are registered together, and just for an edition that has measuring
 * jobs.
 */
#include "bindings/measure.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/class_support.hpp"
#include "bindings/optimization_result.hpp"
#include "bindings/progress_call.hpp"
#include "bindings/split_arguments.hpp"
#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "core/text_format.hpp"
#include "optimizer/measure.hpp"

namespace quenrith::bindings {
namespace {

namespace py = pybind11;

// The first line repeats by hand what `add_measure` does, so a change to an argument's name, place
// or default must be made in both. A default kept in a constant, such as `kDefaultMaxKld` or
// `kDefaultWorkloadGenTokens`, has to agree with the number printed here too. The text must not
// contain a closing parenthesis directly followed by a double quote, as that pair ends the raw
// string.
constexpr const char* kMeasureDoc = R"(measure(model_path, format=None, budget_s="auto", repetitions=3, output_path=None, use_cache=True, max_kld=0.05, prompt_tokens=16, gen_tokens=50, depth=0, calibration_path=None, draft=None, text=None, rpc=None, rpc_memory=None, local_memory=None)
--

Find the fastest configuration of a model on this machine by running it,
among those whose quality stays within a budget.

Builds the same candidate grid as ``optimize`` on the runtimes that are
installed, and first says what it will do and how long that should take
(the report's ``forecast``). Before any copy is timed, the quality edge is
found: the quantised copies of a GGUF model lie on a ladder from the least
loss to the most, and bisection scores about log2 of them against the model
with ``llama-perplexity`` (mean KL divergence over the text the package
ships, read slice by slice only until the verdict is clear, kept for later
calls); the others are placed within or over ``max_kld`` by order, and a
copy placed within it is scored before it is chosen. Only the copies scored
or timed are made, with ``llama-quantize`` (cached under
``~/.brimlow/cache/quants``). Copies over the budget, or whose quality
could not be measured, are never timed or chosen. The candidates then run
one at a time: a warm-up run, then timed runs, with successive halving so
that the whole call keeps to ``budget_s``.
The source's own quantisation is always within the budget. Two rows whose
medians lie within each other's range of timed rates tie: the closer to
the source wins, then the fewer threads. Every figure is a median. The
runtime's default configuration is always measured, for comparison. The
chosen quantisation is written to ``{stem}-optimized.gguf`` beside the
model unless ``output_path`` is given. Progress goes to standard error,
one line per run.

Where ``llama-bench`` is installed, llama.cpp's configurations are timed
with it for the workload: a prompt of ``prompt_tokens`` into a context
already holding ``depth`` tokens, then ``gen_tokens`` generated; each is
also tried with flash attention on and off and, for prompts over 128
tokens, a micro-batch of 128. Those rows carry ``request`` (prompt and
generation tokens/s, time to the first token, total milliseconds) and
are ranked by the request's total time.

Parameters
----------
model_path : str
    Path to the ``.gguf`` or ``.onnx`` model file.
format : str, optional
    ``"gguf"`` or ``"onnx"``; ``None`` takes it from the file's extension.
budget_s : float or "auto", optional
    Time budget of the whole call in seconds. Default ``"auto"``: the
    forecast of a decided answer and half of it again, at most an hour.
    A budget shorter than the forecast says what will stay undecided.
repetitions : int, optional
    Timed runs of each configuration that survives the first round.
    Default ``3``.
output_path : str, optional
    Where the chosen quantisation of a GGUF model is written.
use_cache : bool, optional
    Whether a stored report for this model file and machine may be
    returned, and the new report stored. Default ``True``.
max_kld : float or "none", optional
    The quality budget: the most mean KL divergence from the model a
    chosen copy may have, at least 0.001. Default ``0.05``. ``"none"``
    chooses by speed only.
prompt_tokens, gen_tokens, depth : int, optional
    The request llama.cpp's configurations are timed for: prompt tokens
    (default 16), generated tokens (default 50, at least 1) and tokens of
    context filled before it (default 0); each at most 2**24.
calibration_path : str, optional
    The text the importance matrix is computed on, for the copies made
    with one (``"Q4_K_M+imatrix"``, ``"IQ4_XS"``, ...). ``None``: the first
    fifth of the package's quality text, whose rest scores the copies; a
    copy is never judged on the text its matrix was computed on.
draft : str or os.PathLike, optional
    A smaller GGUF model of the same vocabulary to draft tokens with
    (speculative decoding); refused before anything runs when its
    vocabulary differs from the model's.
text : str or os.PathLike, optional
    The text whose start is the prompt of the drafting rows (default: the
    package's quality text). For a request of at least 64 generated
    tokens the winner and the runner-up (the fastest row of another copy)
    are timed through llama-server without drafting, with n-gram drafting
    and with ``draft``, greedily; drafting is taken only where it is
    faster by more than the rows' spread, and the runner-up takes the
    winner's place only where its drafted row beats the winner's best
    that way (the report's ``drafting`` in ``to_json()``).
rpc : str or list of str, optional
    Split the model across llama.cpp's ``rpc-server`` on other machines,
    ``"host:port,host:port"`` (no authentication or encryption: trusted
    networks only). Every server must answer in the protocol before
    anything runs. llama.cpp's configurations are timed with
    ``llama-bench --rpc``, every layer on the servers by llama.cpp's
    default placement, and the leaders also at the placement ``plan``
    predicts fastest (``-ngl`` and ``--tensor-split``); the rows carry
    ``tensor_split`` and the commands ``--rpc``. Nothing is calibrated and
    drafting is not timed.
rpc_memory : float or list of float, optional
    GiB the model may take on each server, for the predicted placement.
local_memory : float, optional
    GiB the model may take on this machine (0: every layer on the
    servers).

Returns
-------
MeasureReport
    ``best`` (an ``OptimizationResult`` with measured medians), ``rows``
    (every measured configuration, best first, with its ``quality`` and
    whether it is ``on_frontier``), ``quality`` (every copy judged),
    ``max_kld``, ``tied_with``, ``baseline``, ``speedup``,
    ``busy_machine`` and ``to_json()``.

Raises
------
RuntimeError
    If the model cannot be opened, no runtime for its format is
    installed, a quantised copy cannot be made, or every configuration
    fails.)";

constexpr const char* kReportDoc =
    "What `measure()` found: the winner, every measured configuration and how\n"
    "the measurement went.";

// The C++ value inside a Python `MeasureReport`. It owns its data and no getter changes it, so a
// report can be read at any time after the run.
struct PyMeasureReport {
  // The path the caller gave, kept so that `best` still has a model to name when no quantised copy
  // was written.
  std::filesystem::path model_path;
  optimizer::MeasureReport report;
};

// Records of the report as a list of dicts.
template <class Record>
py::list dict_list(const std::vector<Record>& records) {
  // A new list is built on every call, so a caller who edits it changes neither the report nor
  // what the next read returns. No records give an empty list rather than `None`. The overload of
  // `optimizer::to_json_value` is picked by the record type, so a new kind of record needs one.
  py::list list;
  for (const Record& record : records) list.append(from_json(optimizer::to_json_value(record)));
  return list;
}

// A positive number of seconds, or "auto" (any letter case, or None) for the forecast's.
std::optional<double> budget_argument(const py::object& value) {
  // A null object stands for an argument left out. That and `None` both give an empty optional,
  // which the request takes as "auto", so the forecast sets the budget.
  if (!value || value.is_none()) return std::nullopt;
  // Strings are settled here and never reach the number conversion: "AUTO" gives the forecast's
  // budget, while "60" is refused with a ValueError although it looks like a number.
  if (py::isinstance<py::str>(value)) {
    if (python_lower(value.cast<py::str>()) == "auto") return std::nullopt;
    // The message quotes the caller's own spelling, not the lower-cased text that was compared:
    // "Fast" is reported as 'Fast'.
    throw py::value_error(fmt::format("budget_s must be a number or 'auto', got '{}'", value.cast<std::string>()));
  }
  return optional_positive_float_argument(value, "budget_s");
}

// A number of at least 0.001, or "none" (any letter case) for a choice by speed only.
std::optional<double> max_kld_argument(const py::object& value) {
  // An empty optional means "no quality limit" here, unlike in `budget_argument`, so an omitted
  // argument must return the default explicitly. Returning `std::nullopt` would silently choose by
  // speed alone.
  if (!value) return optimizer::kDefaultMaxKld;
  if (py::isinstance<py::str>(value)) {
    if (python_lower(value.cast<py::str>()) == "none") return std::nullopt;
    throw py::value_error(fmt::format("max_kld must be a number or 'none', got '{}'", value.cast<std::string>()));
  }
  // This conversion can yield no value, and that case too falls back to the default budget. The
  // word "none" is therefore the one way to switch the limit off.
  const auto budget = optional_float_argument(value, "max_kld");
  if (!budget) return optimizer::kDefaultMaxKld;
  // The optimiser owns the range rule and supplies the wording; an empty answer means the number
  // is acceptable. With the least budget at 0.001, a value of 0.0005 ends in a ValueError before
  // any model is opened.
  if (auto problem = optimizer::max_kld_problem(*budget)) throw py::value_error(*problem);
  return budget;
}

// Registers the class with no constructor, so Python code cannot create an instance and each one
// comes from `measure`. `py::module_local()` keeps the type private to this extension module,
// which lets another module in the same interpreter register a `MeasureReport` of its own.
void add_report_class(py::module_& module) {
  py::class_<PyMeasureReport> cls(module, "MeasureReport", py::module_local(), py::is_final(), kReportDoc);
  // Every read makes a new `OptimizationResult`, so two reads give equal figures but not the same
  // object. If the input was a.gguf and the copy went to a-optimized.gguf, the result names
  // a-optimized.gguf as its model; with no copy written it names a.gguf.
  cls.def_property_readonly(
      "best",
      [](const PyMeasureReport& self) {
        // The model an export bundles is the chosen copy, once it is written.
        const std::filesystem::path model = self.report.output_path.value_or(self.model_path);
        std::optional<exporter::ModelfileTuning> tuning;
        // The settings are optional: without them `tuning` stays empty and the result carries no
        // knobs for a Modelfile.
        if (const auto settings = optimizer::winner_run_settings(self.report)) tuning = optimizer::ollama_tuning(*settings);
        return make_optimization_result(PyOptimizationResult{model, self.report.output_path, self.report.best, tuning});
      },
      "The fastest configuration as an `OptimizationResult`; its figures are\nmeasured medians. "
      "`export_ollama` writes its\nknobs and workload into the bundle's Modelfile.");
  cls.def_property_readonly(
      "rows",
      [](const PyMeasureReport& self) { return dict_list(self.report.rows); },
      "Every measured configuration, best first, as dicts.");
  cls.def_property_readonly(
      "baseline",
      [](const PyMeasureReport& self) {
        // The row is converted just when there is one. It goes through the same `to_json_value`
        // step as the entries of `rows`, so both have the same form.
        return optional_value(self.report.baseline,
                              [](const auto& row) { return from_json(optimizer::to_json_value(row)); });
      },
      "The runtime's default configuration as measured, or `None`.");
  // Asked of the report through a method on each read, where the neighbouring properties read
  // fields.
  cls.def_property_readonly(
      "speedup",
      [](const PyMeasureReport& self) { return optional_value(self.report.speedup()); },
      "How many times faster the winner ran than the default configuration.");
  cls.def_property_readonly(
      "failures",
      [](const PyMeasureReport& self) { return dict_list(self.report.failures); },
      "Configurations whose run failed, with the reason.");
  // The vector becomes a new Python list through `pybind11/stl.h`, which `bindings/measure.hpp`
  // includes; this property relies on that include.
  cls.def_property_readonly(
      "notes", [](const PyMeasureReport& self) -> std::vector<std::string> { return self.report.notes; },
      "What was left out and why (missing programs, skipped quantisations).");
  cls.def_property_readonly(
      "busy_machine", [](const PyMeasureReport& self) { return self.report.busy_machine; },
      "Other processes kept more than half a core busy when the measurement\nstarted, so the figures are unreliable.");
  cls.def_property_readonly(
      "budget_exhausted", [](const PyMeasureReport& self) { return self.report.budget_exhausted; },
      "Runs were left out to keep to the time budget.");
  // The path is handed out as display text, not as a path object.
  cls.def_property_readonly(
      "output_path",
      [](const PyMeasureReport& self) {
        return optional_value(self.report.output_path, [](const auto& path) { return core::display_path(path); });
      },
      "Where the chosen quantisation was written, or `None`.");
  // `None` here mirrors the empty optional that `max_kld_argument` returns for "none".
  cls.def_property_readonly(
      "max_kld", [](const PyMeasureReport& self) { return optional_value(self.report.max_kld); },
      "The quality budget the choice kept to, or `None` for a choice by speed\nonly.");
  cls.def_property_readonly(
      "quality", [](const PyMeasureReport& self) { return dict_list(self.report.quality); },
      "Every quantised copy judged, as dicts: its standing (source, within,\nover, unknown, skipped), its statistics and why.");
  cls.def_property_readonly(
      "tied_with",
      [](const PyMeasureReport& self) {
        // This is a bare configuration, not a measured row, hence the `core` overload of
        // `to_json_value` and a dict without a row's figures.
        return optional_value(self.report.tied_with,
                              [](const auto& config) { return from_json(core::to_json_value(config)); });
      },
      "The configuration the winner tied with on speed, or `None`.");
  cls.def(
      "to_json",
      [](const PyMeasureReport& self) {
        return core::write_json(optimizer::to_json_value(self.report), core::JsonLayout::Compact);
      },
      "to_json($self)\n--\n\nSerialize the report to a JSON string.");
  // With 8 threads, 42.5 tokens per second and 12 rows, the text ends in "/8 threads, tps=42.5,
  // rows=12)".
  cls.def("__repr__", [](const PyMeasureReport& self) {
    return fmt::format("MeasureReport(best={}/{}/{} threads, tps={}, rows={})",
                       core::to_text(self.report.best.config.runtime),
                       core::to_text(self.report.best.config.quantization), self.report.best.config.threads,
                       core::format_fixed(self.report.best.metrics.tokens_per_sec, 1), self.report.rows.size());
  });
  seal_class(cls, "MeasureReport");
}

}  // namespace

void add_measure(py::module_& module, const core::Edition& edition) {
  // Without measuring jobs the module gets neither the class nor the function, so Python code sees
  // no such names.
  if (!edition.measuring_jobs) return;
  // The function's last step casts a `PyMeasureReport` to Python, which fails unless this type has
  // been registered.
  add_report_class(module);
  // The order of the names fixes the indices used on `bound` below: "model_path" is 0 and
  // "local_memory" is 15. A name inserted in the middle shifts all later ones. The final 1 matches
  // the single argument without a default. Static storage lets the lambda use the signature
  // without capturing it, long after this function has returned.
  static const Signature signature{
      "measure",
      {"model_path", "format", "budget_s", "repetitions", "output_path", "use_cache", "max_kld", "prompt_tokens",
       "gen_tokens", "depth", "calibration_path", "draft", "text", "rpc", "rpc_memory", "local_memory"},
      1};
  // `edition` is captured by reference, so it must live as long as the Python function can be
  // called.
  module.def(
      "measure",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        optimizer::MeasureRequest request;
        request.model_path = path_argument(bound[0], "model_path");
        request.format = optional_str_argument(bound[1], "format");
        request.budget_s = budget_argument(bound[2]);
        // An omitted argument is a null slot and gives 3; a given one must lie between 1 and 1000.
        request.repetitions = bound[3] ? int_argument_in(bound[3], "repetitions", 1, 1000) : 3;
        request.output_path = optional_path_argument(bound[4], "output_path");
        request.use_cache = bool_argument(bound[5], "use_cache", true);
        request.max_kld = max_kld_argument(bound[6]);
        // The three token counts share one upper limit and differ in fallback and least value. A
        // prompt or depth of 0 is accepted, but `gen_tokens` must be at least 1, since a request
        // that generates nothing has no generation speed to time.
        const auto tokens = [&](std::size_t i, const char* name, std::uint32_t fallback, std::uint32_t least) {
          return bound[i] ? int_argument_in(bound[i], name, least, optimizer::kMostWorkloadTokens) : fallback;
        };
        request.workload = {tokens(7, "prompt_tokens", optimizer::kDefaultWorkloadPromptTokens, 0),
                            tokens(8, "gen_tokens", optimizer::kDefaultWorkloadGenTokens, 1), tokens(9, "depth", 0, 0)};
        request.calibration_path = optional_path_argument(bound[10], "calibration_path");
        request.draft_model = optional_path_argument(bound[11], "draft");
        request.text = optional_path_argument(bound[12], "text");
        // The three split arguments are read together because `rpc_memory` may hold one number per
        // server named in `rpc`.
        request.split = split_arguments(bound[13], bound[14], bound[15]);

        // All Python objects have been turned into C++ values by now. The lambda runs without the
        // interpreter lock, so it must not touch `bound`, `args` or any other Python object.
        // Capturing by reference works because the call returns only after the optimiser has
        // finished with `request` and `edition`.
        auto report =
            call_with_progress([&](core::LineSink& sink) { return optimizer::measure(request, edition, sink); });
        return py::cast(PyMeasureReport{request.model_path, std::move(report)});
      },
      kMeasureDoc);
}

}  // namespace quenrith::bindings
