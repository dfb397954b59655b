// The cores the process may run on: its CPU affinity (taskset, a cpuset), capped by a cgroup
// CPU quota where one is set. std::thread::hardware_concurrency counts the machine's cores.
#pragma once

#include <string>

namespace standin {

// The CPUs in the calling thread's affinity mask; at least 1.
unsigned affinity_cores();

// The cores that the strictest cgroup CPU quota over the process grants (cgroup v2 cpu.max,
// v1 cpu.cfs_quota_us over cpu.cfs_period_us), rounded up; 0 when none is set. `proc_self`
// is the directory holding the process's cgroup and mountinfo files.
unsigned quota_cores(const std::string& proc_self = "/proc/self");

// The smaller of the two: how many threads may run blocks at once.
unsigned usable_cores();

}  // namespace standin
