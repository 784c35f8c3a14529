/*
 * Checks how the CPU limit is worked out, from raw text to whole CPUs. The parsers get literal
 * file contents, locate_cpu_cgroup gets a membership text together with a mount table, and the
 * CgroupTree tests lay out the same kinds of text under a temporary root and run the whole chain
 * through cgroup_cpu_limit. Both mount tables serve the location test and the tree tests, so
 * changing one shifts the paths expected in both places. The last test reads the real machine and
 * so asserts bounds instead of exact counts.
 */
#include "hardware/core_count.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/kit/temp_dir.hpp"

namespace quenrith::hardware::cpu {
namespace {

using quenrith::testing::TempDir;

TEST(CgroupQuota, V2CpuMax) {
  // Each expectation covers parser and rounding together: nullopt means the parser gave no quota,
  // a number is what cpus_for_quota made of it. 100001 over 100000 is the smallest excess over one
  // CPU at this period and must already give 2. A zero period has to be turned away by the parser,
  // because no CPU count follows from it.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2u},  // 1.5 CPUs round up
      {"200000 100000\n", 2u},
      {"50000 100000\n", 1u},   // below one CPU: still one
      {"1000 100000\n", 1u},
      {"800000 100000", 8u},
      {"100001 100000\n", 2u},
      {"", std::nullopt},
      {"150000\n", std::nullopt},
      {"150000 0\n", std::nullopt},
      {"150000 100000 7\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto quota = parse_cgroup_v2_cpu_max(text);
    // The count is wrapped in an optional so that both arms of the conditional have a common type,
    // and the quota is dereferenced only when present.
    EXPECT_EQ(quota ? std::optional(cpus_for_quota(*quota)) : std::nullopt, expected) << text;
  }
}

TEST(CgroupQuota, V1QuotaOverPeriod) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<std::uint32_t> expected;
  };
  // Quota and period come from separate files here, so a good quota with an empty or zero period
  // must still give nothing. 250000 over 100000 is 2.5 CPUs and rounds up to 3.
  const Case cases[] = {
      {"-1\n", "100000\n", std::nullopt},
      {"250000\n", "100000\n", 3u},
      {"50000\n", "100000\n", 1u},
      {"400000\n", "100000\n", 4u},
      {"400000\n", "0\n", std::nullopt},
      {"many\n", "100000\n", std::nullopt},
      {"400000\n", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto quota = parse_cgroup_v1_cpu_quota(c.quota, c.period);
    EXPECT_EQ(quota ? std::optional(cpus_for_quota(*quota)) : std::nullopt, c.expected) << c.quota << "/" << c.period;
  }
  // With a period of 1 the quotient is the quota itself, 2^64 - 1, which is far beyond the 32-bit
  // result; the largest value of that type is expected.
  EXPECT_EQ(cpus_for_quota({UINT64_MAX, 1}), UINT32_MAX);
}

TEST(ProcSelfCgroup, SplitsHierarchyControllersAndPath) {
  const auto memberships = parse_proc_self_cgroup(
      "12:cpu,cpuacct:/docker/abc\n"
      "1:name=systemd:/user.slice/a:b\n"
      "0::/system.slice/app.service\n"
      "garbage\n");
  // The assertion ends the test on a wrong count, so the indexing below stays in range. The line
  // without colons is dropped and does not spoil the others.
  ASSERT_EQ(memberships.size(), 3u);
  EXPECT_EQ(memberships[0].hierarchy_id, "12");
  EXPECT_EQ(memberships[0].controllers, (std::vector<std::string>{"cpu", "cpuacct"}));
  EXPECT_EQ(memberships[0].path, "/docker/abc");
  EXPECT_EQ(memberships[1].path, "/user.slice/a:b");  // only the first two colons separate
  // Nothing stands between the two colons of "0::", which must give an empty list and not a list
  // holding one empty name.
  EXPECT_TRUE(memberships[2].controllers.empty());
  EXPECT_EQ(memberships[2].path, "/system.slice/app.service");
}

TEST(Mountinfo, ReadsRootMountPointTypeAndOptionsPastOptionalFields) {
  // The lines carry one, two and no optional fields before the lone "-", so the type and options
  // can be found only by looking for that separator, not by a fixed position. The doubled
  // backslash puts the escape itself, not a space, into the text.
  const auto mounts = parse_mountinfo(
      "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
      "40 30 0:35 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid master:3 shared:4 - cgroup cgroup rw,cpu,cpuacct\n"
      "41 30 0:36 / /mnt/with\\040space rw - ext4 /dev/sda1 rw\n"
      "too short\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].fs_type, "cgroup2");
  EXPECT_EQ(mounts[0].mount_point, "/sys/fs/cgroup");
  EXPECT_EQ(mounts[1].root, "/docker/abc");
  EXPECT_EQ(mounts[1].fs_type, "cgroup");
  // These come from behind the separator. The "ro,nosuid" earlier in the same line belongs to the
  // mount point and must not be mixed in, since the controllers are named only here.
  EXPECT_EQ(mounts[1].super_options, (std::vector<std::string>{"rw", "cpu", "cpuacct"}));
  EXPECT_EQ(mounts[2].mount_point, "/mnt/with space");
}

// The whole hierarchy is mounted (root "/"), so a group's path is appended to the mount point
// unchanged.
constexpr std::string_view kV2Mount =
    "30 1 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid system seen from a container: the cpu mount has the group's own directory as its root.
// The line order matters, because a test below cuts off the first line by searching for "26 1".
constexpr std::string_view kV1Mounts =
    "25 1 0:22 / /sys/fs/cgroup/unified rw shared:5 - cgroup2 cgroup2 rw\n"
    "26 1 0:23 / /sys/fs/cgroup/memory rw shared:6 - cgroup cgroup rw,memory\n"
    "27 1 0:24 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw shared:7 - cgroup cgroup rw,cpu,cpuacct\n";

TEST(LocateCpuCgroup, FindsTheGroupDirectoryAndItsAncestors) {
  const auto v2 = locate_cpu_cgroup("0::/app.slice/run.service\n", kV2Mount);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->version, 2);
  // Innermost first: the group, then each parent, and last the mount point itself, which can hold
  // a limit too.
  EXPECT_EQ(v2->directories, (std::vector<std::filesystem::path>{"/sys/fs/cgroup/app.slice/run.service",
                                                                 "/sys/fs/cgroup/app.slice", "/sys/fs/cgroup"}));

  // Hybrid: the v1 hierarchy with the cpu controller wins over the controller-less v2 one; the
  // mount shows the group's own directory, so the path below the mount root is "/".
  const auto v1 = locate_cpu_cgroup("5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/docker/abc\n", kV1Mounts);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->version, 1);
  // Just one directory, because the enclosing groups lie above the mount's root and cannot be
  // reached through it.
  EXPECT_EQ(v1->directories, (std::vector<std::filesystem::path>{"/sys/fs/cgroup/cpu,cpuacct"}));

  // A group outside what the mount shows, or no mount of the hierarchy, locates nothing.
  EXPECT_EQ(locate_cpu_cgroup("4:cpu,cpuacct:/other\n", kV1Mounts), std::nullopt);
  // The cut removes the cgroup2 line, which leaves a v2 membership with only v1 mounts to match.
  EXPECT_EQ(locate_cpu_cgroup("0::/app.slice\n", kV1Mounts.substr(kV1Mounts.find("26 1"))), std::nullopt);
  EXPECT_EQ(locate_cpu_cgroup("", kV2Mount), std::nullopt);
}

// A fake root with /proc/self files and cgroup directories holding the given files.
class CgroupTree : public ::testing::Test {
 protected:
  // Both files are needed to find the group's directory. The mount table names paths such as
  // /sys/fs/cgroup without the temporary root, so the limit files go to the same place below that
  // root.
  void proc(std::string_view cgroup, std::string_view mountinfo) const {
    root_.write("proc/self/cgroup", cgroup);
    root_.write("proc/self/mountinfo", mountinfo);
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // TempDir.
  TempDir root_;
};

TEST_F(CgroupTree, V2TightestLimitAlongThePathWins) {
  proc("0::/app.slice/run.service\n", kV2Mount);
  root_.write("sys/fs/cgroup/cpu.max", "max 100000\n");
  // The only real limit sits on the middle level: 1.5 CPUs become 2, and "max" above and below it
  // does not lift it.
  root_.write("sys/fs/cgroup/app.slice/cpu.max", "150000 100000\n");
  root_.write("sys/fs/cgroup/app.slice/run.service/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_.path()), 2u);

  // Now the innermost group is tighter: half a CPU rounds up to 1, which beats the parent's 2. The
  // second call must read the files again to see it.
  root_.write("sys/fs/cgroup/app.slice/run.service/cpu.max", "50000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_.path()), 1u);
}

TEST_F(CgroupTree, V2WithoutLimitGivesNone) {
  proc("0::/\n", kV2Mount);
  root_.write("sys/fs/cgroup/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_.path()), std::nullopt);
}

TEST_F(CgroupTree, V1QuotaInTheCpuHierarchy) {
  proc("4:cpu,cpuacct:/docker/abc\n0::/docker/abc\n", kV1Mounts);
  root_.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n");
  root_.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  // A v2 limit that does not govern the CPU on this system is ignored.
  root_.write("sys/fs/cgroup/unified/cpu.max", "100000 100000\n");
  // The v2 file would allow one CPU and the smallest limit wins, so a result of 3 shows that it
  // was not considered.
  EXPECT_EQ(cgroup_cpu_limit(root_.path()), 3u);

  // Even with no v1 limit left, the v2 limit still lying in the tree must not step in.
  root_.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cgroup_cpu_limit(root_.path()), std::nullopt);
}

TEST_F(CgroupTree, UnreadableSourcesMeanNoLimit) {
  EXPECT_EQ(cgroup_cpu_limit(root_.path()), std::nullopt);  // no /proc files at all
  proc("0::/app.slice\n", kV2Mount);
  EXPECT_EQ(cgroup_cpu_limit(root_.path()), std::nullopt);  // no cpu.max files
}

TEST(UsableCoreCount, NeverExceedsTheAffinitySetOrTheOnlineCpus) {
  const std::uint32_t count = usable_core_count();
  EXPECT_GE(count, 1u);
  const auto affinity = affinity_cpu_count();
  ASSERT_TRUE(affinity.has_value());
  EXPECT_LE(count, *affinity);
  // The configured CPUs include those that are offline, which makes their number an upper bound
  // for the affinity set.
  EXPECT_LE(*affinity, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_CONF)));
  // Most expectations here hold on any host, but this one applies only where a quota is set on the
  // real root.
  if (const auto limit = cgroup_cpu_limit()) {
    EXPECT_LE(count, *limit);
  }
}

}  // namespace
}  // namespace quenrith::hardware::cpu
