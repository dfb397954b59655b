// The cores the process may use: the affinity mask, and the cgroup CPU quotas over it.
#include "cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "cgroups.h"

namespace standin {
namespace {

// The cores that the quota in cgroup directory `dir` grants, rounded up; 0 for none.
unsigned cores_at(const std::string& dir, bool v2) {
  long long quota = -1, period = 0;
  if (v2) {
    std::ifstream in(dir + "/cpu.max");
    std::string max;
    if (!(in >> max >> period) || max == "max") return 0;
    std::istringstream(max) >> quota;
  } else {
    std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
    if (!(q >> quota) || !(p >> period)) return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

}  // namespace

unsigned affinity_cores() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const bool got = sched_getaffinity(0, size, set) == 0;
    const int count = got ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got) return static_cast<unsigned>(std::max(1, count));
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than `set`
  }
  return 1;
}

unsigned quota_cores(const std::string& proc_self) {
  unsigned cores = 0;
  for (const CgroupDir& d : cgroup_dirs("cpu", proc_self)) {
    const unsigned here = cores_at(d.path, d.v2);
    if (here > 0) cores = cores == 0 ? here : std::min(cores, here);
  }
  return cores;
}

unsigned usable_cores() {
  const unsigned affinity = affinity_cores();
  const unsigned quota = quota_cores();
  return quota > 0 ? std::min(affinity, quota) : affinity;
}

}  // namespace standin
