// How many CPUs this process may keep busy: the one count every thread pool,
// worker set and codec of the tools is sized by.
//
// std::thread::hardware_concurrency() counts the machine's CPUs, not those
// the process may run on: under `taskset -c 6,7` it still says 8, and a
// container limited by a cgroup's CPU quota sees every CPU of its host.
// Threads beyond the usable CPUs only take turns on them, each switch
// costing cache and time. The usable count is
//   min(CPUs in the calling thread's affinity mask,
//       ceil(quota / period) of the tightest cgroup CPU bandwidth limit
//       over the process's cgroup and its ancestors),
// at least 1, where the limit is cgroup v2's cpu.max ("QUOTA PERIOD", or
// "max PERIOD" for none) or cgroup v1's cpu.cfs_quota_us (-1 for none) over
// cpu.cfs_period_us.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::runner {

// The usable CPU count above. The affinity mask is read on each call (it
// is the calling thread's, which a process may narrow at any time); the
// cgroup limit is read once per process, on the first call.
std::int32_t UsableCpuCount();

// The count of CPUs in the calling thread's affinity mask, at least 1.
std::int32_t AffinityCpuCount();

// A file's whole content, or nullopt when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs the tightest cgroup CPU bandwidth limit allows the process
// (ceil(quota / period), at least 1), or nullopt when no limit is set or
// none can be read. The process's cgroups come from /proc/self/cgroup, the
// hierarchies' mount points from /proc/self/mountinfo, both through `read`,
// as are the limit files of the process's cgroup and each ancestor up to
// the hierarchy's mount.
std::optional<std::int32_t> CgroupCpuLimit(const ReadFile& read);

// The CPUs of one cgroup v2 cpu.max ("200000 100000" -> 2, "max 100000"
// -> none) and of one cgroup v1 quota and period pair ("150000", "100000"
// -> 2; "-1" -> none); nullopt also for text that is not such a limit.
std::optional<std::int32_t> CpusOfCpuMax(std::string_view cpu_max);
std::optional<std::int32_t> CpusOfCfsQuota(std::string_view quota, std::string_view period);

} // namespace kestrune::runner
