// Where the hierarchies are mounted (/proc/self/mountinfo) and which cgroup of each holds the
// process (/proc/self/cgroup).
#include "cgroups.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace standin {
namespace {

struct Mount {
  std::string root;     // the cgroup that the mount shows at its mount point
  std::string point;    // where it is mounted
  bool v2 = false;      // cgroup2; otherwise a v1 hierarchy of the controllers in `options`
  std::string options;  // the super block options, a v1 hierarchy's controllers among them
};

// A cgroup the process belongs to: a v1 hierarchy's controllers, empty for the v2 one.
struct Membership {
  std::string controllers;
  std::string path;
};

bool in_list(const std::string& list, const std::string& item) {
  std::istringstream items(list);
  for (std::string s; std::getline(items, s, ',');)
    if (s == item) return true;
  return false;
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as three octal digits.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool octal =
        s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<Mount> cgroup_mounts(const std::string& proc_self) {
  std::ifstream in(proc_self + "/mountinfo");
  std::vector<Mount> mounts;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field, type, source, super;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> field && field != "-") {
    }
    fields >> type >> source >> super;
    if (type == "cgroup" || type == "cgroup2")
      mounts.push_back(Mount{unescape(root), unescape(point), type == "cgroup2", super});
  }
  return mounts;
}

std::vector<Membership> memberships(const std::string& proc_self) {
  std::ifstream in(proc_self + "/cgroup");
  std::vector<Membership> found;
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    found.push_back(
        Membership{line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return found;
}

// The directory of cgroup `path` under mount `m`; the mount point itself when the path lies
// outside what the mount shows (a cgroup namespace's ancestors).
std::string cgroup_dir(const Mount& m, const std::string& path) {
  std::string rel = path;
  if (m.root != "/") {
    if (path.compare(0, m.root.size(), m.root) != 0 ||
        (path.size() > m.root.size() && path[m.root.size()] != '/'))
      return m.point;
    rel = path.substr(m.root.size());
  }
  if (rel.find("/..") != std::string::npos) return m.point;
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return m.point + rel;
}

}  // namespace

std::vector<CgroupDir> cgroup_dirs(const std::string& controller, const std::string& proc_self) {
  std::vector<CgroupDir> dirs;
  const std::vector<Mount> mounts = cgroup_mounts(proc_self);
  for (const Membership& member : memberships(proc_self)) {
    const bool v2 = member.controllers.empty();
    if (!v2 && !in_list(member.controllers, controller)) continue;
    for (const Mount& m : mounts) {
      if (m.v2 != v2 || (!v2 && !in_list(m.options, controller))) continue;
      for (std::string dir = cgroup_dir(m, member.path);; dir.erase(dir.rfind('/'))) {
        dirs.push_back(CgroupDir{dir, v2});
        if (dir.size() <= m.point.size()) break;
      }
    }
  }
  return dirs;
}

}  // namespace standin
