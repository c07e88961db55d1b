#include "module_runner/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace kestrune::runner {

namespace {

std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A whole decimal integer, or nullopt.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  text = Trim(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// ceil(quota / period), at least 1; nullopt unless both are positive.
std::optional<std::int32_t> CpusOfQuota(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(cpus, 1, INT32_MAX));
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// mountinfo escapes a space, tab, newline and backslash in a path as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// A cgroup hierarchy holding the process: the folder of its mount point
// that is the process's cgroup, and the mount point, where the walk up to
// ancestors stops.
struct CgroupFolder {
  std::string folder;
  std::string mount;
};

// The process's folder in the hierarchy mounted as `fs_type` ("cgroup2",
// or "cgroup" with the controller `controller` among its options), from
// /proc/self/cgroup's path for that hierarchy (`cgroup_path`) and the
// mount's root within the hierarchy.
std::optional<CgroupFolder> FindFolder(std::string_view mountinfo, std::string_view fs_type,
                                       std::string_view controller, std::string_view cgroup_path) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    const std::vector<std::string_view> fields = Split(Trim(line), ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4 || dash[1] != fs_type) continue;
    if (!controller.empty()) {
      const std::vector<std::string_view> options = Split(dash[3], ',');
      if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
    }
    const std::string root = Unescape(fields[3]);
    const std::string mount = Unescape(fields[4]);
    std::string_view relative = cgroup_path;
    // The mount shows the hierarchy from `root` on: the process's path is
    // below it (or the mount is a namespace's view, whose root is the
    // process's cgroup already).
    if (root != "/" && relative.starts_with(root) && (relative.size() == root.size() || relative[root.size()] == '/')) {
      relative.remove_prefix(root.size());
    } else if (root != "/") {
      relative = "";
    }
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    return CgroupFolder{mount + std::string(relative), mount};
  }
  return std::nullopt;
}

// The tightest limit `limit_of(folder)` gives over the folder and each
// ancestor up to the mount.
template <typename LimitOf>
std::optional<std::int32_t> TightestUpTo(const CgroupFolder& at, const LimitOf& limit_of) {
  std::optional<std::int32_t> tightest;
  std::string folder = at.folder;
  for (;;) {
    if (const std::optional<std::int32_t> cpus = limit_of(folder)) tightest = std::min(tightest.value_or(*cpus), *cpus);
    if (folder.size() <= at.mount.size()) return tightest;
    folder.erase(folder.rfind('/'));
    if (folder.size() < at.mount.size()) return tightest;
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

} // namespace

std::optional<std::int32_t> CpusOfCpuMax(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = Split(Trim(cpu_max), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const std::optional<std::int64_t> quota = ParseInteger(fields[0]);
  const std::optional<std::int64_t> period = ParseInteger(fields[1]);
  if (!quota || !period) return std::nullopt;
  return CpusOfQuota(*quota, *period);
}

std::optional<std::int32_t> CpusOfCfsQuota(std::string_view quota, std::string_view period) {
  const std::optional<std::int64_t> q = ParseInteger(quota);
  const std::optional<std::int64_t> p = ParseInteger(period);
  if (!q || !p) return std::nullopt;
  return CpusOfQuota(*q, *p);
}

std::optional<std::int32_t> CgroupCpuLimit(const ReadFile& read) {
  const std::optional<std::string> cgroups = read("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<std::int32_t> tightest;
  const auto take = [&](std::optional<std::int32_t> cpus) {
    if (cpus) tightest = std::min(tightest.value_or(*cpus), *cpus);
  };
  // Lines "ID:CONTROLLERS:PATH": cgroup v2's is "0::PATH"; v1's CPU
  // controller is on the line whose controllers include "cpu".
  for (std::string_view line : Split(*cgroups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = Trim(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      if (const auto at = FindFolder(*mountinfo, "cgroup2", "", path)) {
        take(TightestUpTo(*at, [&](const std::string& folder) -> std::optional<std::int32_t> {
          const std::optional<std::string> cpu_max = read(folder + "/cpu.max");
          return cpu_max ? CpusOfCpuMax(*cpu_max) : std::nullopt;
        }));
      }
      continue;
    }
    const std::vector<std::string_view> names = Split(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    if (const auto at = FindFolder(*mountinfo, "cgroup", "cpu", path)) {
      take(TightestUpTo(*at, [&](const std::string& folder) -> std::optional<std::int32_t> {
        const std::optional<std::string> quota = read(folder + "/cpu.cfs_quota_us");
        const std::optional<std::string> period = read(folder + "/cpu.cfs_period_us");
        return quota && period ? CpusOfCfsQuota(*quota, *period) : std::nullopt;
      }));
    }
  }
  return tightest;
}

std::int32_t AffinityCpuCount() {
  // Masks grow until the kernel's fits (machines of more than 1024 CPUs).
  for (int cpus = CPU_SETSIZE;; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return std::max(count, 1);
    }
    CPU_FREE(set);
    if (errno != EINVAL || cpus >= (1 << 20)) return 1;
  }
}

std::int32_t UsableCpuCount() {
  static const std::optional<std::int32_t> cgroup_limit = CgroupCpuLimit(&ReadWholeFile);
  const std::int32_t affinity = AffinityCpuCount();
  return std::max(1, cgroup_limit ? std::min(affinity, *cgroup_limit) : affinity);
}

} // namespace kestrune::runner
