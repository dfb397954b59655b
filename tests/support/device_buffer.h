// Device buffers for the kernel tests, filled and read back with cudaMemcpy as a real caller
// does, and the guard pattern that shows a kernel wrote nothing past its output.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "standin/src/device_memory.h"
#include "standin/src/shared_memory.h"
#include "tests/support/bits.h"

// Owns one cudaMalloc block; released with cudaFree.
template <class T>
using DevicePtr = std::unique_ptr<T, cudaError_t (*)(void*)>;

// A device copy of `host` (at least one element is allocated, so that an empty array still
// has an address).
template <class T>
DevicePtr<T> to_device(const std::vector<T>& host) {
  T* p = nullptr;
  const size_t n = std::max<size_t>(host.size(), 1);
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
  if (!host.empty()) {
    EXPECT_EQ(cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  return DevicePtr<T>(p, cudaFree);
}

template <class T>
std::vector<T> to_host(const DevicePtr<T>& device, size_t n) {
  std::vector<T> host(n);
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), device.get(), n * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  return host;
}

// A quiet NaN with a payload that no arithmetic produces: fills space a kernel must not write.
// It differs from the stand-in's shared-memory poison, so a kernel that carries unwritten
// shared memory (or a NaN computed from it, which keeps its payload) past its output is seen,
// and from what fresh device memory holds, so is one that copies never-written device memory.
constexpr uint32_t guard_bits = 0x7FC0C0DEu;
static_assert(guard_bits != standin::shared_poison, "guards must not look like shared memory");
static_assert(guard_bits != standin::device_poison,
              "guards must not look like fresh device memory");

// `n` elements that a kernel may write followed by `guard` elements it must leave alone, all
// holding the guard pattern.
inline std::vector<float> guarded(size_t n, size_t guard = 64) {
  return std::vector<float>(n + guard, from_bits(guard_bits));
}

// True when every element from `first` on still holds the guard pattern.
inline bool guard_intact(const std::vector<float>& xs, size_t first) {
  return std::all_of(xs.begin() + static_cast<std::ptrdiff_t>(first), xs.end(),
                     [](float x) { return bits(x) == guard_bits; });
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> out(n);
  for (float& x : out) x = dist(gen);
  return out;
}
