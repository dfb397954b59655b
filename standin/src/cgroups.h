// The cgroups that hold the process, where the cgroup file system shows them: the cores the
// process may use and the memory the device may hold both read their limits there.
#pragma once

#include <string>
#include <vector>

namespace standin {

struct CgroupDir {
  std::string path;
  bool v2;  // the unified hierarchy; otherwise a v1 hierarchy of the controller asked for
};

// For `controller` ("cpu", "memory"): the directory of the process's cgroup in the v2
// hierarchy and in each v1 hierarchy of that controller, each followed by those of its
// ancestors up to the mount's own, as <proc_self>/cgroup names the cgroups and
// <proc_self>/mountinfo says where the hierarchies are mounted. Missing files give none.
std::vector<CgroupDir> cgroup_dirs(const std::string& controller, const std::string& proc_self);

}  // namespace standin
