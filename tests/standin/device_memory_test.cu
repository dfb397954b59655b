// Device memory is not host memory: host code that dereferences a device pointer, or reaches
// past the end of a device block, ends the process with SIGSEGV and a message naming the block,
// as a GPU's host would fault; the stand-in's own copies, fills and launches still reach every
// block. (Faults in kernels: fault_test.cu.)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/launch.h"
#include "tests/support/child_process.h"

namespace {

constexpr size_t block_floats = 64;  // 256 bytes: the block ends where its guard page starts
constexpr size_t large_bytes = size_t{5} << 20;  // copies and fills of this size are split

std::string touched(const void* at, const void* block, size_t size) {
  char text[400];
  std::snprintf(text, sizeof text,
                "corvane stand-in: host code touched device memory at %p, byte %zu of the "
                "device block at %p (%zu bytes); the host reaches device memory only through "
                "cudaMemcpy, cudaMemset and symbol copies\n",
                at,
                static_cast<size_t>(static_cast<const char*>(at) - static_cast<const char*>(block)),
                block, size);
  return text;
}

std::string outside(const void* at, const char* where, size_t distance, const void* block,
                    size_t size) {
  char text[400];
  std::snprintf(text, sizeof text,
                "corvane stand-in: access to %p, %zu bytes %s the device block at %p "
                "(%zu bytes)\n",
                at, distance, where, block, size);
  return text;
}

__global__ void scale_kernel(float* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] *= 2.0f;
}

float host_read(const float* p) { return *static_cast<const volatile float*>(p); }

// What the stand-in did with the block just before the host touches it: whatever it was, the
// block is closed to the host again afterwards.
struct Before {
  const char* name;
  void (*run)(float* block, size_t bytes);
};

const Before befores[] = {
    {"nothing", [](float*, size_t) {}},
    {"a_launch",
     [](float* d, size_t) { launch_kernel(scale_kernel, dim3(1), dim3(1), d, block_floats); }},
    {"a_copy_in",
     [](float* d, size_t bytes) {
       std::vector<char> host(bytes, 1);
       ASSERT_EQ(cudaMemcpy(d, host.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
     }},
    {"a_copy_out",
     [](float* d, size_t bytes) {
       std::vector<char> host(bytes);
       ASSERT_EQ(cudaMemcpy(host.data(), d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
     }},
    {"a_memset", [](float* d, size_t bytes) { ASSERT_EQ(cudaMemset(d, 0, bytes), cudaSuccess); }},
    {"a_copy_to_a_symbol",
     [](float* d, size_t) {
       static float table[4];
       ASSERT_EQ(cudaMemcpyToSymbolAsync(table, d, sizeof table, 0, cudaMemcpyDeviceToDevice, 0),
                 cudaSuccess);
     }},
};

struct HostTouch {
  const char* name;
  size_t bytes;  // of the block
  size_t at;     // float index touched
  bool write;
};

void PrintTo(const Before& b, std::ostream* os) { *os << b.name; }
void PrintTo(const HostTouch& t, std::ostream* os) { *os << t.name; }

class HostTouchesDeviceMemory : public testing::TestWithParam<std::tuple<HostTouch, Before>> {};

TEST_P(HostTouchesDeviceMemory, FaultsWithTheBlockNamed) {
  const HostTouch& t = std::get<0>(GetParam());
  const Before& before = std::get<1>(GetParam());
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, t.bytes), cudaSuccess);
  const ChildRun run = run_in_child([&] {
    before.run(d, t.bytes);
    if (t.write)
      *static_cast<volatile float*>(d + t.at) = 1.0f;
    else
      std::printf("%g\n", host_read(d + t.at));
  });
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, touched(d + t.at, d, t.bytes));
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Touches, HostTouchesDeviceMemory,
    testing::Combine(testing::Values(HostTouch{"read_first", 4 * block_floats, 0, false},
                                     HostTouch{"write_last", 4 * block_floats, block_floats - 1,
                                               true},
                                     HostTouch{"read_large", large_bytes, 300000, false},
                                     HostTouch{"write_large", large_bytes, 1, true}),
                     testing::ValuesIn(befores)),
    [](const testing::TestParamInfo<std::tuple<HostTouch, Before>>& info) {
      return std::string(std::get<0>(info.param).name) + "_after_" + std::get<1>(info.param).name;
    });

TEST(DeviceBlockFence, CopyPastTheEndAndHostReadBeforeTheStartFault) {
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, block_floats * sizeof(float)), cudaSuccess);
  std::vector<float> host(2 * block_floats);
  const ChildRun copy = run_in_child([&] {
    (void)cudaMemcpy(host.data(), d, host.size() * sizeof(float), cudaMemcpyDeviceToHost);
  });
  EXPECT_EQ(copy.signal, SIGSEGV);
  // Where in the guard page the copy first faults is the C library's choice.
  const std::string prefix = "corvane stand-in: access to ";
  char suffix[200];
  std::snprintf(suffix, sizeof suffix,
                " bytes past the end of the device block at %p (256 bytes)\n",
                static_cast<void*>(d));
  EXPECT_EQ(copy.err.compare(0, prefix.size(), prefix), 0) << copy.err;
  ASSERT_GT(copy.err.size(), std::strlen(suffix));
  EXPECT_EQ(copy.err.substr(copy.err.size() - std::strlen(suffix)), suffix) << copy.err;
  const ChildRun before = run_in_child([&] { std::printf("%g\n", host_read(d - 1)); });
  EXPECT_EQ(before.signal, SIGSEGV);
  EXPECT_EQ(before.err, outside(d - 1, "before", sizeof(float), d, 256));
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// Other faults are none of the stand-in's business: they reach the handler that was there
// before, here the default one, silently.
TEST(DeviceBlockFence, OtherFaultsAreLeftAlone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer the handler before is the sanitizer's, which reports";
#endif
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(float)), cudaSuccess);
  const ChildRun run = run_in_child([] {
    static float* volatile null = nullptr;
    std::printf("%g\n", host_read(null));
  });
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(DeviceMemory, CapacityIsTheSmallerOf24GiBAndThePhysicalMemory) {
  const size_t physical =
      static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
  const size_t capacity = std::min(size_t{24} << 30, physical);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, capacity + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  // Nothing of it is touched, so even the whole capacity can be had at once.
  ASSERT_EQ(cudaMalloc(&p, capacity), cudaSuccess);
  void* q = nullptr;
  EXPECT_EQ(cudaMalloc(&q, 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&q, 1), cudaSuccess);
  EXPECT_EQ(cudaFree(q), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
