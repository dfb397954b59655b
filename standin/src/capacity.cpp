// The memory the machine can back, from /proc and the cgroup file system (standin/memory.h).
#include <standin/memory.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cgroups.h"

namespace standin {
namespace {

// The value in kB of the /proc/meminfo line `key` ("MemAvailable:"), in bytes; 0 when absent.
size_t meminfo_bytes(const std::string& meminfo, const std::string& key) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line))
    if (line.compare(0, key.size(), key) == 0)
      return static_cast<size_t>(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
  return 0;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The limit in a memory.max or memory.limit_in_bytes file: "max", an absent file or anything
// but a number limits nothing.
size_t limit_in(const std::string& path) {
  const std::string text = read_all(path);
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  return end == text.c_str() ? SIZE_MAX : static_cast<size_t>(value);
}

}  // namespace

size_t backed_capacity(size_t device_bytes, const std::string& root) {
  const std::string meminfo = read_all(root + "/proc/meminfo");
  size_t available = meminfo_bytes(meminfo, "MemAvailable:");
  if (available == 0) available = meminfo_bytes(meminfo, "MemTotal:");
  size_t capacity = available > 0 ? std::min(device_bytes, available) : device_bytes;
  for (const CgroupDir& d : cgroup_dirs("memory", root + "/proc/self"))
    capacity =
        std::min(capacity, limit_in(d.path + (d.v2 ? "/memory.max" : "/memory.limit_in_bytes")));
  return capacity;
}

}  // namespace standin
