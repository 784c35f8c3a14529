// Timing for the benchmarks: the best of several runs, so a busy neighbour on a shared machine
// inflates a figure only if it disturbs every run.
#pragma once

#include <algorithm>
#include <chrono>

namespace quenrith::bench {

// The shortest of `runs` timings of `work`, in milliseconds.
template <class Work>
double best_ms(int runs, Work work) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace quenrith::bench
