/*
 * Puts a machine's hardware profile before Python as a read-only object. Both ways in, the static
 * `detect` and the module function `profile_hardware`, call `hardware::profile` and store the
 * record by value in a `PyHardwareProfile`. The properties read from that stored copy, so they
 * never probe the machine again. The lambdas that need the edition hold it by reference, so it
 * must outlive the module.
 */
#include "bindings/hardware_profile.hpp"

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/class_support.hpp"
#include "bindings/released_call.hpp"
#include "core/record_json.hpp"
#include "hardware/profile.hpp"

namespace quenrith::bindings {

namespace py = pybind11;

namespace {

constexpr const char* kClassDoc =
    "Python-facing wrapper around [`HardwareProfile`].\n"
    "\n"
    "Obtained via `PyHardwareProfile.detect()` or `profile_hardware()`.";

constexpr const char* kProfileHardwareDoc = R"(profile_hardware()
--

Detect and return the current machine's hardware profile.

Equivalent to `HardwareProfile.detect()`.

Returns
-------
HardwareProfile
    CPU, memory and (if any) GPU of this machine.

Raises
------
RuntimeError
    Never for a machine without GPU tools; such a machine has no GPU in its profile.)";

}  // namespace

void add_hardware_profile_class(py::module_& module, const core::Edition& edition) {
  // There is no `py::init` here, so calling the class from Python fails; the two factory functions
  // are the way to get an instance.
  py::class_<PyHardwareProfile> cls(module, "HardwareProfile", py::module_local(), py::is_final(), kClassDoc);
  cls.def_static(
      "detect", [&edition] { return PyHardwareProfile{hardware::profile(edition)}; },
      "detect()\n--\n\nDetect the current machine's hardware and return a profile.");
  cls.def(
      "to_json",
      [&edition](const PyHardwareProfile& self) {
        return core::write_json(core::to_json_value(self.inner, edition), core::JsonLayout::Compact);
      },
      "to_json($self)\n--\n\nSerialize the profile to a JSON string.");
  cls.def_property_readonly(
      "cpu_cores", [](const PyHardwareProfile& self) { return self.inner.cpu.core_count; },
      "Number of logical CPU cores detected.");
  // A profile without a GPU gives `None` both here and in `gpu_vram_mb`, so a caller can test
  // either.
  cls.def_property_readonly(
      "gpu_model",
      [](const PyHardwareProfile& self) {
        return optional_value(self.inner.gpu, [](const core::GpuInfo& gpu) { return gpu.name; });
      },
      "GPU model name, or `None` if no GPU was detected.");
  cls.def_property_readonly(
      "gpu_vram_mb",
      [](const PyHardwareProfile& self) {
        return optional_value(self.inner.gpu, [](const core::GpuInfo& gpu) { return gpu.vram_mb; });
      },
      "GPU VRAM in megabytes, or `None` if no GPU was detected.");
  cls.def_property_readonly(
      "ram_total_mb", [](const PyHardwareProfile& self) { return self.inner.ram.total_mb; },
      "Total system RAM in megabytes.");
  // With 8 cores and no GPU this reads `HardwareProfile(cpu_cores=8, gpu=None)`.
  cls.def("__repr__", [](const PyHardwareProfile& self) {
    return fmt::format("HardwareProfile(cpu_cores={}, gpu={})", self.inner.cpu.core_count,
                       self.inner.gpu ? self.inner.gpu->name : std::string("None"));
  });
  seal_class(cls, "HardwareProfile");
}

void add_profile_hardware(py::module_& module, const core::Edition& edition) {
  module.def(
      "profile_hardware",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        // The function takes no parameters, so the bound values are dropped; the binding is done
        // to check the call against the empty list before any profiling starts.
        static const Signature signature{"profile_hardware", {}, 0};
        bind_arguments(signature, args, kwargs);
        return PyHardwareProfile{call_released([&] { return hardware::profile(edition); })};
      },
      kProfileHardwareDoc);
}

}  // namespace quenrith::bindings
