#include "optimizer/prediction/machine_record.hpp"

#include <gtest/gtest.h>

#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;
using core::RuntimeKind;

core::HardwareProfile machine(std::string brand = "Test CPU", std::uint32_t cores = 8, std::uint64_t total_mb = 32768) {
  core::HardwareProfile hw;
  hw.cpu.brand = std::move(brand);
  hw.cpu.core_count = cores;
  hw.ram.total_mb = total_mb;
  hw.ram.available_mb = total_mb / 2;
  return hw;
}

// A meter that reports a given figure and counts its calls.
struct CountingMeter {
  int calls = 0;
  double gb_per_s = 20.0;
  BandwidthMeter meter() {
    return [this]() -> core::Result<hardware::BandwidthMeasurement> {
      ++calls;
      return hardware::BandwidthMeasurement{
          .gb_per_s = gb_per_s, .single_core_gb_per_s = gb_per_s / 2, .buffer_bytes = 1 << 20, .threads = 8, .passes = 3};
    };
  }
};

Calibration calibration(RuntimeKind runtime, double efficiency) {
  return Calibration{runtime, efficiency, efficiency / 0.85, QuantizationStrategy::Q8_0, 10.0, 10.0 * 0.85 / efficiency,
                     "2025-01-01T00:00:00Z"};
}

class MachineRecordTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  CountingMeter meter;
};

TEST_F(MachineRecordTest, MeasuredOnceThenReadFromTheMachinesFile) {
  const auto first = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->measured_now);
  EXPECT_EQ(first->store_warning, std::nullopt);
  EXPECT_EQ(first->record.cpu_gb_per_s, 20.0);
  EXPECT_EQ(first->record.single_core_gb_per_s, 10.0);
  ASSERT_TRUE(first->record.core_ghz.has_value());
  EXPECT_GT(*first->record.core_ghz, 0.0);
  EXPECT_EQ(first->record.measured_at.size(), 20u);
  const auto file = machine_record_file(machine());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), home.path() / ".brimlow" / "cache");
  EXPECT_TRUE(fs::is_regular_file(*file));

  meter.gb_per_s = 99.0;
  const auto second = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->measured_now);
  EXPECT_EQ(second->record.cpu_gb_per_s, 20.0);
  EXPECT_EQ(second->record.single_core_gb_per_s, 10.0);
  EXPECT_EQ(second->record.core_ghz, first->record.core_ghz);
  EXPECT_EQ(meter.calls, 1);
}

TEST_F(MachineRecordTest, EachMachineHasItsOwnRecord) {
  ASSERT_TRUE(machine_record(machine(), false, meter.meter()).has_value());
  for (const core::HardwareProfile& other :
       {machine("Other CPU"), machine("Test CPU", 16), machine("Test CPU", 8, 65536)}) {
    EXPECT_NE(machine_record_file(other), machine_record_file(machine()));
    const auto outcome = machine_record(other, false, meter.meter());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->measured_now);
  }
  EXPECT_EQ(meter.calls, 4);
  // Free memory is not part of the machine.
  core::HardwareProfile busier = machine();
  busier.ram.available_mb = 10;
  EXPECT_EQ(machine_record_file(busier), machine_record_file(machine()));
}

TEST_F(MachineRecordTest, AForeignOrDamagedFileIsMeasuredAgain) {
  const fs::path file = *machine_record_file(machine());
  const auto stored = [](std::string brand, double gb_per_s, double single_core_gb_per_s) {
    return core::write_json(to_json_value(MachineRecord{.cpu_brand = std::move(brand),
                                                           .core_count = 8,
                                                           .total_mb = 32768,
                                                           .cpu_gb_per_s = gb_per_s,
                                                           .single_core_gb_per_s = single_core_gb_per_s,
                                                           .core_ghz = 3.0,
                                                           .buffer_bytes = 1,
                                                           .measured_at = "x",
                                                           .calibrations = {}}),
                            core::JsonLayout::Compact);
  };
  // Written before the single-core figure and the clock were kept.
  const std::string older =
      R"({"cpu_brand":"Test CPU","core_count":8,"total_mb":32768,"cpu_gb_per_s":21.5,"buffer_bytes":536870912,)"
      R"("measured_at":"2026-12-13T17:23:24Z","calibrations":[]})";
  // A fractional or negative core count is not this machine's 8 cores read loosely.
  std::string fractional_cores = stored("Test CPU", 50.0, 10.0);
  fractional_cores.replace(fractional_cores.find("\"core_count\":8"), 14, "\"core_count\":8.5");
  for (const std::string& content : {std::string("{not json"), std::string("{}"), stored("Other CPU", 50.0, 10.0),
                                     stored("Test CPU", -1.0, 10.0), stored("Test CPU", 50.0, 0.0), older,
                                     fractional_cores}) {
    SCOPED_TRACE(content);
    home.write(fs::relative(file, home.path()), content);
    const int before = meter.calls;
    const auto outcome = machine_record(machine(), false, meter.meter());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->measured_now);
    EXPECT_EQ(meter.calls, before + 1);
    EXPECT_EQ(outcome->record.cpu_brand, "Test CPU");
  }
}

TEST_F(MachineRecordTest, AFigureNoMachineGivesIsMeasuredAgainAndItsCalibrationsUnused) {
  const fs::path file = *machine_record_file(machine());
  struct Case {
    const char* name;
    void (*change)(MachineRecord&);
    bool kept;
  };
  const Case cases[] = {
      {"a single-board computer's figures",
       [](MachineRecord& r) { r.cpu_gb_per_s = 1.5; r.single_core_gb_per_s = 0.9; r.core_ghz = 0.6; }, true},
      {"a clock that could not be timed", [](MachineRecord& r) { r.core_ghz.reset(); }, true},
      {"a bandwidth of 1e300 GB/s", [](MachineRecord& r) { r.cpu_gb_per_s = 1e300; }, false},
      {"a bandwidth of 1e-300 GB/s", [](MachineRecord& r) { r.cpu_gb_per_s = 1e-300; }, false},
      {"a single core at 1e300 GB/s", [](MachineRecord& r) { r.single_core_gb_per_s = 1e300; }, false},
      {"a single core at -5 GB/s", [](MachineRecord& r) { r.single_core_gb_per_s = -5.0; }, false},
      {"a clock of 1e-300 GHz", [](MachineRecord& r) { r.core_ghz = 1e-300; }, false},
      {"a clock of 1e300 GHz", [](MachineRecord& r) { r.core_ghz = 1e300; }, false},
      {"an efficiency of 1e300", [](MachineRecord& r) { r.calibrations[0].efficiency = 1e300; }, false},
      {"an efficiency of 1e-300", [](MachineRecord& r) { r.calibrations[0].efficiency = 1e-300; }, false},
      {"a ratio of 0", [](MachineRecord& r) { r.calibrations[0].ratio = 0.0; }, false},
      {"a measured speed of -5", [](MachineRecord& r) { r.calibrations[0].measured_tokens_per_sec = -5.0; }, false},
      {"a predicted speed of 1e300", [](MachineRecord& r) { r.calibrations[0].predicted_tokens_per_sec = 1e300; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineRecord stored{.cpu_brand = "Test CPU",
                         .core_count = 8,
                         .total_mb = 32768,
                         .cpu_gb_per_s = 50.0,
                         .single_core_gb_per_s = 10.0,
                         .core_ghz = 3.0,
                         .buffer_bytes = 1,
                         .measured_at = "2025-01-01T00:00:00Z",
                         .calibrations = {calibration(RuntimeKind::LlamaCpp, 0.6)}};
    c.change(stored);
    home.write(fs::relative(file, home.path()), core::write_json(to_json_value(stored), core::JsonLayout::Compact));
    EXPECT_EQ(machine_record_from_json(to_json_value(stored)).has_value(), c.kept);
    const int before = meter.calls;
    const auto outcome = machine_record(machine(), false, meter.meter());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->measured_now, !c.kept);
    EXPECT_EQ(meter.calls, before + (c.kept ? 0 : 1));
    EXPECT_EQ(outcome->record.cpu_gb_per_s, c.kept ? stored.cpu_gb_per_s : meter.gb_per_s);
    EXPECT_EQ(outcome->record.calibration(RuntimeKind::LlamaCpp) != nullptr, c.kept);
  }
}

TEST_F(MachineRecordTest, RemeasuringReplacesTheFigureAndKeepsTheCalibrations) {
  ASSERT_TRUE(record_calibration(machine(), calibration(RuntimeKind::LlamaCpp, 0.6), meter.meter()).has_value());
  meter.gb_per_s = 30.0;
  const auto outcome = machine_record(machine(), true, meter.meter());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->measured_now);
  EXPECT_EQ(outcome->record.cpu_gb_per_s, 30.0);
  ASSERT_NE(outcome->record.calibration(RuntimeKind::LlamaCpp), nullptr);
  EXPECT_EQ(outcome->record.calibration(RuntimeKind::LlamaCpp)->efficiency, 0.6);
  EXPECT_EQ(machine_record(machine(), false, meter.meter())->record.cpu_gb_per_s, 30.0);
}

TEST_F(MachineRecordTest, ACalibrationReplacesItsRuntimesOnly) {
  ASSERT_TRUE(record_calibration(machine(), calibration(RuntimeKind::LlamaCpp, 0.6), meter.meter()).has_value());
  ASSERT_TRUE(record_calibration(machine(), calibration(RuntimeKind::OnnxRuntime, 0.3), meter.meter()).has_value());
  ASSERT_TRUE(record_calibration(machine(), calibration(RuntimeKind::LlamaCpp, 0.7), meter.meter()).has_value());
  EXPECT_EQ(meter.calls, 1);
  const auto record = load_machine_record(*machine_record_file(machine()), machine());
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->calibrations.size(), 2u);
  EXPECT_EQ(record->calibration(RuntimeKind::LlamaCpp)->efficiency, 0.7);
  EXPECT_EQ(record->calibration(RuntimeKind::OnnxRuntime)->efficiency, 0.3);
  EXPECT_EQ(record->calibration(RuntimeKind::TensorRT), nullptr);
}

TEST_F(MachineRecordTest, AMeasurementFailureIsTheError) {
  const BandwidthMeter failing = []() -> core::Result<hardware::BandwidthMeasurement> {
    return core::fail("cannot map");
  };
  const auto outcome = machine_record(machine(), false, failing);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().chain_text(), "cannot map");
}

}  // namespace
}  // namespace quenrith::optimizer
