/*
 * Pins the numbers behind the estimate-driven search from the bottom up, because a drift in one
 * building block changes the proposals that follow from it. The first tests fix the axes of the
 * search space, then the Halton and seeded points, the mapping from a point to a configuration,
 * the kernel density and the proposal rule. The last ones run the whole loop, either on real
 * estimates or on a stub objective, and check its progress lines and its best result. Generated
 * points are compared exactly, while densities computed through exp and pow get a small tolerance.
 */
#include "optimizer/staged/bayes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

using namespace testing;

// The first six cases pass no parameter count and 0 MB of free RAM and still expect the full list,
// so the RAM filter must be skipped, not run with a size of zero, when the count is unknown. The
// order of the expected values matters too: a point's quantisation coordinate picks by position in
// this list. When the filter empties the list the answer is Q4_K_M, even for ONNX, whose own lists
// do not contain it.
TEST(SearchQuantizations, ListsByFormatAndWorkloadFilteredByFreeRam) {
  struct Case {
    const char* name;
    ModelFormat format;
    WorkloadKind workload;
    std::optional<std::uint64_t> params;
    std::uint64_t ram;
    std::vector<Q> expected;
  };
  const Case cases[] = {
      {"gguf memory-bound", ModelFormat::GGUF, WorkloadKind::MemoryBound, std::nullopt, 0, {Q::Q4_K_M, Q::Q4_0}},
      {"gguf compute-bound", ModelFormat::GGUF, WorkloadKind::ComputeBound, std::nullopt, 0, {Q::Q8_0, Q::Q4_K_M, Q::F16}},
      {"gguf balanced", ModelFormat::GGUF, WorkloadKind::Balanced, std::nullopt, 0, {Q::Q4_K_M, Q::Q8_0}},
      {"onnx memory-bound", ModelFormat::ONNX, WorkloadKind::MemoryBound, std::nullopt, 0, {Q::Int8, Q::F16}},
      {"onnx compute-bound", ModelFormat::ONNX, WorkloadKind::ComputeBound, std::nullopt, 0, {Q::F16, Q::Int8}},
      {"onnx balanced", ModelFormat::ONNX, WorkloadKind::Balanced, std::nullopt, 0, {Q::F16, Q::Int8}},
      // 10,000 MB free: budget 8,000; Q8_0 needs exactly 8,000 and stays, F16 needs 16,000.
      {"equal to the budget stays", ModelFormat::GGUF, WorkloadKind::ComputeBound, 8'000'000'000, 10'000,
       {Q::Q8_0, Q::Q4_K_M}},
      {"one parameter over", ModelFormat::GGUF, WorkloadKind::ComputeBound, 8'000'000'001, 10'000, {Q::Q4_K_M}},
      // 70 B on 32,000 MB: budget 25,600; Q4_K_M needs 35,000, Q8_0 70,000.
      {"nothing fits: Q4_K_M", ModelFormat::GGUF, WorkloadKind::Balanced, 70'000'000'000, 32'000, {Q::Q4_K_M}},
      {"nothing fits, whatever the format", ModelFormat::ONNX, WorkloadKind::Balanced, 70'000'000'000, 32'000,
       {Q::Q4_K_M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_quantizations(c.format, c.workload, c.params, c.ram), c.expected);
  }
}

TEST(BuildSearchSpace, AxesFromModelAndSummary) {
  // The feed-forward size is 8 times the hidden size, and the expected quantisations follow the
  // compute-bound order, Q8_0 before Q4_K_M. With 16,000 MB of RAM the budget is 12,800, which the
  // 7,000 of Q8_0 and the 3,500 of Q4_K_M both meet.
  const core::ModelInfo seven_b = model({.param_count = 7'000'000'000, .feed_forward_length = 32768, .hidden_size = 4096});
  const SearchSpace gpu = build_search_space({R::LlamaCpp, R::Ollama}, seven_b,
                                             hardware_summary(machine(4, SimdLevel::AVX2, GpuSpec{8'000}, 16'000)));
  EXPECT_EQ(gpu.runtimes, (std::vector<R>{R::LlamaCpp, R::Ollama}));
  EXPECT_EQ(gpu.quantizations, (std::vector<Q>{Q::Q8_0, Q::Q4_K_M}));  // F16 (14,000) over 12,800
  EXPECT_EQ(gpu.max_gpu_layers, 19u);
  // Half, equal to and twice the 4 cores of the machine.
  EXPECT_EQ(gpu.threads, (std::vector<std::uint32_t>{2, 4, 8}));
  EXPECT_EQ(gpu.batch_sizes, (std::vector<std::uint32_t>{128, 256, 512}));

  // Three ceilings for the layer axis: 0 without a GPU, which pins every point to the CPU, then 48
  // and 32 on the same 24,576 MB card. The only difference between those last two is the model, so
  // its figures, when known, lower the ceiling.
  EXPECT_EQ(build_search_space({R::LlamaCpp}, seven_b, hardware_summary(machine(4, SimdLevel::AVX2, {})))
                .max_gpu_layers,
            0u);
  EXPECT_EQ(build_search_space({R::LlamaCpp}, model({}), hardware_summary(machine(4, SimdLevel::AVX2, GpuSpec{24'576})))
                .max_gpu_layers,
            48u);
  EXPECT_EQ(build_search_space({R::LlamaCpp}, seven_b, hardware_summary(machine(4, SimdLevel::AVX2, GpuSpec{24'576})))
                .max_gpu_layers,
            32u);
}

// Writing the index in the base and reading its digits backwards after the point gives the value
// by hand: 5 is 101 in base 2, so 0.101 = 0.625; 5 is 12 in base 3, so 0.21 = 2/3 + 1/9 = 7/9; 6
// is 11 in base 5, so 0.11 = 0.24. Index 0 has no digits to mirror and gives 0, the corner of the
// space, which is one reason Halton points count from 1.
TEST(Halton, RadicalInversesMirrorTheDigits) {
  struct Case {
    std::uint64_t index;
    std::uint32_t base;
    double expected;
  };
  const Case cases[] = {
      {0, 2, 0.0},        {1, 2, 0.5},        {2, 2, 0.25},       {3, 2, 0.75},   {5, 2, 0.625},
      {1, 3, 1.0 / 3.0},  {2, 3, 2.0 / 3.0},  {3, 3, 1.0 / 9.0},  {4, 3, 4.0 / 9.0}, {5, 3, 7.0 / 9.0},
      {3, 5, 0.6},        {5, 5, 0.04},       {6, 5, 0.24},       {1, 7, 1.0 / 7.0}, {1, 11, 1.0 / 11.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(radical_inverse(c.index, c.base), c.expected) << c.index << " in base " << c.base;
  }
  EXPECT_EQ(halton_point(1), (Point{0.5, 1.0 / 3.0, 0.2, 1.0 / 7.0, 1.0 / 11.0}));
  EXPECT_EQ(halton_point(2), (Point{0.25, 2.0 / 3.0, 0.4, 2.0 / 7.0, 2.0 / 11.0}));
}

// Hexadecimal float literals state each expected double exactly, so the comparison has no
// tolerance and a single wrong bit fails. The five coordinates are five consecutive states, which
// means an error in one state also spoils the ones after it. The second case starts from the
// largest seed, where the multiplication must overflow; unsigned 64-bit arithmetic wraps there by
// definition.
TEST(SeededPoint, LinearCongruentialStatesAsFiftyTwoBitFractions) {
  // Worked out by hand from state × 6364136223846793005 + 1442695040888963407 mod 2^64: the
  // first state from seed 0 is the increment 0x14057B7EF767814F, whose top 52 bits are
  // 0x14057B7EF7678.
  EXPECT_EQ(seeded_point(0), (Point{0x1.4057b7ef76780p-4, 0x1.a08ee1184ba60p-4, 0x1.35ecf0445ce50p-1,
                                    0x1.9ad86ba5fc824p-2, 0x1.88d53369889b4p-2}));
  // The multiplication wraps modulo 2^64.
  EXPECT_EQ(seeded_point(0xFFFF'FFFF'FFFF'FFFF), (Point{0x1.77670ea355a40p-1, 0x1.6352aadf06556p-1,
                                                        0x1.1fe41d56789aap-1, 0x1.ada38017b2b74p-2,
                                                        0x1.f19046001797ep-1}));
}

// List axes take the floor of coordinate × length, while the layer axis rounds coordinate ×
// maximum, so that 0.9999999 × 32 reaches the full 32 layers. The layer coordinate is third in the
// point but its count is printed last: the text order is runtime, quantisation, threads, batch
// size, layers. Coordinates such as 1/3 and 2/3 on a list of three sit exactly on a boundary and
// must select the upper entry, index 1 and index 2.
TEST(PointToConfig, IndexesAxesAndRoundsGpuLayers) {
  const SearchSpace space{.runtimes = {R::OnnxRuntime, R::Vllm},
                          .quantizations = {Q::Int8, Q::F16},
                          .max_gpu_layers = 32,
                          .threads = {2, 4, 8},
                          .batch_sizes = {128, 256, 512}};
  struct Case {
    Point point;
    const char* expected;
  };
  const Case cases[] = {
      {halton_point(1), "Vllm/Int8/2/128/6"},     // 32 × 0.2 = 6.4 → 6; 3 × 1/7 → index 0
      {halton_point(3), "Vllm/Int8/4/128/19"},    // 32 × 0.6 = 19.2 → 19
      {{0.0, 0.0, 0.0, 0.0, 0.0}, "OnnxRuntime/Int8/2/128/0"},
      {{0.4999, 0.5, 0.5 / 32.0, 1.0 / 3.0, 2.0 / 3.0}, "OnnxRuntime/F16/4/512/1"},  // 0.5 rounds away from zero
      {{0.9999999, 0.9999999, 0.9999999, 0.9999999, 0.9999999}, "Vllm/F16/8/512/32"},
      {{0.1, 0.1, 1.5 / 32.0, 0.1, 0.1}, "OnnxRuntime/Int8/2/128/2"},  // 1.5 → 2
  };
  for (const Case& c : cases) EXPECT_EQ(testing::text(point_to_config(space, c.point)), c.expected);

  SearchSpace cpu_only = space;
  cpu_only.max_gpu_layers = 0;
  // A layer coordinate of 0.9 still gives 0 layers, because the maximum it scales is 0.
  EXPECT_EQ(point_to_config(cpu_only, {0.5, 0.5, 0.9, 0.5, 0.5}).gpu_layers, 0u);
}

// Puts the same value on all five axes, so each axis contributes the same factor and an expected
// density is simply one axis's value to the fifth power.
Observation at(double coordinate, double score = 1.0) {
  return {{coordinate, coordinate, coordinate, coordinate, coordinate}, score};
}

TEST(ParzenDensity, KernelsAndBandwidths) {
  constexpr double kSqrt2Pi = 2.5066282746310002;
  const Point x{0.4, 0.4, 0.4, 0.4, 0.4};
  EXPECT_EQ(parzen_density({}, x), 1e-10);

  // One point: bandwidth 0.212 on every axis; at the point itself each axis gives 1 / (√(2π) h).
  const Observation one[] = {at(0.4)};
  // About 1.88 per axis, so roughly 23.6 for the product of the five.
  EXPECT_DOUBLE_EQ(parzen_density(one, x), std::pow(1.0 / (kSqrt2Pi * 0.21200000000000002), 5));
  const Observation one_away[] = {at(0.4 - 0.212)};  // one bandwidth away on every axis
  // One bandwidth away costs a factor exp(-1/2) per axis, hence exp(-5/2) over five axes. Taking
  // the ratio cancels the normalising constant and isolates the exponent.
  EXPECT_NEAR(parzen_density(one_away, x) / parzen_density(one, x), std::exp(-2.5), 1e-12);

  // Two equal points: σ = 0 is lifted to 0.01, so h = 0.01 × 1.06 × 2^-0.2.
  const Observation same[] = {at(0.4), at(0.4)};
  const double h_min = 0.01 * 1.06 * std::pow(2.0, -0.2);
  // The narrow bandwidth of about 0.0092 makes the density about 1.5 × 10^8, far too large for an
  // absolute tolerance of 1e-12. Dividing by the expected value turns the check into a relative
  // one.
  EXPECT_NEAR(parzen_density(same, x) / std::pow(1.0 / (kSqrt2Pi * h_min), 5), 1.0, 1e-12);

  // 0.2 and 0.6: mean 0.4, sample deviation √0.08 (divisor n − 1); x sits z = 0.2 / h from both.
  const Observation spread[] = {at(0.2), at(0.6)};
  const double h = std::sqrt(0.08) * 1.06 * std::pow(2.0, -0.2);
  const double axis = std::exp(-(0.2 / h) * (0.2 / h) / 2.0) / kSqrt2Pi / h;
  // Both observations lie equally far from x, about 0.77 bandwidths, so averaging their kernels
  // leaves the value of a single one.
  EXPECT_NEAR(parzen_density(spread, x) / std::pow(axis, 5), 1.0, 1e-12);
}

// Below three observations there is no split into good and bad; the point is drawn directly from
// the seed k + number of observations, here 4 + 0 and 4 + 2. Counting the observations in the seed
// moves the draw as the search learns more, even when k is unchanged.
TEST(ProposePoint, FewObservationsDrawFromTheIterationSeed) {
  const Observation two[] = {at(0.1), at(0.2)};
  EXPECT_EQ(propose_point({}, 4), seeded_point(4));
  EXPECT_EQ(propose_point(two, 4), seeded_point(6));
}

TEST(ProposePoint, PicksTheCandidateWhereGoodOutweighsBad) {
  constexpr std::uint64_t kOffset = 3'735'928'559;
  // Three observations: the best (the good set of one) sits exactly on candidate 5 of iteration 0.
  const Observation observations[] = {at(0.01, 1.0), {seeded_point(kOffset + 5), 100.0}, at(0.99, 2.0)};
  // Candidate 5 lies at the centre of the good kernel, where the good density peaks, and the two
  // poorer observations are spread towards the ends of the axes. The proposal must therefore
  // return this candidate bit for bit, not a nearby point.
  EXPECT_EQ(propose_point(observations, 0), seeded_point(kOffset + 5));
  // With the scores reversed the good set is at 0.01, and the answer moves elsewhere.
  const Observation reversed[] = {at(0.01, 100.0), {seeded_point(kOffset + 5), 1.0}, at(0.99, 2.0)};
  EXPECT_NE(propose_point(reversed, 0), seeded_point(kOffset + 5));
}

TEST(ProposePoint, EqualScoresKeepTheFirstCandidate) {
  constexpr std::uint64_t kOffset = 3'735'928'559;
  // Eight observations: the two best sit so far from every candidate that their density is 0
  // everywhere, so all 24 candidates score 0 and the first one drawn is kept.
  const Observation observations[] = {at(-5.0, 10.0), at(-5.0, 9.0), at(0.1), at(0.2),
                                      at(0.3),        at(0.4),       at(0.5), at(0.6)};
  // With two equal good points the deviation is lifted to 0.01 and the bandwidth is about 0.0092,
  // so a candidate at least 5 away is more than 540 bandwidths out and its kernel underflows to
  // exactly 0. Only a strictly greater score may replace the current choice; accepting equal ones
  // would return the last candidate. The first candidate of iteration 3 has the seed offset + 3.
  EXPECT_EQ(propose_point(observations, 3), seeded_point(3 + kOffset + 0));
}

// One complete run: the machine and model going in, and everything observable coming out. The
// transcript holds the lines of the whole run in order, so an extra, missing or reordered line
// fails the case. The rate is kept at full precision beside the text because progress lines show
// one decimal.
struct GoldenCase {
  const char* name;
  core::HardwareProfile hw;
  core::ModelInfo model;
  std::vector<std::string> transcript;
  // Also shows the batch size, which the progress lines leave out.
  const char* best;
  double tokens_per_sec;
  std::uint64_t peak_memory_mb;
};

// Stages 2 to 4 with one sink, as the pipeline runs them.
SearchOutcome run_stages(const core::HardwareProfile& hw, const core::ModelInfo& m, core::LineSink& sink) {
  // The summary comes first because the workload profile, the preselection and the search space
  // are all derived from it.
  const HardwareSummary summary = hardware_summary(hw);
  const WorkloadProfile profile = workload_profile(m, summary);
  // Writes its eliminations to the same sink as the search, which is why the ONNX transcript opens
  // with a Stage 3 line before the Stage 4 header.
  std::vector<RuntimeKind> runtimes = preselect_runtimes(summary, profile, m.format, sink);
  return bayesian_search(build_search_space(std::move(runtimes), m, summary), m, hw, sink);
}

// The initial samples were worked out by hand from the Halton points (for instance the 24 GiB
// case's 6.4 → 6 and 19.2 → 19 layers); the refinement proposals were checked against a separate
// implementation of the proposal rule.
TEST(BayesianSearch, GoldenTranscripts) {
  // The quantisation axis for this model is the balanced list, Q4_K_M then Q8_0, so the second
  // Halton coordinate of 1/3 picks Q4_K_M and 2/3 picks Q8_0. Expected peak memory is the
  // footprint scaled for the quantisation plus the key-value cache: a quarter of 13,476 is 3,369
  // for Q4_K_M, and 1,024 is added.
  const ModelSpec llama_7b{.param_count = 7'000'000'000,
                           .feed_forward_length = 14336,
                           .hidden_size = 4096,
                           .kv_cache_size_mb = 1'024.0,
                           .memory_footprint_mb = 13'476.0};
  // The expected rates of the GPU cases are a CPU rate times 1 + 4 × layers / 33: for 26 layers,
  // 48 × (26/33 × 4 + 1) is about 199.27 and prints as 199.3. The layers come from Halton
  // coordinates, such as 0.8 × 32 = 25.6, rounded to 26. Refinement may propose a configuration
  // that was already scored; it is evaluated and logged again, and an equal score does not
  // displace the earlier best.
  const GoldenCase cases[] = {
      {"GGUF, 8-core AVX2, no GPU",
       machine(8, SimdLevel::AVX2, std::nullopt, 16'000),
       model(llama_7b),
       {
           "[Stage 4/4] Bayesian optimization (hardware-aware estimation): 5 initial samples + 7 refinement "
           "iterations",
           "[Bayes init 1/5] Ollama/Q4_K_M/4 threads/0 gpu_layers \u2192 11.5 tok/s",
           "[Bayes init 2/5] LlamaCpp/Q8_0/4 threads/0 gpu_layers \u2192 6.3 tok/s",
           "[Bayes init 3/5] Ollama/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s",
           "[Bayes init 4/5] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s",
           "[Bayes init 5/5] Ollama/Q8_0/16 threads/0 gpu_layers \u2192 10.6 tok/s",
           "[Bayes iter 1/7] Ollama/Q4_K_M/8 threads/0 gpu_layers",
           "[Bayes iter 1/7] Result: 19.2 tok/s",
           "[Bayes iter 2/7] LlamaCpp/Q8_0/8 threads/0 gpu_layers",
           "[Bayes iter 2/7] Result: 10.6 tok/s",
           "[Bayes iter 3/7] LlamaCpp/Q8_0/8 threads/0 gpu_layers",
           "[Bayes iter 3/7] Result: 10.6 tok/s",
           "[Bayes iter 4/7] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers",
           "[Bayes iter 4/7] Result: 19.2 tok/s",
           "[Bayes iter 5/7] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers",
           "[Bayes iter 5/7] Result: 19.2 tok/s",
           "[Bayes iter 6/7] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers",
           "[Bayes iter 6/7] Result: 19.2 tok/s",
           "[Bayes iter 7/7] Ollama/Q4_K_M/4 threads/0 gpu_layers",
           "[Bayes iter 7/7] Result: 11.5 tok/s",
           "[Bayes final] Best: Ollama/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s",
       },
       // The first of equal scores stays best.
       "Ollama/Q4_K_M/8/128/0",
       19.2,
       3'369 + 1'024},
      {"GGUF, 24 GiB NVIDIA GPU",
       machine(16, SimdLevel::AVX512, GpuSpec{24'576, GpuVendor::Nvidia}, 64'000),
       model(llama_7b),
       {
           "[Stage 4/4] Bayesian optimization (hardware-aware estimation): 5 initial samples + 7 refinement "
           "iterations",
           "[Bayes init 1/5] Ollama/Q4_K_M/8 threads/6 gpu_layers \u2192 49.7 tok/s",
           "[Bayes init 2/5] LlamaCpp/Q8_0/8 threads/13 gpu_layers \u2192 40.8 tok/s",
           "[Bayes init 3/5] Ollama/Q4_K_M/16 threads/19 gpu_layers \u2192 158.5 tok/s",
           "[Bayes init 4/5] LlamaCpp/Q4_K_M/16 threads/26 gpu_layers \u2192 199.3 tok/s",
           "[Bayes init 5/5] Ollama/Q8_0/32 threads/1 gpu_layers \u2192 29.6 tok/s",
           "[Bayes iter 1/7] Ollama/Q4_K_M/16 threads/19 gpu_layers",
           "[Bayes iter 1/7] Result: 158.5 tok/s",
           "[Bayes iter 2/7] LlamaCpp/Q8_0/16 threads/28 gpu_layers",
           "[Bayes iter 2/7] Result: 116.0 tok/s",
           "[Bayes iter 3/7] LlamaCpp/Q8_0/16 threads/21 gpu_layers",
           "[Bayes iter 3/7] Result: 93.6 tok/s",
           "[Bayes iter 4/7] LlamaCpp/Q4_K_M/16 threads/26 gpu_layers",
           "[Bayes iter 4/7] Result: 199.3 tok/s",
           "[Bayes iter 5/7] LlamaCpp/Q4_K_M/16 threads/26 gpu_layers",
           "[Bayes iter 5/7] Result: 199.3 tok/s",
           "[Bayes iter 6/7] LlamaCpp/Q4_K_M/16 threads/26 gpu_layers",
           "[Bayes iter 6/7] Result: 199.3 tok/s",
           "[Bayes iter 7/7] LlamaCpp/Q8_0/32 threads/25 gpu_layers",
           "[Bayes iter 7/7] Result: 106.4 tok/s",
           "[Bayes final] Best: LlamaCpp/Q4_K_M/16 threads/26 gpu_layers \u2192 199.3 tok/s",
       },
       "LlamaCpp/Q4_K_M/16/256/26",
       48.0 * (26.0 / 33.0 * 4.0 + 1.0),
       3'369 + 1'024},
      {"ONNX memory-bound, 16 GiB AMD GPU, no parameter count",
       machine(12, SimdLevel::AVX, GpuSpec{16'384, GpuVendor::Amd}, 32'000),
       model({.format = ModelFormat::ONNX,
              .feed_forward_length = 11008,
              .hidden_size = 4096,
              .kv_cache_size_mb = 300.0,
              .memory_footprint_mb = 2'600.0}),
       {
           "[Stage 3/4] Eliminated TensorRT: TensorRT requires NVIDIA GPU",
           "[Stage 4/4] Bayesian optimization (hardware-aware estimation): 5 initial samples + 7 refinement "
           "iterations",
           "[Bayes init 1/5] Vllm/Int8/6 threads/10 gpu_layers \u2192 17.5 tok/s",
           "[Bayes init 2/5] OnnxRuntime/F16/6 threads/19 gpu_layers \u2192 13.3 tok/s",
           "[Bayes init 3/5] Vllm/Int8/12 threads/29 gpu_layers \u2192 59.6 tok/s",
           "[Bayes init 4/5] OnnxRuntime/Int8/12 threads/38 gpu_layers \u2192 74.0 tok/s",
           "[Bayes init 5/5] Vllm/F16/24 threads/2 gpu_layers \u2192 8.3 tok/s",
           "[Bayes iter 1/7] Vllm/Int8/12 threads/28 gpu_layers",
           "[Bayes iter 1/7] Result: 58.0 tok/s",
           "[Bayes iter 2/7] OnnxRuntime/F16/12 threads/43 gpu_layers",
           "[Bayes iter 2/7] Result: 41.7 tok/s",
           "[Bayes iter 3/7] OnnxRuntime/F16/12 threads/32 gpu_layers",
           "[Bayes iter 3/7] Result: 32.8 tok/s",
           "[Bayes iter 4/7] OnnxRuntime/Int8/12 threads/38 gpu_layers",
           "[Bayes iter 4/7] Result: 74.0 tok/s",
           "[Bayes iter 5/7] OnnxRuntime/Int8/12 threads/38 gpu_layers",
           "[Bayes iter 5/7] Result: 74.0 tok/s",
           "[Bayes iter 6/7] OnnxRuntime/Int8/12 threads/38 gpu_layers",
           "[Bayes iter 6/7] Result: 74.0 tok/s",
           "[Bayes iter 7/7] OnnxRuntime/F16/24 threads/38 gpu_layers",
           "[Bayes iter 7/7] Result: 37.7 tok/s",
           "[Bayes final] Best: OnnxRuntime/Int8/12 threads/38 gpu_layers \u2192 74.0 tok/s",
       },
       "OnnxRuntime/Int8/12/256/38",
       13.2 * (38.0 / 33.0 * 4.0 + 1.0),
       1'300 + 300},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    core::CapturingLineSink sink;
    const SearchOutcome outcome = run_stages(c.hw, c.model, sink);
    EXPECT_EQ(sink.lines(), c.transcript);
    // Stops the test here when there is no best, since the lines below dereference it.
    ASSERT_TRUE(outcome.best.has_value());
    EXPECT_EQ(testing::text(outcome.best->config), c.best);
    EXPECT_DOUBLE_EQ(outcome.best->metrics.tokens_per_sec, c.tokens_per_sec);
    // Latency is the time per token in milliseconds, so 199.27 tokens per second means about 5.02
    // ms.
    EXPECT_DOUBLE_EQ(outcome.best->metrics.latency_ms, 1000.0 / c.tokens_per_sec);
    EXPECT_EQ(outcome.best->metrics.peak_memory_mb, c.peak_memory_mb);
    EXPECT_TRUE(outcome.failure_reasons.empty());

    // Same inputs, same lines.
    core::CapturingLineSink again;
    // A separate sink keeps the two transcripts apart; any state surviving the first run would
    // show up as a difference.
    run_stages(c.hw, c.model, again);
    EXPECT_EQ(again.lines(), sink.lines());
  }
}

// Single-valued axes leave the runtime as the only thing a point can change, so the first
// coordinate alone decides whether an evaluation fails. A coordinate below 0.5 selects LlamaCpp
// and fails; 0.5 and above selects Ollama.
TEST(BayesianSearch, FailedEvaluationsAreReportedAndNeverBest) {
  const SearchSpace space{.runtimes = {R::LlamaCpp, R::Ollama},
                          .quantizations = {Q::Q4_K_M},
                          .max_gpu_layers = 0,
                          .threads = {8},
                          .batch_sizes = {512}};
  // Every LlamaCpp evaluation fails; Ollama ones succeed with a fixed score.
  const Objective objective = [](const core::RuntimeConfig& config) -> core::Result<core::BenchmarkResult> {
    // Two layers of message let the test tell them apart: the progress line shows the outer
    // context, while the failure reasons keep the innermost cause.
    if (config.runtime == R::LlamaCpp) return core::fail(core::Error("root cause").context("estimate failed"));
    return core::BenchmarkResult{7.25, 137.9, 10};
  };
  core::CapturingLineSink sink;
  const SearchOutcome outcome = bayesian_search(space, objective, sink);
  const std::vector<std::string>& lines = sink.lines();
  // Halton runtime coordinates 0.5, 0.25, 0.75, 0.125, 0.625: samples 2 and 4 are LlamaCpp.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "[Bayes init 1/5] Ollama/Q4_K_M/8 threads/0 gpu_layers \u2192 7.2 tok/s");
  EXPECT_EQ(lines[2], "[Bayes init 2/5] LlamaCpp/Q4_K_M \u2192 ERROR: estimate failed");
  EXPECT_EQ(lines[4], "[Bayes init 4/5] LlamaCpp/Q4_K_M \u2192 ERROR: estimate failed");
  EXPECT_EQ(lines.back(), "[Bayes final] Best: Ollama/Q4_K_M/8 threads/0 gpu_layers \u2192 7.2 tok/s");
  ASSERT_TRUE(outcome.best.has_value());
  EXPECT_EQ(outcome.best->config.runtime, R::Ollama);
  // A lower bound only: samples 2 and 4 are certain to fail, and refinement proposals may land on
  // LlamaCpp as well.
  ASSERT_GE(outcome.failure_reasons.size(), 2u);
  for (const std::string& reason : outcome.failure_reasons) EXPECT_EQ(reason, "root cause");

  // Nothing succeeds: no best and no final line.
  core::CapturingLineSink none_sink;
  const SearchOutcome none = bayesian_search(
      space, [](const core::RuntimeConfig&) -> core::Result<core::BenchmarkResult> { return core::fail("no"); },
      none_sink);
  EXPECT_FALSE(none.best.has_value());
  // All 5 initial samples and all 7 iterations are attempted; failures neither end the search
  // early nor use up extra attempts.
  EXPECT_EQ(none.failure_reasons, std::vector<std::string>(12, "no"));
  // A failed iteration prints one line where a successful one prints two, and the final line is
  // absent, which makes 13.
  EXPECT_EQ(none_sink.lines().size(), 1u + 5u + 7u);
  // A search for the prefix that starts at position 0 can match only there, so this asks whether
  // the last line begins with it.
  EXPECT_EQ(none_sink.lines().back().rfind("[Bayes iter 7/7] ", 0), 0u);
}

TEST(BayesianSearch, WithoutGpuEveryConfigurationStaysOnTheCpu) {
  const core::HardwareProfile hw = machine(4, SimdLevel::AVX2, std::nullopt, 64'000);
  const core::ModelInfo m = model({.param_count = 3'000'000'000, .feed_forward_length = 40960, .hidden_size = 4096});
  const SearchSpace space = build_search_space({R::LlamaCpp, R::Ollama}, m, hardware_summary(hw));
  core::CapturingLineSink sink;
  bayesian_search(space, m, hw, sink);
  // The header, 5 initial samples, two lines for each of the 7 iterations, and the final line: 21.
  // The count holds only if every estimate succeeds.
  ASSERT_EQ(sink.lines().size(), 1u + 5u + 14u + 1u);
  for (const std::string& line : sink.lines()) {
    // Result lines and the header carry no configuration and are passed over.
    if (line.find("threads/") != std::string::npos) {
      EXPECT_NE(line.find("threads/0 gpu_layers"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace quenrith::optimizer
