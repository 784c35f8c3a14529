/*
 * Searches for the runtime settings with the highest tokens per second. build_search_space lists
 * the values allowed on each axis, and a candidate is a point with coordinates from 0 to below 1
 * that point_to_config maps onto those lists. bayesian_search first measures evenly spread Halton
 * points, then lets propose_point choose further ones by comparing the density of good and bad
 * observations. Failed measurements leave a reason but no observation. The points come from fixed
 * sequences and seeds, so an objective that repeats its answers makes the whole search repeatable.
 */
#include "optimizer/staged/bayes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/enums.hpp"
#include "core/text_format.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// One prime for each axis. Two axes with the same base would get equal coordinates at every index,
// and their samples would all lie on a diagonal.
constexpr std::array<std::uint32_t, 5> kHaltonBases{2, 3, 5, 7, 11};
constexpr std::array<std::uint32_t, 3> kBatchSizes{128, 256, 512};
constexpr double kGamma = 0.25;
constexpr double kMinBandwidth = 1e-8;
constexpr double kMinStdDev = 0.01;
constexpr double kBandwidthFactor = 1.06;
constexpr double kSinglePointBandwidth = 0.2 * 1.06;  // the double 0.21200000000000002
// Stands in for the density of an empty set and keeps the ratio in propose_point from dividing by
// zero.
constexpr double kDensityFloor = 1e-10;
constexpr double kSqrt2Pi = 2.5066282746310002;
// Keeps the candidates' seeds away from the small ones that propose_point uses for its fallback
// points.
constexpr std::uint64_t kCandidateSeedOffset = 3'735'928'559;
constexpr std::uint64_t kLcgMultiplier = 6'364'136'223'846'793'005ULL;
constexpr std::uint64_t kLcgIncrement = 1'442'695'040'888'963'407ULL;

// floor(L × u), kept inside 0 … L − 1 (NaN maps to 0).
std::size_t axis_index(std::size_t length, double u) {
  // With length 3, u = 0.5 gives 1.5 and so index 1, while u = 1 gives 3 and is held at 2. A
  // length of 0 yields index 0, so callers must not pass an empty list.
  const double scaled = std::floor(static_cast<double>(length) * u);
  if (!(scaled > 0.0)) return 0;
  if (scaled >= static_cast<double>(length - 1)) return length - 1;
  return static_cast<std::size_t>(scaled);
}

double standard_normal(double z) { return std::exp(-z * z / 2.0) / kSqrt2Pi; }

// Highest score first; a score that is not a number sorts as the lowest.
double sort_key(double score) { return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score; }

}  // namespace

std::vector<QuantizationStrategy> search_quantizations(core::ModelFormat format, WorkloadKind workload,
                                                       std::optional<std::uint64_t> param_count,
                                                       std::uint64_t ram_available_mib) {
  using Q = QuantizationStrategy;
  // Order matters: axis_index cuts the coordinate into equal slices in list order, so with two
  // entries everything below 0.5 picks the first.
  std::vector<Q> list;
  if (format == core::ModelFormat::GGUF) {
    switch (workload) {
      case WorkloadKind::MemoryBound: list = {Q::Q4_K_M, Q::Q4_0}; break;
      case WorkloadKind::ComputeBound: list = {Q::Q8_0, Q::Q4_K_M, Q::F16}; break;
      case WorkloadKind::Balanced: list = {Q::Q4_K_M, Q::Q8_0}; break;
    }
  } else {
    list = workload == WorkloadKind::MemoryBound ? std::vector{Q::Int8, Q::F16} : std::vector{Q::F16, Q::Int8};
  }
  if (param_count) {
    // Leave a fifth of free RAM to the rest of the system.
    // The weights' decimal megabytes against 80 % of the free MiB, the rule's own units.
    const double budget = static_cast<double>(ram_available_mib) * 0.8;
    // The negated comparison also drops a weight that is not a number; one that exactly meets the
    // budget stays.
    std::erase_if(list, [&](Q q) { return !(budget >= core::weight_mb(*param_count, q)); });
  }
  // point_to_config indexes this list and cannot work with an empty one, so an entry is put back
  // even when nothing fits the budget.
  if (list.empty()) list.push_back(Q::Q4_K_M);
  return list;
}

SearchSpace build_search_space(std::vector<core::RuntimeKind> runtimes, const core::ModelInfo& model,
                               const HardwareSummary& summary) {
  SearchSpace space;
  space.runtimes = std::move(runtimes);
  space.quantizations =
      search_quantizations(model.format, classify_workload(model), model.ir.param_count, summary.ram_available_mib);
  space.max_gpu_layers = max_gpu_layers(summary.gpu_vram_mib, model.ir.param_count);
  space.threads = thread_values(summary.core_count);
  space.batch_sizes.assign(kBatchSizes.begin(), kBatchSizes.end());
  return space;
}

core::RuntimeConfig point_to_config(const SearchSpace& space, const Point& point) {
  std::uint32_t gpu_layers = 0;
  // Rounds where the list axes floor, so the full layer count can be reached although the
  // coordinate stays below 1: with 33 layers, 0.99 gives 32.67 and so 33, and 0.5 gives 16.5 and
  // so 17.
  if (space.max_gpu_layers != 0) {
    // std::round: halves away from zero. The product is below max_gpu_layers, so it fits.
    const double rounded = std::round(static_cast<double>(space.max_gpu_layers) * point[2]);
    gpu_layers = rounded > 0.0 ? std::min(space.max_gpu_layers, static_cast<std::uint32_t>(rounded)) : 0;
  }
  return core::RuntimeConfig{
      .runtime = space.runtimes[axis_index(space.runtimes.size(), point[0])],
      .quantization = space.quantizations[axis_index(space.quantizations.size(), point[1])],
      .threads = space.threads[axis_index(space.threads.size(), point[3])],
      .batch_size = space.batch_sizes[axis_index(space.batch_sizes.size(), point[4])],
      .gpu_layers = gpu_layers,
  };
}

// Mirrors the digits of index in the given base behind the point. Index 6 in base 2 is 110 and
// becomes 0.011, that is 0 / 2 + 1 / 4 + 1 / 8 = 0.375. Index 0 gives 0.
double radical_inverse(std::uint64_t index, std::uint32_t base) {
  double scale = 1.0;
  double value = 0.0;
  while (index > 0) {
    scale /= base;
    value += scale * static_cast<double>(index % base);
    index /= base;
  }
  return value;
}

Point halton_point(std::uint64_t index) {
  Point point{};
  for (std::size_t axis = 0; axis < point.size(); ++axis) point[axis] = radical_inverse(index, kHaltonBases[axis]);
  return point;
}

Point seeded_point(std::uint64_t seed) {
  // 52 high-order bits give an exactly representable multiple of 2^-52 below 1, so the
  // coordinates are the same wherever the code runs.
  constexpr double kTwoToMinus52 = 0x1p-52;
  std::uint64_t state = seed;
  Point point{};
  for (double& coordinate : point) {
    // Unsigned overflow wraps modulo 2^64, which the generator relies on. The state runs on from
    // axis to axis, so one seed fixes the whole point.
    state = state * kLcgMultiplier + kLcgIncrement;
    coordinate = static_cast<double>(state >> 12) * kTwoToMinus52;
  }
  return point;
}

double parzen_density(std::span<const Observation> points, const Point& x) {
  const std::size_t n = points.size();
  if (n == 0) return kDensityFloor;
  // A single point has no spread, and the deviation below would divide by n − 1 = 0, so a fixed
  // bandwidth is used.
  if (n == 1) {
    double density = 1.0;
    for (std::size_t d = 0; d < x.size(); ++d) {
      density *= standard_normal((x[d] - points[0].point[d]) / kSinglePointBandwidth) / kSinglePointBandwidth;
    }
    return density;
  }

  const double count = static_cast<double>(n);
  // Narrows the kernels as observations accumulate: for 32 of them the factor is 32^-0.2 = 0.5.
  const double shrink = std::pow(count, -0.2);
  Point bandwidth{};
  for (std::size_t d = 0; d < x.size(); ++d) {
    double sum = 0.0;
    for (const Observation& p : points) sum += p.point[d];
    const double mean = sum / count;
    double squares = 0.0;
    for (const Observation& p : points) squares += (p.point[d] - mean) * (p.point[d] - mean);
    const double sigma = std::sqrt(squares / (count - 1.0));
    // When all points agree on an axis sigma is 0, and the minimum deviation keeps the kernel from
    // collapsing and the division below from failing.
    bandwidth[d] = std::fmax(std::fmax(sigma, kMinStdDev) * kBandwidthFactor * shrink, kMinBandwidth);
  }
  double total = 0.0;
  for (const Observation& p : points) {
    // Multiplying over the axes means that an observation adds much only if it is near x on every
    // one of them.
    double product = 1.0;
    for (std::size_t d = 0; d < x.size(); ++d) {
      product *= standard_normal((x[d] - p.point[d]) / bandwidth[d]) / bandwidth[d];
    }
    total += product;
  }
  return (1.0 / count) * total;
}

Point propose_point(std::span<const Observation> observations, std::uint32_t k) {
  const std::uint64_t n = observations.size();
  // Too few observations to split into good and bad. From 3 on, one is good and at least two are
  // bad, so neither set is empty.
  if (n < 3) return seeded_point(k + n);

  std::vector<Observation> sorted(observations.begin(), observations.end());
  // Equal scores keep the order in which they were measured. Going through sort_key matters
  // because raw NaN scores would break the ordering that the sort requires.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Observation& a, const Observation& b) {
    return sort_key(a.score) > sort_key(b.score);
  });
  // Rounds up, so 10 observations give ceil(2.5) = 3 good ones and 7 bad ones.
  const auto good_count = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(static_cast<double>(n) * kGamma)));
  const std::span<const Observation> good(sorted.data(), good_count);
  const std::span<const Observation> bad(sorted.data() + good_count, sorted.size() - good_count);

  // Returned only if no candidate gets a score above minus infinity, as when the ratios are not
  // numbers.
  Point answer = seeded_point(k);
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::uint64_t j = 0; j < kCandidatesPerIteration; ++j) {
    const Point candidate = seeded_point(k + kCandidateSeedOffset + j);
    // Favours points close to good observations and far from bad ones. Far from all the bad ones
    // their density can underflow to 0, which is where the floor comes in.
    const double score = parzen_density(good, candidate) / std::fmax(parzen_density(bad, candidate), kDensityFloor);
    if (score > best_score) {
      best_score = score;
      answer = candidate;
    }
  }
  return answer;
}

SearchOutcome bayesian_search(const SearchSpace& space, const Objective& objective, core::LineSink& sink) {
  SearchOutcome outcome;
  std::vector<Observation> observations;
  observations.reserve(kInitialSamples + kRefinementIterations);
  double best_score = -std::numeric_limits<double>::infinity();
  const auto consider = [&](const core::RuntimeConfig& config, const core::BenchmarkResult& result) {
    // The strict comparison keeps the earlier of two equal results and never accepts a speed that
    // is not a number.
    if (result.tokens_per_sec > best_score) {
      best_score = result.tokens_per_sec;
      outcome.best = core::OptimizationResult{config, result};
    }
  };

  sink.line(fmt::format("[Stage 4/4] Bayesian optimization (hardware-aware estimation): {} initial samples + {} "
                        "refinement iterations",
                        kInitialSamples, kRefinementIterations));

  // Starts at 1 because index 0 would put every coordinate at 0.
  for (std::uint32_t i = 1; i <= kInitialSamples; ++i) {
    const Point point = halton_point(i);
    const core::RuntimeConfig config = point_to_config(space, point);
    const core::Result<core::BenchmarkResult> result = objective(config);
    if (!result) {
      sink.line(fmt::format("[Bayes init {}/{}] {}/{} \u2192 ERROR: {}", i, kInitialSamples,
                            core::to_text(config.runtime), core::to_text(config.quantization),
                            result.error().message()));
      outcome.failure_reasons.push_back(result.error().innermost_message());
      continue;
    }
    sink.line(fmt::format("[Bayes init {}/{}] {} \u2192 {} tok/s", i, kInitialSamples, core::config_text(config),
                          core::format_fixed(result->tokens_per_sec, 1)));
    // Stores the point itself and not the values it was mapped to, since the densities are
    // computed over coordinates.
    observations.push_back({point, result->tokens_per_sec});
    consider(config, *result);
  }

  for (std::uint32_t k = 0; k < kRefinementIterations; ++k) {
    const Point point = propose_point(observations, k);
    const core::RuntimeConfig config = point_to_config(space, point);
    sink.line(fmt::format("[Bayes iter {}/{}] {}", k + 1, kRefinementIterations, core::config_text(config)));
    const core::Result<core::BenchmarkResult> result = objective(config);
    if (!result) {
      // No line is defined for a failed refinement; the reason still reaches the fallback message.
      outcome.failure_reasons.push_back(result.error().innermost_message());
      continue;
    }
    sink.line(fmt::format("[Bayes iter {}/{}] Result: {} tok/s", k + 1, kRefinementIterations,
                          core::format_fixed(result->tokens_per_sec, 1)));
    observations.push_back({point, result->tokens_per_sec});
    consider(config, *result);
  }

  // Stays empty if no measurement succeeded; the caller then has the collected failure reasons to
  // go by.
  if (outcome.best) {
    sink.line(fmt::format("[Bayes final] Best: {} \u2192 {} tok/s", core::config_text(outcome.best->config),
                          core::format_fixed(outcome.best->metrics.tokens_per_sec, 1)));
  }
  return outcome;
}

SearchOutcome bayesian_search(const SearchSpace& space, const core::ModelInfo& model,
                              const core::HardwareProfile& hw, core::LineSink& sink) {
  // Runs the same search with estimate_config as the objective. Capturing by reference is sound
  // because the objective is called only while this call lasts.
  return bayesian_search(
      space, [&](const core::RuntimeConfig& config) -> core::Result<core::BenchmarkResult> {
        return estimate_config(config, model, hw);
      },
      sink);
}

}  // namespace quenrith::optimizer
