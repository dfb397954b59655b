// Every block starts with its __shared__ arrays filled with a quiet NaN, so a read before the
// first write shows, as the leftovers of an earlier block would on a GPU. The launch finds a
// kernel's arrays by itself; a STATIC_SHARED_BYTES statement is checked against them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kernels/launch.h"
#include "tests/support/child_process.h"
#include "tests/support/device_buffer.h"

namespace {

// Reads both arrays before writing them: every block must see only the poison, and arithmetic
// on what it read must give NaN.
__device__ void read_before_write(float* a, int* b, uint32_t* out, float* sums) {
  const unsigned t = threadIdx.x;
  const unsigned thread = blockIdx.x * blockDim.x + t;
  std::memcpy(&out[2 * thread], &a[t], sizeof(float));
  out[2 * thread + 1] = static_cast<uint32_t>(b[t]);
  sums[thread] = a[t] + 1.0f;
  __syncthreads();
  a[t] = 1.0f;
  b[t] = 2;
}

}  // namespace

// The same kernel with C linkage, whose arrays are named after its unmangled name.
extern "C" __global__ void c_linkage_poison_kernel(uint32_t* out, float* sums) {
  __shared__ float a[64];
  __shared__ int b[64];
  read_before_write(a, b, out, sums);
}

namespace {

// The second instance states nothing.
template <bool Stated>
__global__ void poison_kernel(uint32_t* out, float* sums) {
  __shared__ float a[64];
  __shared__ int b[64];
  read_before_write(a, b, out, sums);
}
STATIC_SHARED_BYTES(sizeof(float) * 64 + sizeof(int) * 64, poison_kernel<true>);

struct PoisonCase {
  const char* name;
  void (*kernel)(uint32_t*, float*);
};

class Poison : public testing::TestWithParam<PoisonCase> {};

TEST_P(Poison, EveryBlockStartsWithTheQuietNaNPoison) {
  const unsigned blocks = 256, threads = 64;
  for (int launch = 0; launch < 2; ++launch) {  // the second after the first wrote its arrays
    const DevicePtr<uint32_t> out = to_device(std::vector<uint32_t>(2 * blocks * threads, 0));
    const DevicePtr<float> sums = to_device(std::vector<float>(blocks * threads, 0.0f));
    launch_kernel(GetParam().kernel, dim3(blocks), dim3(threads), out.get(), sums.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<uint32_t> seen = to_host(out, 2 * blocks * threads);
    for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], 0x7FC0DEADu) << launch << " " << k;
    const std::vector<float> sum = to_host(sums, blocks * threads);
    for (size_t k = 0; k < sum.size(); ++k) ASSERT_TRUE(std::isnan(sum[k])) << launch << " " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Poison,
                         testing::Values(PoisonCase{"stated", poison_kernel<true>},
                                         PoisonCase{"unstated", poison_kernel<false>},
                                         PoisonCase{"c_linkage_unstated", c_linkage_poison_kernel}),
                         [](const testing::TestParamInfo<PoisonCase>& info) {
                           return std::string(info.param.name);
                         });

// States one int less than its array holds: the poison would miss the last bytes, and the
// 48 KiB limit would be applied to the wrong size.
__global__ void misstated_kernel(int* out) {
  __shared__ int s[64];
  s[threadIdx.x] = 1;
  __syncthreads();
  out[threadIdx.x] = s[63 - threadIdx.x];
}
STATIC_SHARED_BYTES(sizeof(int) * 63, misstated_kernel);

// An array of a function the kernel calls belongs to that function's symbol: the lookup does
// not see it, and the statement shows that.
__device__ int* helper_slots() {
  __shared__ int slots[64];
  return slots;
}

__global__ void helper_array_kernel(int* out) {
  int* s = helper_slots();
  s[threadIdx.x] = 1;
  __syncthreads();
  out[threadIdx.x] = s[63 - threadIdx.x];
}
STATIC_SHARED_BYTES(sizeof(int) * 64, helper_array_kernel);

struct Misstated {
  const char* name;
  void (*kernel)(int*);
  const char* message;
};

class StatementThatDiffers : public testing::TestWithParam<Misstated> {};

TEST_P(StatementThatDiffers, EndsTheProgramAtTheFirstLaunch) {
  auto kernel = GetParam().kernel;
  const ChildRun run = run_in_child([kernel] {
    const DevicePtr<int> out = to_device(std::vector<int>(64, 0));
    launch_kernel(kernel, dim3(1), dim3(64), out.get());
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatementThatDiffers,
    testing::Values(
        Misstated{"one_int_short", misstated_kernel,
                  "corvane: (anonymous namespace)::misstated_kernel(int*) states 252 bytes of "
                  "static shared memory, but its __shared__ arrays hold 256\n"},
        Misstated{"array_in_a_called_function", helper_array_kernel,
                  "corvane: (anonymous namespace)::helper_array_kernel(int*) states 256 bytes of "
                  "static shared memory, but the symbol table holds no __shared__ array of it "
                  "(declared outside the kernel's own body, or lost to stripping or link-time "
                  "optimisation?)\n"}),
    [](const testing::TestParamInfo<Misstated>& info) { return std::string(info.param.name); });

// A copy of this test binary with its symbol table cut by `objcopy option`, running the poison
// test of the stated kernel: its first launch says what it cannot find and why.
struct Stripped {
  const char* name;
  const char* option;
  const char* message;
};

class StrippedCopy : public testing::TestWithParam<Stripped> {};

TEST_P(StrippedCopy, SaysWhatTheLaunchCannotFindAndWhy) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string copy = std::string(CORVANE_TEST_BINARY_DIR) + "/stripped_" +
                           std::to_string(getpid()) + "_" + GetParam().name;
  const char* option = GetParam().option;
  const ChildRun strip = run_in_child([&] {
    execl(CORVANE_OBJCOPY, CORVANE_OBJCOPY, option, self, copy.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  });
  ASSERT_TRUE(strip.exited);
  ASSERT_EQ(strip.status, 0) << strip.err;
  const ChildRun run = run_in_child([&] {
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=Kernels/Poison.*/stated",
          static_cast<char*>(nullptr));
    _exit(127);
  });
  unlink(copy.c_str());
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, GetParam().message);
  EXPECT_NE(
      run.out.find("[ RUN      ] Kernels/Poison.EveryBlockStartsWithTheQuietNaNPoison/stated\n"),
      std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Options, StrippedCopy,
    testing::Values(Stripped{"all", "--strip-all",
                             "corvane: the stand-in cannot find the kernels' __shared__ arrays: "
                             "the program has no symbol table (a stripped binary?)\n"},
                    Stripped{"local", "--discard-all",
                             "corvane: the stand-in cannot find the kernels' __shared__ arrays: "
                             "the program's symbol table has lost its local symbols (strip -x "
                             "or --discard-all?)\n"}),
    [](const testing::TestParamInfo<Stripped>& info) { return std::string(info.param.name); });

// A program linked with link-time optimisation, which renames two kernels of one name in two
// units and their arrays with them: the launch says so instead of running either unpoisoned.
TEST(SharedMemory, ArraysRenamedByLinkTimeOptimisationEndTheProgram) {
  const std::string program = std::string(CORVANE_TEST_BINARY_DIR) + "/standin_lto_twins";
  const ChildRun run = run_in_child([&] {
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::regex message(
      "corvane: the stand-in cannot tell which __shared__ arrays are those of \\(anonymous "
      "namespace\\)::twin_kernel\\(float\\*\\) \\[clone (\\.lto_priv\\.[0-9]+)\\]: "
      "link-time optimisation renamed its symbol to _ZN12_GLOBAL__N_111twin_kernelEPf\\1 \\(build "
      "the cpu backend without -flto\\)\n");
  EXPECT_TRUE(std::regex_match(run.err, message)) << run.err;
}

}  // namespace
