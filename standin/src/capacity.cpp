// The memory the machine can back, from /proc and the cgroup file system (standin/memory.h).
#include <standin/memory.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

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

// The smallest limit in `file` of the cgroup at `path` (below `mount`) and its ancestors.
size_t cgroup_limit(const std::string& mount, std::string path, const std::string& file) {
  size_t limit = SIZE_MAX;
  for (;;) {
    limit = std::min(limit, limit_in(mount + path + "/" + file));
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path.empty()) return limit;
    path.erase(slash);
  }
}

bool names_memory(const std::string& controllers) {
  std::istringstream list(controllers);
  std::string c;
  while (std::getline(list, c, ','))
    if (c == "memory") return true;
  return false;
}

}  // namespace

size_t backed_capacity(size_t device_bytes, const std::string& root) {
  const std::string meminfo = read_all(root + "/proc/meminfo");
  size_t available = meminfo_bytes(meminfo, "MemAvailable:");
  if (available == 0) available = meminfo_bytes(meminfo, "MemTotal:");
  size_t capacity = available > 0 ? std::min(device_bytes, available) : device_bytes;
  // Lines "hierarchy:controllers:path": v2 has hierarchy 0 and no controllers.
  std::istringstream lines(read_all(root + "/proc/self/cgroup"));
  std::string line;
  const std::string fs = root + "/sys/fs/cgroup";
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      capacity = std::min(capacity, cgroup_limit(fs, path, "memory.max"));
      capacity = std::min(capacity, cgroup_limit(fs + "/unified", path, "memory.max"));
    } else if (names_memory(controllers)) {
      capacity = std::min(capacity, cgroup_limit(fs + "/memory", path, "memory.limit_in_bytes"));
    }
  }
  return capacity;
}

}  // namespace standin
