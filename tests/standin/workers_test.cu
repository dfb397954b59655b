// The threads that run a launch: several host threads at once, as many workers as the process
// may use, and fewer (down to the launching thread alone) when the system refuses more.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernels/launch.h"
#include "standin/src/cores.h"
#include "standin/src/shared_memory.h"
#include "standin/src/workers.h"
#include "tests/support/child_process.h"
#include "tests/support/process_status.h"

namespace {

constexpr int kThreads = 64;

// Each block reverses its slice through shared memory, so every thread reads what another
// wrote before the barrier.
__global__ void reverse_kernel(int* out, const int* in, int add) {
  __shared__ int slice[kThreads];
  const int base = blockIdx.x * kThreads;
  slice[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = slice[kThreads - 1 - threadIdx.x] + add;
}
STATIC_SHARED_BYTES(sizeof(int) * kThreads, reverse_kernel);

// Each thread adds to its own element: a kernel without a barrier, whose threads need no
// stacks of their own.
__global__ void add_kernel(int* out, const int* in, int add) {
  const int i = blockIdx.x * kThreads + threadIdx.x;
  out[i] = in[i] + add;
}

// Launches the reverse kernel (or, without `barrier`, the add kernel) over `blocks` blocks of
// host-made data; "" when every output is right and no call failed, else what went wrong first.
std::string launch_once(int blocks, int seed, bool barrier = true) {
  const int n = blocks * kThreads;
  std::vector<int> in(n), out(n, -1);
  for (int i = 0; i < n; ++i) in[i] = seed * 7919 + i;
  int* d_in = nullptr;
  int* d_out = nullptr;
  if (cudaMalloc(&d_in, n * sizeof(int)) != cudaSuccess ||
      cudaMalloc(&d_out, n * sizeof(int)) != cudaSuccess)
    return "cudaMalloc failed";
  cudaMemcpy(d_in, in.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  if (barrier)
    launch_kernel(reverse_kernel, dim3(blocks), dim3(kThreads), d_out, d_in, seed);
  else
    launch_kernel(add_kernel, dim3(blocks), dim3(kThreads), d_out, d_in, seed);
  cudaMemcpy(out.data(), d_out, n * sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(d_in);
  cudaFree(d_out);
  if (const cudaError_t e = cudaGetLastError()) return cudaGetErrorString(e);
  for (int i = 0; i < n; ++i) {
    const int from = barrier ? i / kThreads * kThreads + kThreads - 1 - i % kThreads : i;
    if (out[i] != in[from] + seed)
      return "out[" + std::to_string(i) + "] = " + std::to_string(out[i]) + ", not " +
             std::to_string(in[from] + seed);
  }
  return "";
}

// One host thread's rounds: a 4 MiB buffer (copied in the pieces that run on every core) and a
// kernel with a barrier over part of it, its result and the buffer read back and checked.
std::string host_thread_rounds(int id, int rounds) {
  constexpr size_t words = (size_t{4} << 20) / sizeof(int);
  constexpr int blocks = 16, n = blocks * kThreads;
  std::vector<int> in(words), back(words), out(n);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < words; i += 997) in[i] = id * 1000003 + r * 131 + static_cast<int>(i);
    int* d_in = nullptr;
    int* d_out = nullptr;
    if (cudaMalloc(&d_in, words * sizeof(int)) != cudaSuccess ||
        cudaMalloc(&d_out, n * sizeof(int)) != cudaSuccess)
      return "round " + std::to_string(r) + ": cudaMalloc failed";
    cudaMemcpy(d_in, in.data(), words * sizeof(int), cudaMemcpyHostToDevice);
    launch_kernel(reverse_kernel, dim3(blocks), dim3(kThreads), d_out, d_in, id + r);
    cudaMemcpy(out.data(), d_out, n * sizeof(int), cudaMemcpyDeviceToHost);
    cudaMemcpy(back.data(), d_in, words * sizeof(int), cudaMemcpyDeviceToHost);
    cudaFree(d_in);
    cudaFree(d_out);
    const std::string at = "thread " + std::to_string(id) + ", round " + std::to_string(r) + ": ";
    if (const cudaError_t e = cudaGetLastError()) return at + cudaGetErrorString(e);
    if (back != in) return at + "the 4 MiB buffer came back changed";
    for (int i = 0; i < n; ++i) {
      const int want = in[i / kThreads * kThreads + kThreads - 1 - i % kThreads] + id + r;
      if (out[i] != want)
        return at + "out[" + std::to_string(i) + "] = " + std::to_string(out[i]) + ", not " +
               std::to_string(want);
    }
  }
  return "";
}

TEST(HostThreads, FourThreadsAllocateCopyLaunchAndFreeAtOnce) {
  std::vector<std::future<std::string>> threads;
  for (int id = 0; id < 4; ++id)
    threads.push_back(std::async(std::launch::async, host_thread_rounds, id, 400));
  for (int id = 0; id < 4; ++id) EXPECT_EQ(threads[id].get(), "") << "host thread " << id;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

__global__ void nothing_kernel() {}

TEST(HostThreads, EachHasItsOwnLastError) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::promise<void> refused, checked;
  std::thread other([&] {
    launch_kernel(nothing_kernel, dim3(1), dim3(1025));  // too many threads per block
    refused.set_value();
    checked.get_future().wait();
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  });
  refused.get_future().wait();
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  checked.set_value();
  other.join();
}

// A block whose threads cannot have the memory they need (here: a kernel that throws what an
// allocation would) fails the launch with a sticky error, wherever it runs; the process goes on.
__global__ void out_of_memory_kernel() {
  if (blockIdx.x == 37) throw std::bad_alloc();
}

TEST(Workers, ABlockOutOfHostMemoryFailsTheLaunch) {
  const ChildRun run = run_for_result([] {
    launch_kernel(out_of_memory_kernel, dim3(64), dim3(8));
    const cudaError_t e = cudaDeviceSynchronize();
    return std::to_string(e) + " " + cudaGetErrorString(e) + ", then " +
           std::to_string(cudaGetLastError());
  });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.result,
            "719 unspecified launch failure: no host memory left for the threads of a block, "
            "then 719");
  EXPECT_EQ(run.err, "");
}

// ---- how many threads run blocks: each case in a child process, which starts its own ----

unsigned threads_of_this_process() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  unsigned n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// What a child reports after a launch: the threads that ran it, its process's threads, and the
// launch's outcome.
std::string launch_and_count() {
  const std::string outcome = launch_once(64, 3);
  return "cores " + std::to_string(standin::cores_in_use()) + ", threads " +
         std::to_string(threads_of_this_process()) + ", launch " +
         (outcome.empty() ? "right" : outcome);
}

TEST(Workers, FollowTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "the process may use one core only";
  const unsigned quota = standin::quota_cores();
  const unsigned expected = quota == 0 ? 2 : std::min(2u, quota);
  const ChildRun run = run_for_result([&allowed] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; kept < 2; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    if (sched_setaffinity(0, sizeof two, &two) != 0) return std::string("sched_setaffinity");
    return "affinity " + std::to_string(standin::affinity_cores()) + ", " + launch_and_count();
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.result, "affinity 2, cores " + std::to_string(expected) + ", threads " +
                            std::to_string(expected) + ", launch right");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// No thread can be started under a process limit of 1 for an unprivileged user (root is exempt
// from the limit, so a child running as root takes the user nobody's uid first).
TEST(Workers, UnderAProcessLimitTheLaunchingThreadRunsEveryBlockAlone) {
  const ChildRun run = run_for_result([] {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return std::string("setresuid");
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("setrlimit");
    return launch_and_count();
  });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result, "cores 1, threads 1, launch right");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// No more than 1 MiB can be mapped beyond what the process holds (room for the device blocks
// of the launch, none for an 8 MiB thread stack), so a worker gets a stack only where
// the C library keeps one of a thread that ended (those of the parent's workers, which a fork
// stops): fewer workers than cores, as many as the threads of the process.
TEST(Workers, UnderAnAddressSpaceLimitFewerRunEveryBlock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under the address-space limit this case needs";
#endif
  const unsigned usable = standin::usable_cores();
  if (usable < 8) GTEST_SKIP() << "too few cores to tell fewer workers from all";
  const ChildRun run = run_for_result([usable] {
    // The kernel's shared arrays are looked up first: that maps the program's own file, which
    // the limit below leaves no room for, and the case is about the workers alone.
    standin::kernel_shared(
        reinterpret_cast<const void*>(&add_kernel),
        standin::static_shared_bytes(reinterpret_cast<const void*>(&add_kernel)));
    const size_t used = process_status_bytes("VmSize");
    const rlim_t bytes = used + (rlim_t{1024} << 10);
    const rlimit limit{bytes, bytes};
    if (used == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit");
    // No barrier: the workers' fiber stacks would not fit either (the e2e case under the same
    // limits covers kernels with barriers), and the case is about the workers alone.
    const std::string outcome = launch_once(64, 3, false);
    const unsigned cores = standin::cores_in_use();
    return std::string(cores < usable ? "fewer than" : "as many as") + " the cores, " +
           (cores == threads_of_this_process() ? "each a thread" : "other threads") + ", launch " +
           (outcome.empty() ? "right" : outcome);
  });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result, "fewer than the cores, each a thread, launch right");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Blocks of the most threads a block may have, each thread reading another's write across a
// barrier: a worker needs 1,023 fiber stacks (about 20 MiB) to run one.
constexpr int kWide = 1024;
__global__ void wide_reverse_kernel(int* out) {
  __shared__ int slice[kWide];
  slice[threadIdx.x] = blockIdx.x * kWide + threadIdx.x;
  __syncthreads();
  out[blockIdx.x * kWide + threadIdx.x] = slice[kWide - 1 - threadIdx.x];
}
STATIC_SHARED_BYTES(sizeof(int) * kWide, wide_reverse_kernel);

// Launches the wide kernel over `blocks` blocks; empty when every element is right.
std::string launch_wide(int blocks) {
  const size_t n = size_t(blocks) * kWide;
  int* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(int)) != cudaSuccess) return "cudaMalloc failed";
  launch_kernel(wide_reverse_kernel, dim3(blocks), dim3(kWide), d);
  std::vector<int> out(n, -1);
  cudaMemcpy(out.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(d);
  if (const cudaError_t e = cudaGetLastError()) return cudaGetErrorString(e);
  for (size_t i = 0; i < n; ++i) {
    const int want = int(i / kWide * kWide + kWide - 1 - i % kWide);
    if (out[i] != want) return "out[" + std::to_string(i) + "] = " + std::to_string(out[i]);
  }
  return "";
}

// Workers that cannot map their fiber stacks stay out of a launch, and the launching thread,
// whose stacks an earlier launch of one block made, runs every block: the launch succeeds.
TEST(Workers, WithoutRoomForTheirStacksStayOutAndTheLaunchRuns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under the address-space limit this case needs";
#endif
  const ChildRun run = run_for_result([] {
    // One block: the launching thread alone runs it and makes its stacks; the workers start.
    const std::string first = launch_wide(1);
    if (!first.empty()) return "first launch: " + first;
    if (standin::cores_in_use() < 2) return std::string("one core");
    const size_t used = process_status_bytes("VmSize");
    // Room for the 1 MiB device block and the copy back, not for a worker's stacks.
    const rlim_t bytes = used + (rlim_t{4096} << 10);
    const rlimit limit{bytes, bytes};
    if (used == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit");
    const std::string outcome = launch_wide(256);
    return "launch " + (outcome.empty() ? std::string("right") : outcome);
  });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 0);
  if (run.result == "one core") GTEST_SKIP() << "one thread runs every block";
  EXPECT_EQ(run.result, "launch right");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

}  // namespace
