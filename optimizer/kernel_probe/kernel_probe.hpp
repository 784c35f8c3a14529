// kernel_probe: llama.cpp's kernels timed on this machine, once, the way the bandwidth is
// measured, and the kernel figures a plan uses.
//
// The probe writes a generated llama model larger than the caches per family (probe_model.hpp:
// F16, Q8_0, Q4_0 and Q4_K_M's mix, and every matrix at Q5_0, IQ4_XS, IQ4_NL or IQ3_S; the
// i-quants' kernels run as fast whatever the values, so no importance matrix is needed) under
// {cache}/kernel-probe/ and times it with llama-bench on
// every core, one family at a time, removing the model after: prompt processing of
// kProbePromptTokens and decoding of kProbeGeneratedTokens, kProbeRepetitions times after
// llama-bench's own warm-up, the medians counting. A run with other work beside it is timed again
// once; a probe still disturbed serves the plan that ran it but is not kept. One probe runs at a
// time (a file lock under the same folder); a call that waited for another takes its figures. Each family's decoding rate, with the model's bytes and the machine's measured
// bandwidths and clock, gives the cycles per weight with which the cores model predicts that
// rate back (decoding_model.hpp, seconds_per_weight_for); its prompt rate the cycles per weight
// and token of the prompt model. The figures are kept in the machine record with the date, the
// llama.cpp build and the processor's flags, and measured again when the build or the flags
// change, or on request. The whole takes a few seconds. A kept probe from before a family existed
// stands: that family's figures come from the instruction-set table until the probe runs again.
//
// Where llama-bench is missing, or the probe fails (a note, never the plan's failure), the
// figures come from the instruction-set table (kernel_figures.hpp). Progress lines go to the
// sink. Blocks while the tools run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/prediction/kernel_figures.hpp"
#include "optimizer/prediction/machine_record.hpp"

namespace quenrith::optimizer {

inline constexpr std::uint32_t kProbePromptTokens = 64;
inline constexpr std::uint32_t kProbeGeneratedTokens = 8;
inline constexpr std::uint32_t kProbeRepetitions = 3;

struct KernelFiguresOutcome {
  KernelFigures figures;
  InstructionSet instruction_set = InstructionSet::Generic;
  std::optional<KernelProbe> probe;  // the probe the figures came from, if any
  bool probed_now = false;
  bool disturbed = false;  // other work ran beside the probe: its figures were not kept
  std::vector<std::string> notes;    // why the table was used, what the probe could not do
};

// The kept probe when it is current and not `remeasure`d, else a new probe when llama-bench
// is installed (stored in the record), else the instruction-set table. `record` is this
// machine's, its bandwidth and clock measured.
KernelFiguresOutcome kernel_figures_for(const core::HardwareProfile& hw, const MachineRecord& record, bool remeasure,
                                        const core::Edition& edition, core::LineSink& sink);

}  // namespace quenrith::optimizer
