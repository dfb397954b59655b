// What the stand-in's device holds right now, for checks that nothing is left allocated, and
// how much it can hold.
#pragma once

#include <cstddef>
#include <string>

namespace standin {

struct DeviceUsage {
  size_t blocks;  // live cudaMalloc blocks
  size_t bytes;   // the bytes they were asked for
};

DeviceUsage device_usage();

// The device's size: the smallest of 24 GiB, the memory available when the process started
// and its cgroup's memory limit, so that a block the machine cannot back, which its fill
// would hand to the out-of-memory killer, is refused as out of memory.
size_t device_capacity();

// The smallest of `device_bytes`, MemAvailable of <root>/proc/meminfo (MemTotal where the
// kernel gives no MemAvailable) and the memory limit of the process's cgroup and each of its
// ancestors, in the hierarchies that <root>/proc/self/cgroup and <root>/proc/self/mountinfo
// name: memory.max (v2) or memory.limit_in_bytes (v1). A file that is missing or holds no
// number limits nothing. `root` is "" for this machine; device_capacity() is this with 24 GiB
// at the process's start.
size_t backed_capacity(size_t device_bytes, const std::string& root);

}  // namespace standin
