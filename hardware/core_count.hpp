// Usable core count: how many logical CPUs this process can actually keep busy.
//
// The count is the number of CPUs in the process's scheduling-affinity set, lowered to the CPU
// quota of its control group when one is set. The quota is found by following /proc/self/cgroup
// to the group's directory in the hierarchy that /proc/self/mountinfo shows mounted: cgroup v2
// "cpu.max", or v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us" in the hierarchy carrying the
// "cpu" controller (v1 wins on hybrid systems, where v2 then has no CPU controller). A limit
// set on an enclosing group binds too, so every level up to the hierarchy's root counts and the
// smallest wins.
//
// Rounding: a fractional quota is rounded up, so 150000/100000 gives 2 and 50000/100000 gives 1.
// Rounding down would leave part of the granted time unused and turn a quota below one CPU
// into zero threads; at most one thread too many shares the remainder.
// When the affinity set cannot be read, the count of online CPUs stands in, and 1 when even
// that is unknown. Any unreadable or malformed cgroup source means "no quota".
//
// The parsing functions are pure; `cgroup_cpu_limit` takes the file-system root so tests can
// lay out a fake /proc and /sys. All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::hardware::cpu {

// A line "hierarchy-id:controller,list:/path" of /proc/self/cgroup.
struct CgroupMembership {
  std::string hierarchy_id;
  std::vector<std::string> controllers;  // empty for the v2 hierarchy
  std::string path;
};
std::vector<CgroupMembership> parse_proc_self_cgroup(std::string_view text);

// The fields of a /proc/self/mountinfo line that locate a cgroup hierarchy; octal escapes such
// as "\040" in paths are decoded.
struct MountInfo {
  std::string root;         // the directory of the mounted file system seen at mount_point
  std::string mount_point;
  std::string fs_type;
  std::vector<std::string> super_options;
};
std::vector<MountInfo> parse_mountinfo(std::string_view text);

struct CpuQuota {
  std::uint64_t quota_us = 0;
  std::uint64_t period_us = 0;
};

// "max 100000" (no limit) or "150000 100000". Absent for no limit or malformed text.
std::optional<CpuQuota> parse_cgroup_v2_cpu_max(std::string_view text);
// cpu.cfs_quota_us ("-1" means no limit) and cpu.cfs_period_us. Absent for no limit or
// malformed text.
std::optional<CpuQuota> parse_cgroup_v1_cpu_quota(std::string_view quota_text, std::string_view period_text);

// The quota as whole CPUs: rounded up, at least 1.
std::uint32_t cpus_for_quota(const CpuQuota& quota);

// The directories that hold this process's CPU limits, innermost first, with the hierarchy
// version; the paths are absolute as the mount table shows them.
struct CpuCgroupDirectories {
  int version = 2;
  std::vector<std::filesystem::path> directories;
};
std::optional<CpuCgroupDirectories> locate_cpu_cgroup(std::string_view proc_self_cgroup,
                                                     std::string_view mountinfo);

// The tightest CPU quota, in whole CPUs, over the process's cgroup and its ancestors, reading
// everything below `root`. Absent when no quota is set or nothing can be read.
std::optional<std::uint32_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// The number of CPUs in the scheduling-affinity set, absent when it cannot be read.
std::optional<std::uint32_t> affinity_cpu_count();

// The affinity count (or its stand-ins) lowered to the cgroup quota; at least 1.
std::uint32_t usable_core_count();

}  // namespace quenrith::hardware::cpu
