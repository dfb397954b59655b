// Figures of the calling process from /proc/self/status, for the tests that set a limit a
// little above what the process already uses.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

// The bytes of a "kB" field such as "VmSize" or "VmData"; 0 when the field is not there.
inline size_t process_status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}
