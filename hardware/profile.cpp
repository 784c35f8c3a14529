/*
 * Builds one hardware profile by running the CPU, GPU and RAM detection in turn and storing each
 * result in its field.
 */
#include "hardware/profile.hpp"

#include "hardware/cpu.hpp"
#include "hardware/gpu/probe_all.hpp"
#include "hardware/mem.hpp"

namespace quenrith::hardware {

core::HardwareProfile profile(const core::Edition& edition, const gpu::ProbeOptions& options) {
  core::HardwareProfile result;
  result.cpu = cpu::detect();
  result.gpu = gpu::probe_all(edition, options);
  result.ram = mem::detect();
  return result;
}

}  // namespace quenrith::hardware
