// Every block starts with its __shared__ arrays filled with a quiet NaN, so a read before the
// first write shows, as the leftovers of an earlier block would on a GPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/launch.h"
#include "tests/support/child_process.h"
#include "tests/support/device_buffer.h"

namespace {

// Reads both arrays before writing them: every block must see only the poison.
__global__ void read_before_write(uint32_t* out) {
  __shared__ float a[64];
  __shared__ int b[64];
  const unsigned t = threadIdx.x;
  const unsigned base = 2 * (blockIdx.x * blockDim.x + t);
  std::memcpy(&out[base], &a[t], sizeof(float));
  out[base + 1] = static_cast<uint32_t>(b[t]);
  __syncthreads();
  a[t] = 1.0f;
  b[t] = 2;
}
STATIC_SHARED_BYTES(sizeof(float) * 64 + sizeof(int) * 64, read_before_write);

TEST(SharedMemory, EveryBlockStartsWithTheQuietNaNPoison) {
  const unsigned blocks = 256, threads = 64;
  for (int launch = 0; launch < 2; ++launch) {  // the second after the first wrote its arrays
    const DevicePtr<uint32_t> d = to_device(std::vector<uint32_t>(2 * blocks * threads, 0));
    launch_kernel(read_before_write, dim3(blocks), dim3(threads), d.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<uint32_t> out = to_host(d, 2 * blocks * threads);
    for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], 0x7FC0DEADu) << launch << " " << k;
  }
  float f;
  const uint32_t poison = 0x7FC0DEAD;
  std::memcpy(&f, &poison, sizeof f);
  EXPECT_TRUE(std::isnan(f));
}

// States one int less than its array holds: the poison would miss the last bytes, and the
// 48 KiB limit would be applied to the wrong size.
__global__ void misstated_kernel(int* out) {
  __shared__ int s[64];
  s[threadIdx.x] = 1;
  __syncthreads();
  out[threadIdx.x] = s[63 - threadIdx.x];
}
STATIC_SHARED_BYTES(sizeof(int) * 63, misstated_kernel);

TEST(SharedMemory, AStatementThatDiffersFromTheArraysEndsTheProgram) {
  const ChildRun run = run_in_child([] {
    const DevicePtr<int> out = to_device(std::vector<int>(64, 0));
    launch_kernel(misstated_kernel, dim3(1), dim3(64), out.get());
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "corvane: (anonymous namespace)::misstated_kernel(int*) states 252 bytes of static "
            "shared memory, but its __shared__ arrays hold 256\n");
}

}  // namespace
