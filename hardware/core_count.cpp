/*
 * Works out how many CPUs this process may really use, from its affinity mask and its cgroup CPU
 * quota. usable_core_count starts from the affinity count, or the online processors if that fails,
 * and lowers it to the cgroup limit. For that limit, the text of two /proc files is parsed into
 * memberships and mounts, these are matched to find the group's directories, and the smallest
 * quota among them wins. A missing or malformed figure counts as no limit rather than as an error.
 */
#include "hardware/core_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>

#include "core/text.hpp"
#include "hardware/text_file.hpp"
#include "hardware/unsigned_decimal.hpp"

namespace quenrith::hardware::cpu {
namespace {

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// callers that want none must check first.
std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Compares whole items, so "cpu" is not found in a list holding only "cpuset" or "cpuacct".
bool contains(const std::vector<std::string>& items, std::string_view wanted) {
  return std::find(items.begin(), items.end(), wanted) != items.end();
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Mount paths escape space, tab, newline and backslash as a backslash and three octal digits.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure all three digits exist; a backslash without them is copied as it
    // stands.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal_digit(text[i + 1]) && is_octal_digit(text[i + 2]) &&
        is_octal_digit(text[i + 3])) {
      // Three bits per digit: "\040" gives 0, 4 << 3 and 0, which is 32, a space.
      out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `path` relative to a mount whose file-system root is `mount_root`: the mount only shows the
// groups below its root.
std::optional<std::string> below_mount_root(const std::string& path, const std::string& mount_root) {
  // Needs its own case: the test further down looks for a slash right after the root, and for root
  // "/" and path "/a" it would find "a" there.
  if (mount_root == "/") return path;
  if (path == mount_root) return std::string("/");
  // The slash must follow the prefix, or root "/pod/a" would claim the sibling "/pod/ab". For
  // "/pod/a/x" the result is "/x".
  if (path.starts_with(mount_root) && path.size() > mount_root.size() && path[mount_root.size()] == '/') {
    return path.substr(mount_root.size());
  }
  return std::nullopt;
}

// The group's directory and every enclosing one up to the mount point, innermost first. A path
// leading outside the mount (a group outside this process's cgroup namespace) gives none.
std::vector<std::filesystem::path> directories_up_to_mount(const std::string& mount_point,
                                                           const std::string& relative) {
  std::vector<std::string> components;
  for (std::string& component : split_at(relative, '/')) {
    if (component == "..") return {};
    if (!component.empty() && component != ".") components.push_back(std::move(component));
  }
  std::vector<std::filesystem::path> chain;
  // Counts from all components down to none; testing before decrementing keeps the unsigned depth
  // from wrapping. "/a/b" under "/sys/fs/cgroup" gives /sys/fs/cgroup/a/b, then /sys/fs/cgroup/a,
  // then /sys/fs/cgroup.
  for (std::size_t depth = components.size() + 1; depth-- > 0;) {
    std::filesystem::path directory = mount_point;
    for (std::size_t i = 0; i < depth; ++i) directory /= components[i];
    chain.push_back(std::move(directory));
  }
  return chain;
}

// Takes the first mount of the right kind that shows the group. Version 1 has a mount for each
// hierarchy, told apart by the controllers in its super-block options; a mount whose root does not
// contain the group is passed over and the search goes on.
std::optional<CpuCgroupDirectories> locate_in(const CgroupMembership& membership, const std::vector<MountInfo>& mounts,
                                             int version) {
  for (const MountInfo& mount : mounts) {
    const bool matches = version == 2 ? mount.fs_type == "cgroup2"
                                      : mount.fs_type == "cgroup" && contains(mount.super_options, "cpu");
    if (!matches) continue;
    if (const auto relative = below_mount_root(membership.path, mount.root)) {
      return CpuCgroupDirectories{version, directories_up_to_mount(mount.mount_point, *relative)};
    }
  }
  return std::nullopt;
}

// The limit set by this one directory, in whole CPUs. Version 1 spreads the quota and its period
// over two files, and both must be readable.
std::optional<std::uint32_t> limit_in(const std::filesystem::path& directory, int version) {
  std::optional<CpuQuota> quota;
  if (version == 2) {
    if (const auto text = read_text_file(directory / "cpu.max")) quota = parse_cgroup_v2_cpu_max(*text);
  } else {
    const auto quota_text = read_text_file(directory / "cpu.cfs_quota_us");
    const auto period_text = read_text_file(directory / "cpu.cfs_period_us");
    if (quota_text && period_text) quota = parse_cgroup_v1_cpu_quota(*quota_text, *period_text);
  }
  if (!quota) return std::nullopt;
  return cpus_for_quota(*quota);
}

}  // namespace

// Reads lines such as "4:cpu,cpuacct:/pod/a" as ID, controllers and path. Only the first two
// colons separate, so a path may contain more; a line with fewer is skipped.
std::vector<CgroupMembership> parse_proc_self_cgroup(std::string_view text) {
  std::vector<CgroupMembership> memberships;
  for (const std::string_view line : core::split_lines(text)) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    CgroupMembership membership{.hierarchy_id = std::string(line.substr(0, first)), .controllers = {},
                                .path = std::string(line.substr(second + 1))};
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Splitting an empty list would give one empty name, and locate_cpu_cgroup recognises the
    // version 2 line "0::/pod/a" by its having no controllers.
    if (!controllers.empty()) membership.controllers = split_at(controllers, ',');
    memberships.push_back(std::move(membership));
  }
  return memberships;
}

std::vector<MountInfo> parse_mountinfo(std::string_view text) {
  // ID, parent ID, major:minor, root, mount point, options, optional fields..., "-", file-system
  // type, source, super-block options.
  std::vector<MountInfo> mounts;
  for (const std::string_view line : core::split_lines(text)) {
    const std::vector<std::string> fields = split_at(line, ' ');
    // The search for "-" starts after the six fixed fields, so a mount path cannot be taken for
    // the separator; the minimum keeps the start inside a short line.
    const auto separator = std::find(fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields)), fields.end(), "-");
    // Six fixed fields, the separator and three after it make ten. The last test guarantees that
    // the reads at separator + 1 and + 3 stay in range.
    if (fields.size() < 10 || separator == fields.end() || fields.end() - separator < 4) continue;
    // Unescaping waits until the line is split, since an unescaped space would have broken a path
    // into two fields.
    mounts.push_back(MountInfo{
        .root = unescape_octal(fields[3]),
        .mount_point = unescape_octal(fields[4]),
        .fs_type = *(separator + 1),
        .super_options = split_at(*(separator + 3), ','),
    });
  }
  return mounts;
}

// "200000 100000" gives that quota and period; "max 100000" means unlimited and gives nothing, as
// "max" is no number. A zero period is refused because cpus_for_quota divides by it.
std::optional<CpuQuota> parse_cgroup_v2_cpu_max(std::string_view text) {
  const auto fields = core::split_white_space(text);
  if (fields.size() != 2) return std::nullopt;
  const auto quota = parse_u64(fields[0]);
  const auto period = parse_u64(fields[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

std::optional<CpuQuota> parse_cgroup_v1_cpu_quota(std::string_view quota_text, std::string_view period_text) {
  // A negative quota ("-1") means no limit, and fails to read as unsigned like any other
  // malformed figure.
  const auto quota = parse_u64(core::trim(quota_text));
  const auto period = parse_u64(core::trim(period_text));
  if (!quota || !period || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

// Rounds up: 150000 over 100000 is 1 with a remainder, so 2 CPUs. Adding the remainder's 1 after
// dividing avoids the overflow that quota + period - 1 could cause. The clamp turns a zero quota
// into 1 and keeps the cast from wrapping.
std::uint32_t cpus_for_quota(const CpuQuota& quota) {
  const std::uint64_t whole = quota.quota_us / quota.period_us + (quota.quota_us % quota.period_us != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(whole, 1, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<CpuCgroupDirectories> locate_cpu_cgroup(std::string_view proc_self_cgroup, std::string_view mountinfo) {
  const std::vector<CgroupMembership> memberships = parse_proc_self_cgroup(proc_self_cgroup);
  const std::vector<MountInfo> mounts = parse_mountinfo(mountinfo);
  for (const CgroupMembership& membership : memberships) {
    // Version 1 is tried first: where both versions are mounted, a cpu controller listed here
    // belongs to that hierarchy, and the version 2 line says nothing about its quota. The answer
    // is final even when no mount matches.
    if (contains(membership.controllers, "cpu")) return locate_in(membership, mounts, 1);
  }
  for (const CgroupMembership& membership : memberships) {
    if (membership.hierarchy_id == "0" && membership.controllers.empty()) return locate_in(membership, mounts, 2);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> cgroup_cpu_limit(const std::filesystem::path& root) {
  const auto cgroup_text = read_text_file(root / "proc/self/cgroup");
  const auto mountinfo_text = read_text_file(root / "proc/self/mountinfo");
  if (!cgroup_text || !mountinfo_text) return std::nullopt;
  const auto located = locate_cpu_cgroup(*cgroup_text, *mountinfo_text);
  if (!located) return std::nullopt;

  std::optional<std::uint32_t> tightest;
  // An enclosing group's quota binds its children too: with 4 CPUs here and 2 in the parent, the
  // result is 2. Directories without a limit are passed over.
  for (const std::filesystem::path& directory : located->directories) {
    // relative_path() drops the leading slash; joining an absolute path would discard `root`.
    if (const auto limit = limit_in(root / directory.relative_path(), located->version)) {
      tightest = std::min(tightest.value_or(*limit), *limit);
    }
  }
  return tightest;
}

std::optional<std::uint32_t> affinity_cpu_count() {
  // The set must cover every CPU the kernel knows; grow it until the kernel accepts the size.
  for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    // Process ID 0 means the calling thread. The kernel answers EINVAL when the set is too small
    // for its CPU mask, which is the one error a larger set can cure.
    const int status = ::sched_getaffinity(0, size, set);
    const int count = CPU_COUNT_S(size, set);
    CPU_FREE(set);
    if (status == 0) return static_cast<std::uint32_t>(count);
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// The quota can only lower the count: 8 CPUs in the mask and a quota worth 2 give 2. The result is
// at least 1, even when every source fails.
std::uint32_t usable_core_count() {
  std::optional<std::uint32_t> count = affinity_cpu_count();
  if (!count || *count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<std::uint32_t>(online) : 1u;
  }
  if (const auto limit = cgroup_cpu_limit()) count = std::min(*count, *limit);
  return std::max(*count, 1u);
}

}  // namespace quenrith::hardware::cpu
