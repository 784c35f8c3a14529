/*
 * Benchmarks a model through the `ollama` command-line program. initialize finds the program,
 * load_model derives a tag from the model's file name, and run_inference passes that tag to
 * `ollama run --verbose` and reads the statistics from standard error. The tag is the file name
 * without its extension, lower-cased, with a dash for each character that is not alphanumeric,
 * Unicode letters and numbers being kept. The helpers above the adapter do this work on code
 * points, so that a multi-byte character is judged as a whole.
 */
#include "runtime/ollama.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/runtime_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/path_lookup.hpp"
#include "runtime/adapter_support.hpp"
#include "runtime/extract_number.hpp"
#include "runtime/memory_estimate.hpp"

namespace quenrith::runtime {
namespace {

constexpr std::string_view kProgram = "ollama";
constexpr std::string_view kInstallHint =
    "install Ollama from https://ollama.com/download or via your package manager (e.g. brew install ollama)";

// Valid UTF-8 as code points.
std::vector<char32_t> code_points(std::string_view utf8) {
  // Each step advances by the decoded length, so the input must be valid; derive_model_tag checks
  // that before calling.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const core::CodePoint code_point = core::decode_utf8_at(utf8, i);
    out.push_back(code_point.value);
    i += code_point.length;
  }
  return out;
}

// Picks the shortest encoding for the value. For 0xE9 the top bits give 0xC0 | 3 = 0xC3 and the
// low six give 0x80 | 0x29 = 0xA9. The value is not checked, so it must be a valid code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode general category No ("other number": superscripts, fractions, circled numbers), as of
// Unicode 14. The C library's alphanumeric class covers letters, decimal digits and letter
// numbers but not these, which still count as numeric.
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x09F4, 0x09F9}, {0x0B72, 0x0B77},
    {0x0BF0, 0x0BF2}, {0x0C78, 0x0C7E}, {0x0D58, 0x0D5E}, {0x0D70, 0x0D78}, {0x0F2A, 0x0F33},
    {0x1369, 0x137C}, {0x17F0, 0x17F9}, {0x19DA, 0x19DA}, {0x2070, 0x2070}, {0x2074, 0x2079},
    {0x2080, 0x2089}, {0x2150, 0x215F}, {0x2189, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
    {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F},
    {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA830, 0xA835}, {0x10107, 0x10133},
    {0x10175, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F},
    {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F},
    {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065},
    {0x111E1, 0x111F4}, {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF},
    {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C}
};

// Binary search, which needs the table sorted and free of overlaps. It finds the first range
// starting after c, so only the range before that can hold c: 0x00B3 falls in 0x00B2-0x00B3, while
// 0x00B4 reaches the same range and lies past its end.
bool is_other_number(char32_t c) {
  const auto* range = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), c,
                                       [](char32_t value, const auto& r) { return value < r.first; });
  return range != std::begin(kOtherNumbers) && c <= std::prev(range)->second;
}

// Unicode character classes and case mappings from the C library's built-in UTF-8 locale,
// held per call rather than installed process-wide.
class UnicodeClasses {
 public:
  // newlocale returns a null locale on failure; the methods then know ASCII only, and other
  // characters count as neither alphanumeric nor cased.
  UnicodeClasses() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}
  ~UnicodeClasses() {
    if (locale_ != static_cast<locale_t>(nullptr)) ::freelocale(locale_);
  }
  // The destructor frees the locale, so a copy would free it a second time.
  UnicodeClasses(const UnicodeClasses&) = delete;
  UnicodeClasses& operator=(const UnicodeClasses&) = delete;

  bool alphanumeric(char32_t c) const {
    if (c < 0x80 || !available()) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return ::iswalnum_l(static_cast<wint_t>(c), locale_) != 0 || is_other_number(c);
  }
  char32_t lower(char32_t c) const {
    if (c < 0x80 || !available()) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale_));
  }
  // A letter has case if either mapping changes it: "A" changes when lowered, "a" when raised, "7"
  // under neither.
  bool cased_letter(char32_t c) const {
    return alphanumeric(c) && (lower(c) != c || (available() && ::towupper_l(static_cast<wint_t>(c), locale_) != c));
  }

 private:
  bool available() const { return locale_ != static_cast<locale_t>(nullptr); }
  locale_t locale_;
};

// Full lower-casing: the simple mappings plus the two that are not one code point for one:
// capital I with dot above becomes "i" and a combining dot, and capital sigma at the end of a
// word becomes the final form.
std::vector<char32_t> lower_case(const std::vector<char32_t>& text, const UnicodeClasses& classes) {
  constexpr char32_t kCapitalIWithDot = 0x0130;
  constexpr char32_t kCapitalSigma = 0x03A3;
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == kCapitalIWithDot) {
      out.push_back(U'i');
      out.push_back(0x0307);
    } else if (c == kCapitalSigma) {
      // Only the direct neighbours are examined. The sigma ending "ΟΔΟΣ" follows a letter and
      // precedes none, so it becomes 0x03C2; one at the start of a word, or standing alone,
      // becomes 0x03C3.
      const bool after_letter = i > 0 && classes.cased_letter(text[i - 1]);
      const bool before_letter = i + 1 < text.size() && classes.cased_letter(text[i + 1]);
      out.push_back(after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else {
      out.push_back(classes.lower(c));
    }
  }
  return out;
}

std::optional<double> duration_seconds(std::string_view line) {
  const auto pieces = core::split_white_space(line);
  if (pieces.empty()) return std::nullopt;
  // The value is the last word of the line. Only trailing "s" characters are removed, so "1.5s" is
  // parsed as "1.5".
  std::string_view last = pieces.back();
  while (last.ends_with('s')) last.remove_suffix(1);
  return core::parse_f64(last);
}

// The text before the first ":" of a statistics line, trimmed.
std::string_view label_of(std::string_view line) {
  // A line without a colon gets an empty label, which matches none of the labels looked for.
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : core::trim(line.substr(0, colon));
}

}  // namespace

// Only looks the program up and does not run it. When it is not found nothing is recorded, and the
// error carries the installation hint.
core::Result<void> OllamaAdapter::initialize(const core::RuntimeConfig& config) {
  auto path = platform::find_in_path(kProgram);
  if (!path) return core::fail(core::RuntimeError(core::NotInstalled{std::string(kProgram), std::string(kInstallHint)}));
  record_tool(std::move(*path), config);
  return {};
}

// The file must be present before anything changes, so a refused model leaves the previous tag and
// model in place.
core::Result<void> OllamaAdapter::load_model(const core::ModelInfo& model) {
  if (auto present = require_model_file(model); !present) return present;
  model_tag_ = derive_model_tag(model.path);
  record_model(model);
  return {};
}

core::Result<core::BenchmarkResult> OllamaAdapter::run_inference(std::string_view prompt) const {
  // Yields an error while the adapter is not ready; that error is passed on unchanged, before the
  // tag is looked at.
  auto command = ready_command();
  if (!command) return core::fail(command.error());
  if (!model_tag_) return core::fail(core::RuntimeError(core::InitializationFailed{"model tag not set"}));

  command->args = {"run", *model_tag_, std::string(prompt), "--verbose"};
  auto run = run_bounded(std::move(*command));
  if (!run) return inference_failed(run.error().message());
  if (!run->result.success()) return unsuccessful_run(kProgram, *run);

  // The statistics are on standard error; standard output, where the answer goes, is not parsed.
  // Invalid bytes are converted first, since the parser works on text.
  const auto timings = parse_ollama_timings(core::lossy_utf8(run->result.stderr_bytes));
  if (!timings) return inference_failed("could not parse timing output from ollama");
  return core::BenchmarkResult{timings->first, timings->second, estimate_memory_mb(*model(), *config())};
}

// "Llama 3.Q4.gguf" has the stem "Llama 3.Q4" and gives "llama-3-q4": the space and the inner dot
// each become a dash. Runs of dashes are not merged.
std::string derive_model_tag(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // These names have no usable stem or cannot be decoded, so they share a fixed tag.
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name.native())) return "model";
  const UnicodeClasses classes;
  std::string tag;
  for (char32_t c : lower_case(code_points(name.stem().native()), classes)) {
    append_utf8(tag, classes.alphanumeric(c) ? c : U'-');
  }
  return tag;
}

std::optional<std::pair<double, double>> parse_ollama_timings(std::string_view output) {
  std::optional<std::string_view> rate_line;
  std::optional<std::string_view> duration_line;
  for (std::string_view line : core::split_lines(output)) {
    // The whole label is compared, so "prompt eval rate" is not taken for "eval rate". For both
    // labels the first matching line is kept.
    const std::string_view label = label_of(line);
    if (!rate_line && label == "eval rate" && line.find("tokens/s") != std::string_view::npos) rate_line = line;
    if (!duration_line && label == "eval duration") duration_line = line;
  }
  // The rate is required: without it there is no result, even if a duration was found.
  if (!rate_line) return std::nullopt;
  const auto rate = extract_f64_before(*rate_line, "tokens/s");
  if (!rate) return std::nullopt;
  if (duration_line) {
    if (const auto seconds = duration_seconds(*duration_line)) return std::pair{*rate, *seconds * 1000.0};
  }
  // With no readable duration the latency follows from the rate: 50 tokens per second give 20 ms.
  return std::pair{*rate, 1000.0 / *rate};
}

}  // namespace quenrith::runtime
