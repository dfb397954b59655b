// What the stand-in's device holds right now, for checks that nothing is left allocated.
#pragma once

#include <cstddef>

namespace standin {

struct DeviceUsage {
  size_t blocks;  // live cudaMalloc blocks
  size_t bytes;   // the bytes they were asked for
};

DeviceUsage device_usage();

}  // namespace standin
