// core_clock: the clock rate one busy core really runs at, measured.
//
// The processor's decoding speed depends on how many cycles its kernels spend per weight, and
// cycles become seconds at the clock the core runs at under load: turbo on a desktop, whatever
// the host grants a virtual machine. The nominal rate in /proc/cpuinfo says neither, so the
// rate is timed: a chain of dependent additions retires one per cycle on every processor this
// builds for. A few milliseconds; blocks the calling thread.
#pragma once

#include <optional>

namespace quenrith::hardware {

// Cycles per nanosecond of the calling thread's core, the best of a few timed chains; absent
// when the clock cannot be read.
std::optional<double> measure_core_clock_ghz();

}  // namespace quenrith::hardware
