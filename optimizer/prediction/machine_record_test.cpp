/*
 * Checks how the machine record is measured, kept, read back, refused and measured again, without
 * timing the memory. Each fixture test points HOME at a fresh temporary directory, so the record's
 * file starts out missing, and passes in a meter with set figures whose call count shows whether
 * the file or a measurement answered. Bad files are made by changing one thing in a good record,
 * so a refusal can be laid to that change. Two tests need no home and check when a probe is
 * current and how its figures merge with the table's.
 */
#include "optimizer/prediction/machine_record.hpp"

#include <gtest/gtest.h>

#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;
using core::RuntimeKind;

// The defaults are the machine that the stored records below name, so those files are accepted as
// its own. Available memory is filled in only to show that it plays no part in the key.
core::HardwareProfile machine(std::string brand = "Test CPU", std::uint32_t cores = 8, std::uint64_t total_mb = 32768) {
  core::HardwareProfile hw;
  hw.cpu.brand = std::move(brand);
  hw.cpu.core_count = cores;
  hw.ram.total_mb = total_mb;
  hw.ram.available_mb = total_mb / 2;
  return hw;
}

// A meter that reports a given figure and counts its calls; `busy` gives the other work beside
// each call in turn (none once it runs out).
struct CountingMeter {
  // Counts the calls and also picks the entry of `busy` and the multiple of `step`, so setting it
  // back to 0 starts the whole sequence again.
  int calls = 0;
  double gb_per_s = 20.0;
  double step = 0.0;  // added to the figure at each later call, to tell the calls apart
  std::vector<double> busy;
  // The returned function points back at this object, which must outlive it. The fields are read
  // at each call, so a test can change `gb_per_s` between calls, and functions from separate
  // meter() calls share one count.
  BandwidthMeter meter() {
    return [this]() -> core::Result<hardware::BandwidthMeasurement> {
      const std::optional<double> other =
          static_cast<std::size_t>(calls) < busy.size() ? std::optional(busy[static_cast<std::size_t>(calls)]) : std::nullopt;
      // Computed before the count goes up: with a step of 1 the calls give 20, 21 and 22. The
      // single-core figure does not follow the step and stays at half of `gb_per_s`.
      const double figure = gb_per_s + step * calls;
      ++calls;
      return hardware::BandwidthMeasurement{.gb_per_s = figure,
                                            .single_core_gb_per_s = gb_per_s / 2,
                                            .buffer_bytes = 1 << 20,
                                            .threads = 8,
                                            .passes = 3,
                                            .single_core_passes = 1,
                                            .seconds = 0.5,
                                            .other_busy_cores = other};
    };
  }
};

// The figures agree with one another: for an efficiency of 0.6 the ratio is 0.6 / 0.85, about
// 0.706, the predicted speed is 10 * 0.85 / 0.6, about 14.17, and 10 / 14.17 gives the ratio
// again.
Calibration calibration(RuntimeKind runtime, double efficiency) {
  return Calibration{runtime, efficiency, efficiency / 0.85, QuantizationStrategy::Q8_0, 10.0, 10.0 * 0.85 / efficiency,
                     "2025-01-01T00:00:00Z"};
}

// The order of the members matters: `home_env` reads the path of `home`, so the directory must be
// declared first. They are destroyed in reverse, so the directory outlives the variable that names
// it.
class MachineRecordTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  CountingMeter meter;
};

// The first call finds an empty home and must measure; the second must be answered by the file the
// first one wrote.
TEST_F(MachineRecordTest, MeasuredOnceThenReadFromTheMachinesFile) {
  const auto first = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->measured_now);
  EXPECT_EQ(first->store_warning, std::nullopt);
  EXPECT_EQ(first->record.cpu_gb_per_s, 20.0);
  EXPECT_EQ(first->record.single_core_gb_per_s, 10.0);
  // The clock is really timed even with a substitute meter, so the test can ask only that it is
  // there and positive.
  ASSERT_TRUE(first->record.core_ghz.has_value());
  EXPECT_GT(*first->record.core_ghz, 0.0);
  // "YYYY-MM-DDTHH:MM:SSZ" has 20 characters.
  EXPECT_EQ(first->record.measured_at.size(), 20u);
  const auto file = machine_record_file(machine());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), home.path() / ".brimlow" / "cache");
  EXPECT_TRUE(fs::is_regular_file(*file));

  // A figure the first call did not give: had the second call measured, 99 would show up in place
  // of 20.
  meter.gb_per_s = 99.0;
  const auto second = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->measured_now);
  EXPECT_EQ(second->record.cpu_gb_per_s, 20.0);
  EXPECT_EQ(second->record.single_core_gb_per_s, 10.0);
  // Compares a clock read from the file with the one still in memory, so this also shows that the
  // number comes back exactly.
  EXPECT_EQ(second->record.core_ghz, first->record.core_ghz);
  EXPECT_EQ(meter.calls, 1);
}

// Each of the three other machines differs from the default in one part of the key: the brand, the
// core count or the total memory.
TEST_F(MachineRecordTest, EachMachineHasItsOwnRecord) {
  ASSERT_TRUE(machine_record(machine(), false, meter.meter()).has_value());
  for (const core::HardwareProfile& other :
       {machine("Other CPU"), machine("Test CPU", 16), machine("Test CPU", 8, 65536)}) {
    EXPECT_NE(machine_record_file(other), machine_record_file(machine()));
    const auto outcome = machine_record(other, false, meter.meter());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->measured_now);
  }
  // One measurement for the default machine and one for each of the three others.
  EXPECT_EQ(meter.calls, 4);
  // Free memory is not part of the machine.
  core::HardwareProfile busier = machine();
  busier.ram.available_mb = 10;
  EXPECT_EQ(machine_record_file(busier), machine_record_file(machine()));
}

// Each content is written under the right file name, so the name alone does not get a record
// accepted.
TEST_F(MachineRecordTest, AForeignOrDamagedFileIsMeasuredAgain) {
  const fs::path file = *machine_record_file(machine());
  // Builds a record that would be accepted for "Test CPU" with plausible bandwidths, so each case
  // can spoil just the argument it is about.
  const auto stored = [](std::string brand, double gb_per_s, double single_core_gb_per_s) {
    return core::write_json(to_json_value(MachineRecord{.cpu_brand = std::move(brand),
                                                           .core_count = 8,
                                                           .total_mb = 32768,
                                                           .cpu_gb_per_s = gb_per_s,
                                                           .single_core_gb_per_s = single_core_gb_per_s,
                                                           .core_ghz = 3.0,
                                                           .buffer_bytes = 1,
                                                           .measured_at = "x",
                                                           .calibrations = {},
                                                           .kernel_probe = std::nullopt}),
                            core::JsonLayout::Compact);
  };
  // Written before the single-core figure and the clock were kept.
  const std::string older =
      R"({"cpu_brand":"Test CPU","core_count":8,"total_mb":32768,"cpu_gb_per_s":21.5,"buffer_bytes":536870912,)"
      R"("measured_at":"2026-12-13T17:23:24Z","calibrations":[]})";
  // A fractional or negative core count is not this machine's 8 cores read loosely.
  std::string fractional_cores = stored("Test CPU", 50.0, 10.0);
  // The 14 characters are the key with its quotes, the colon and the 8. The search text has no
  // space after the colon, which is why the records are written in the compact layout.
  fractional_cores.replace(fractional_cores.find("\"core_count\":8"), 14, "\"core_count\":8.5");
  // In turn: text that is not JSON, an object without fields, another brand, a negative bandwidth,
  // a single-core bandwidth of zero, the older format and the fractional core count.
  for (const std::string& content : {std::string("{not json"), std::string("{}"), stored("Other CPU", 50.0, 10.0),
                                     stored("Test CPU", -1.0, 10.0), stored("Test CPU", 50.0, 0.0), older,
                                     fractional_cores}) {
    SCOPED_TRACE(content);
    // Needed in each round, because the call below replaces the bad file with a good record that
    // the next round would otherwise read.
    home.write(fs::relative(file, home.path()), content);
    const int before = meter.calls;
    const auto outcome = machine_record(machine(), false, meter.meter());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->measured_now);
    // One more call and not two: the meter reports no other work, so the measurement is not
    // repeated.
    EXPECT_EQ(meter.calls, before + 1);
    EXPECT_EQ(outcome->record.cpu_brand, "Test CPU");
  }
}

// Goes through values that parse as numbers but lie outside the bounds, beside two unusual records
// that must still be accepted.
TEST_F(MachineRecordTest, AFigureNoMachineGivesIsMeasuredAgainAndItsCalibrationsUnused) {
  const fs::path file = *machine_record_file(machine());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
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
    // Valid as it stands, so a case's own change decides the result. It needs one calibration
    // because several cases write to calibrations[0].
    MachineRecord stored{.cpu_brand = "Test CPU",
                         .core_count = 8,
                         .total_mb = 32768,
                         .cpu_gb_per_s = 50.0,
                         .single_core_gb_per_s = 10.0,
                         .core_ghz = 3.0,
                         .buffer_bytes = 1,
                         .measured_at = "2025-01-01T00:00:00Z",
                         .calibrations = {calibration(RuntimeKind::LlamaCpp, 0.6)},
                         .kernel_probe = std::nullopt};
    c.change(stored);
    home.write(fs::relative(file, home.path()), core::write_json(to_json_value(stored), core::JsonLayout::Compact));
    // Asks the parser directly, while the rest of the round goes through the file, so a failure
    // shows which of the two is at fault.
    EXPECT_EQ(machine_record_from_json(to_json_value(stored)).has_value(), c.kept);
    const int before = meter.calls;
    const auto outcome = machine_record(machine(), false, meter.meter());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->measured_now, !c.kept);
    // An accepted record leaves the meter alone; a refused one costs one measurement.
    EXPECT_EQ(meter.calls, before + (c.kept ? 0 : 1));
    // The stored 50 GB/s differs from the meter's 20, so the figure itself tells where the record
    // came from.
    EXPECT_EQ(outcome->record.cpu_gb_per_s, c.kept ? stored.cpu_gb_per_s : meter.gb_per_s);
    // A refused record takes its calibrations with it: load_machine_record returns nothing, so
    // machine_record has nothing to carry over.
    EXPECT_EQ(outcome->record.calibration(RuntimeKind::LlamaCpp) != nullptr, c.kept);
  }
}

// Unlike a refused file, a good record that is measured again on request hands its calibrations
// on.
TEST_F(MachineRecordTest, RemeasuringReplacesTheFigureAndKeepsTheCalibrations) {
  // The home is empty, so this call measures 20 GB/s, stores the record and then writes it again
  // with the calibration.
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

// Two runtimes are recorded and the first is then recorded again, which must change its entry and
// leave the other alone.
TEST_F(MachineRecordTest, ACalibrationReplacesItsRuntimesOnly) {
  ASSERT_TRUE(record_calibration(machine(), calibration(RuntimeKind::LlamaCpp, 0.6), meter.meter()).has_value());
  ASSERT_TRUE(record_calibration(machine(), calibration(RuntimeKind::OnnxRuntime, 0.3), meter.meter()).has_value());
  ASSERT_TRUE(record_calibration(machine(), calibration(RuntimeKind::LlamaCpp, 0.7), meter.meter()).has_value());
  // Only the first call had to measure; the other two found its record in the file.
  EXPECT_EQ(meter.calls, 1);
  const auto record = load_machine_record(*machine_record_file(machine()), machine());
  ASSERT_TRUE(record.has_value());
  // Three calls but two entries: 0.7 took the place of 0.6 instead of being added beside it.
  ASSERT_EQ(record->calibrations.size(), 2u);
  EXPECT_EQ(record->calibration(RuntimeKind::LlamaCpp)->efficiency, 0.7);
  EXPECT_EQ(record->calibration(RuntimeKind::OnnxRuntime)->efficiency, 0.3);
  EXPECT_EQ(record->calibration(RuntimeKind::TensorRT), nullptr);
}

// machine_record passes the meter's error on without context; the "could not measure" text is
// added by report_machine_record.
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

namespace quenrith::optimizer {
namespace {

// One family with decoding cycles and one without, so both branches of kernel_figures_of and both
// forms in the file are exercised. The figures of a family follow the order of the fields in
// ProbedFamily.
KernelProbe probe() {
  return KernelProbe{.measured_at = "2026-01-02T03:04:05Z",
                     .llama_build = "version: 7000 (abc1234)",
                     .cpu_flags = "fpu avx2 avx512f avx512_vnni",
                     .threads = 8,
                     .seconds = 6.5,
                     .families = {{KernelFamily::F16, 117000000, 12.5, 90.0, 0.3, 0.05},
                                  {KernelFamily::Q4_0, 415000000, 30.0, 80.0, std::nullopt, 0.06}}};
}

// Names the same brand, cores and memory as machine(), so the file is accepted, and holds 50 GB/s
// where the meter would give 20.
MachineRecord record_with_probe() {
  return MachineRecord{.cpu_brand = "Test CPU",
                       .core_count = 8,
                       .total_mb = 32768,
                       .cpu_gb_per_s = 50.0,
                       .single_core_gb_per_s = 10.0,
                       .core_ghz = 3.0,
                       .buffer_bytes = 1,
                       .measured_at = "2025-01-01T00:00:00Z",
                       .calibrations = {},
                       .kernel_probe = probe()};
}

// Stores the record directly, without a measurement, so what is read back can be compared with
// known values.
TEST_F(MachineRecordTest, TheKernelProbeIsKeptWholeAndReadBack) {
  const auto file = machine_record_file(machine());
  ASSERT_TRUE(store_machine_record(*file, record_with_probe()).has_value());
  const auto outcome = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->measured_now);
  ASSERT_TRUE(outcome->record.kernel_probe.has_value());
  const KernelProbe& read = *outcome->record.kernel_probe;
  const KernelProbe written = probe();
  EXPECT_EQ(read.measured_at, written.measured_at);
  EXPECT_EQ(read.llama_build, written.llama_build);
  EXPECT_EQ(read.cpu_flags, written.cpu_flags);
  EXPECT_EQ(read.threads, written.threads);
  EXPECT_EQ(read.seconds, written.seconds);
  // Stops the test when the sizes differ, because the loop indexes both lists by the length of
  // one.
  ASSERT_EQ(read.families.size(), written.families.size());
  for (std::size_t i = 0; i < read.families.size(); ++i) {
    EXPECT_EQ(read.families[i].family, written.families[i].family);
    EXPECT_EQ(read.families[i].weight_count, written.families[i].weight_count);
    EXPECT_EQ(read.families[i].decode_tokens_per_sec, written.families[i].decode_tokens_per_sec);
    EXPECT_EQ(read.families[i].prompt_tokens_per_sec, written.families[i].prompt_tokens_per_sec);
    // For the second family this compares two empty optionals: absent cycles must come back
    // absent, not as 0.
    EXPECT_EQ(read.families[i].decode_cycles_per_weight, written.families[i].decode_cycles_per_weight);
    EXPECT_EQ(read.families[i].prompt_cycles_per_weight, written.families[i].prompt_cycles_per_weight);
  }
  // A record from before the probe is still this machine's, without one.
  core::JsonValue older = to_json_value(record_with_probe());
  // Removes the key altogether, which is a different case from the null that is written when there
  // is no probe.
  older.erase("kernel_probe");
  const auto without = machine_record_from_json(older);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->kernel_probe.has_value());
}

// The probe's counterpart of the test for the record's own figures.
TEST_F(MachineRecordTest, AProbeFigureNoMachineGivesMakesTheRecordMeasuredAgain) {
  struct Case {
    const char* name;
    void (*change)(KernelProbe&);
    bool kept;
  };
  // Each case changes one field, in the first family, in the second or in the probe itself. The
  // missing weights are refused by the parser's own test and the other bad values by the figure
  // bounds.
  const Case cases[] = {
      {"as measured", [](KernelProbe&) {}, true},
      {"decoding cycles of 1e300", [](KernelProbe& p) { p.families[0].decode_cycles_per_weight = 1e300; }, false},
      {"prompt cycles of 0", [](KernelProbe& p) { p.families[0].prompt_cycles_per_weight = 0.0; }, false},
      {"negative cycles", [](KernelProbe& p) { p.families[0].decode_cycles_per_weight = -0.2; }, false},
      {"a decoding speed of 1e300", [](KernelProbe& p) { p.families[1].decode_tokens_per_sec = 1e300; }, false},
      {"a prompt speed of -1", [](KernelProbe& p) { p.families[1].prompt_tokens_per_sec = -1.0; }, false},
      {"no threads", [](KernelProbe& p) { p.threads = 0; }, false},
      {"a model without weights", [](KernelProbe& p) { p.families[1].weight_count = 0; }, false},
      {"a negative time", [](KernelProbe& p) { p.seconds = -1.0; }, false},
  };
  const fs::path file = *machine_record_file(machine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineRecord stored = record_with_probe();
    c.change(*stored.kernel_probe);
    EXPECT_EQ(machine_record_from_json(to_json_value(stored)).has_value(), c.kept);
    home.write(fs::relative(file, home.path()), core::write_json(to_json_value(stored), core::JsonLayout::Compact));
    const int before = meter.calls;
    const auto outcome = machine_record(machine(), false, meter.meter());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(meter.calls, before + (c.kept ? 0 : 1));
    // One bad probe figure costs the whole record, good bandwidth included, and the new record has
    // no probe.
    EXPECT_EQ(outcome->record.kernel_probe.has_value(), c.kept);
  }
  core::JsonValue unknown_family = to_json_value(record_with_probe());
  // Changed in the JSON because the text must be one that kernel_family_from_text does not know,
  // which cannot be written from a KernelFamily value.
  unknown_family["kernel_probe"]["families"][0]["family"] = "Q5_1";
  EXPECT_FALSE(machine_record_from_json(unknown_family).has_value());
}

// Follows a probe through a new measurement: dropped with the old bandwidth, then accepted beside
// the new one.
TEST_F(MachineRecordTest, RemeasuringDropsTheProbeWhoseCyclesRestOnTheOldFigures) {
  ASSERT_TRUE(store_machine_record(*machine_record_file(machine()), record_with_probe()).has_value());
  // Measures although the file holds a good record, so the stored 50 GB/s gives way to the meter's
  // 20.
  const auto again = machine_record(machine(), true, meter.meter());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->record.kernel_probe.has_value());
  // A new probe is stored beside the new figures.
  ASSERT_TRUE(record_kernel_probe(machine(), again->record, probe()).has_value());
  // Read through the file to show that the probe was added to the new record and did not disturb
  // its bandwidth.
  const auto read = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->record.kernel_probe.has_value());
  EXPECT_EQ(read->record.cpu_gb_per_s, again->record.cpu_gb_per_s);
  EXPECT_EQ(read->record.kernel_probe->llama_build, probe().llama_build);
}

// The build and the flags are varied one at a time, since either one alone must be enough to make
// the probe stale.
TEST(KernelProbeRecord, CurrentOnlyWithTheSameBuildAndFlags) {
  const KernelProbe p = probe();
  struct Case {
    std::string build;
    std::string flags;
    bool current;
  };
  // The table takes in an empty build text and flags that are fewer or more than the probe's: a
  // subset is no more a match than a superset.
  const Case cases[] = {
      {p.llama_build, p.cpu_flags, true},
      {"version: 7001 (def5678)", p.cpu_flags, false},
      {"", p.cpu_flags, false},
      {p.llama_build, "fpu avx2", false},
      {p.llama_build, p.cpu_flags + " amx_tile", false},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_is_current(p, c.build, c.flags), c.current) << c.build << " / " << c.flags;
}

TEST(KernelProbeRecord, TheProbedFamiliesReplaceTheTablesOthersKeepIt) {
  // Any complete table would do as the fallback; the checks below compare with `table` itself and
  // not with fixed numbers.
  const KernelFigures table = instruction_set_figures(InstructionSet::Avx2);
  const KernelFigures figures = kernel_figures_of(probe(), table);
  // F16 was probed whole.
  EXPECT_EQ(figures.of(KernelFamily::F16).decode_cycles_per_weight, 0.3);
  EXPECT_EQ(figures.of(KernelFamily::F16).prompt_cycles_per_weight, 0.05);
  EXPECT_NE(figures.of(KernelFamily::F16).source.find("kernel probe 2026-01-02T03:04:05Z, version: 7000"),
            std::string::npos);
  // Q4_0's decoding was all reading: the table's decoding, the probe's prompt.
  EXPECT_EQ(figures.of(KernelFamily::Q4_0).decode_cycles_per_weight,
            table.of(KernelFamily::Q4_0).decode_cycles_per_weight);
  EXPECT_EQ(figures.of(KernelFamily::Q4_0).prompt_cycles_per_weight, 0.06);
  EXPECT_NE(figures.of(KernelFamily::Q4_0).source.find("kernel probe"), std::string::npos);
  // The source must own up to both origins, as the two figures of this family come from different
  // places.
  EXPECT_NE(figures.of(KernelFamily::Q4_0).source.find("decoding: instruction-set table"), std::string::npos);
  // Families not probed are the table's.
  for (KernelFamily family : {KernelFamily::Q8_0, KernelFamily::KQuant}) {
    // The source is compared as well, so a family that was not probed cannot claim to have been.
    EXPECT_EQ(figures.of(family).decode_cycles_per_weight, table.of(family).decode_cycles_per_weight);
    EXPECT_EQ(figures.of(family).source, table.of(family).source);
  }
}

// Other work beside the measurement takes its share of the memory and the cores: measured
// again once, and not kept while still disturbed.
TEST_F(MachineRecordTest, AMeasurementBesideOtherWorkIsTakenAgainAndNotKeptWhileStillDisturbed) {
  meter.step = 1.0;  // 20 GB/s, then 21, 22, ...
  // The first call's load must count as disturbing and the second's not, which ends the repetition
  // after two calls.
  meter.busy = {1.5, 0.1};
  const auto settled = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(meter.calls, 2);
  EXPECT_EQ(settled->record.cpu_gb_per_s, 21.0);  // the quiet second
  EXPECT_EQ(settled->disturbed_by, std::nullopt);
  // Reads the file itself, to show that the second figure was stored and not only returned.
  EXPECT_EQ(load_machine_record(*machine_record_file(machine()), machine())->cpu_gb_per_s, 21.0);

  // A second, empty home is needed because the first one now keeps a record, which would answer
  // the next call without measuring.
  testing::TempDir other_home;
  testing::ScopedEnv other_env{"HOME", other_home.path().string()};
  // Starts the sequence again: the figures go back to 20 and 21, and `busy` is read from its first
  // entry.
  meter.calls = 0;
  meter.busy = {1.5, 0.9, 1.2, 2.0};  // this call's two measurements, then the calibration's
  const auto disturbed = machine_record(machine(), false, meter.meter());
  ASSERT_TRUE(disturbed.has_value());
  EXPECT_EQ(meter.calls, 2);
  ASSERT_TRUE(disturbed->disturbed_by.has_value());
  // The load reported is the second measurement's, 0.9, not the 1.5 of the first, just as the
  // bandwidth is the second's.
  EXPECT_EQ(*disturbed->disturbed_by, 0.9);
  EXPECT_EQ(disturbed->record.cpu_gb_per_s, 21.0);  // serves the call that measured it
  EXPECT_FALSE(fs::exists(*machine_record_file(machine())));
  // Nothing built on a disturbed measurement is kept either, and the next call measures again.
  EXPECT_FALSE(record_calibration(machine(), calibration(RuntimeKind::LlamaCpp, 0.9), meter.meter()).has_value());
  EXPECT_FALSE(fs::exists(*machine_record_file(machine())));
  // An empty probe is enough here: with no record in the file the call is refused before the probe
  // is looked at.
  const auto probe_kept = record_kernel_probe(machine(), disturbed->record, KernelProbe{});
  ASSERT_FALSE(probe_kept.has_value());
  EXPECT_NE(probe_kept.error().chain_text().find("not kept (measured beside other work)"), std::string::npos);
  EXPECT_FALSE(fs::exists(*machine_record_file(machine())));
  // With no entries left the meter reports no load at all, which counts as undisturbed.
  meter.busy.clear();
  const int before = meter.calls;
  ASSERT_TRUE(machine_record(machine(), false, meter.meter()).has_value());
  // One call, not two, because a load that is unknown does not lead to a second measurement.
  EXPECT_EQ(meter.calls, before + 1);
  // The quiet measurement is stored, so the earlier refusals left nothing behind that prevents it.
  EXPECT_TRUE(fs::exists(*machine_record_file(machine())));
}

}  // namespace
}  // namespace quenrith::optimizer
