// The usable CPU count: the cgroup limit files' parsing, the search through
// /proc/self/cgroup and /proc/self/mountinfo to the limits of the process's
// cgroup and its ancestors, and the affinity mask of the calling thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "module_runner/standin_host.h"
#include "module_runner/usable_cpus.h"

namespace kestrune::runner {
namespace {

// The text of a cgroup v2 cpu.max file and the CPU count it allows; nullopt stands for no limit or
// an unreadable file.
struct CpuMaxCase {
  const char* text;
  std::optional<std::int32_t> cpus;
};

TEST(UsableCpus, CpusOfCpuMaxRoundsUpAndReadsNoLimit) {
  // Quota over period, rounded up: 150000/100000 is 1.5, giving 2, and 1/100000 gives 1. A quota
  // of "max", a missing field, a third field, a zero or negative number, or non-digits all give
  // nullopt.
  const CpuMaxCase cases[] = {
      {"200000 100000\n", 2}, {"150000 100000\n", 2},  {"50000 100000", 1}, {"1 100000", 1},
      {"800000 100000", 8},   {"max 100000\n", {}},    {"max", {}},         {"", {}},
      {"100000", {}},         {"x 100000", {}},        {"0 100000", {}},    {"100000 0", {}},
      {"-1 100000", {}},      {"100000 100000 1", {}},
  };
  for (const CpuMaxCase& c : cases) EXPECT_EQ(CpusOfCpuMax(c.text), c.cpus) << '"' << c.text << '"';
}

// The cgroup v1 pair: quota and period from two separate files, where a quota of -1 means
// unlimited.
struct CfsCase {
  const char* quota;
  const char* period;
  std::optional<std::int32_t> cpus;
};

TEST(UsableCpus, CpusOfCfsQuotaRoundsUpAndReadsNoLimit) {
  // 250000/100000 is 2.5, rounded up to 3; 30000/100000 rounds up to 1; an empty or unparsable
  // file on either side gives nullopt.
  const CfsCase cases[] = {
      {"200000\n", "100000\n", 2}, {"250000", "100000", 3}, {"30000", "100000", 1}, {"-1\n", "100000\n", {}},
      {"", "100000", {}},          {"200000", "", {}},      {"abc", "100000", {}},  {"0", "100000", {}},
  };
  for (const CfsCase& c : cases) {
    EXPECT_EQ(CpusOfCfsQuota(c.quota, c.period), c.cpus) << '"' << c.quota << "\" / \"" << c.period << '"';
  }
}

// Mount lines of a hybrid host (v1 controllers and v2 beside them) and of a
// v2-only one.
constexpr const char* kHybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A single cgroup2 mount whose root is "/", so a process's cgroup path is appended to
// /sys/fs/cgroup as it stands.
constexpr const char* kUnifiedMounts = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

// `files` maps each path to its whole content; any path absent from the map reads as missing.
struct CgroupCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::optional<std::int32_t> cpus;
};

TEST(UsableCpus, CgroupLimitIsTheTightestOverTheProcessCgroupAndItsAncestors) {
  // For a/b, the walk reads a/b (max), a (1.5, so 2) and the root (4), and the smallest, 2, wins.
  // Under a mount rooted at /kubepods/pod1, the path /kubepods/pod1/c1 loses that root and becomes
  // /sys/fs/cgroup/c1.
  const CgroupCase cases[] = {
      {"v2 limit on the process's own cgroup",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "300000 100000\n"}},
       3},
      {"v2 parent tighter than the child",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       2},
      {"v2 without any limit",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       {}},
      {"v2 namespace root (the process's cgroup is the mount's root)",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2 mount of a subtree: the path below its root",
       {{"/proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"/proc/self/mountinfo", "29 23 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/c1/cpu.max", "250000 100000\n"}},
       3},
      {"v1 cpu controller shared with cpuacct",
       {{"/proc/self/cgroup", "4:cpuset:/\n3:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 limit on an ancestor only",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "350000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 and v2 both limited: the tighter",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/\n0::/\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "500000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/cpu.max", "200000 100000\n"}},
       2},
      {"v1 quota without a readable period",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"}},
       {}},
      {"a v1 controller named like cpu (cpuset) is not the CPU limit",
       {{"/proc/self/cgroup", "4:cpuset:/a\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/a/cpu.cfs_period_us", "100000\n"}},
       {}},
      {"a mount point with an escaped space",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", "29 23 0:26 / /mnt/c\\040g rw - cgroup2 cgroup2 rw\n"},
        {"/mnt/c g/a/cpu.max", "100000 100000\n"}},
       1},
      {"no /proc/self/cgroup", {{"/proc/self/mountinfo", kUnifiedMounts}}, {}},
      {"no cgroup mount", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", ""}}, {}},
  };
  for (const CgroupCase& c : cases) {
    // Passed in place of the file reader, so CgroupCpuLimit sees exactly the map's files and
    // nothing of the real machine.
    const auto fake = [&](const std::string& path) -> std::optional<std::string> {
      const auto found = c.files.find(path);
      return found == c.files.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(CgroupCpuLimit(fake), c.cpus) << c.name;
  }
}

// Runs `body` on a thread of its own whose affinity mask holds the first
// `count` CPUs of this thread's; false when this thread has fewer.
template <typename Body>
bool OnPinnedThread(int count, Body body) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // Fails when the mask cannot be read, or when this thread may run on fewer than `count` CPUs.
  if (sched_getaffinity(0, sizeof(mine), &mine) != 0 || CPU_COUNT(&mine) < count) return false;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  // Takes the lowest-numbered CPUs that this thread's mask allows.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  // A separate thread changes only its own mask, leaving the test thread's affinity as it was for
  // later tests. A failed ASSERT returns from the lambda, so `body` does not run.
  std::thread thread([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof(pinned), &pinned), 0);
    body();
  });
  // Joining before returning keeps `pinned` and `body`, which the thread holds by reference, alive
  // while it runs.
  thread.join();
  return true;
}

TEST(UsableCpus, FollowTheAffinityMaskOfTheCallingThread) {
  for (const int count : {1, 2}) {
    // AffinityCpuCount must equal the mask exactly; UsableCpuCount may be lower, but stays at
    // least 1 and never above the mask.
    const bool ran = OnPinnedThread(count, [count] {
      EXPECT_EQ(AffinityCpuCount(), count);
      EXPECT_GE(UsableCpuCount(), 1);
      EXPECT_LE(UsableCpuCount(), count);
    });
    // Skipping at count 2 keeps the checks already made for count 1.
    if (!ran) GTEST_SKIP() << "fewer than " << count << " CPUs to pin to";
  }
}

// The stand-in host's pool, asked for its default thread count (0) on one
// usable CPU, runs every band on the calling thread.
TEST(UsableCpus, DefaultThreadPoolRunsOnTheUsableCpusOnly) {
  // Pinned to a single CPU, a pool of default size should start no thread beyond the caller.
  const bool ran = OnPinnedThread(1, [] {
    struct Seen {
      std::mutex mutex;
      std::set<std::thread::id> threads;
    } seen;
    standin::RunBandsOnThreads(
        [](std::int32_t, std::int32_t, void* p1, void*) {
          Seen& s = *static_cast<Seen*>(p1);
          // Gives each band some work, so that any extra worker thread would have time to take
          // bands; volatile keeps the loop from being removed.
          volatile std::uint64_t spin = 0;
          for (int i = 0; i < 20000; ++i) spin = spin + static_cast<std::uint64_t>(i);
          const std::lock_guard lock(s.mutex);
          // Records the thread id under the mutex, since bands may run concurrently.
          s.threads.insert(std::this_thread::get_id());
        },
        &seen, nullptr, 64, 0);
    // Exactly one id, the caller's: all 64 bands ran on the calling thread.
    EXPECT_EQ(seen.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  });
  if (!ran) GTEST_SKIP() << "no CPU to pin to";
}

} // namespace
} // namespace kestrune::runner
