// Kernel launches on the stand-in: device limits, blocks and barriers, pointer arguments that
// do not reach device memory, errors raised while a kernel runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernels/launch.h"
#include "standin/src/workers.h"
#include "tests/support/child_process.h"
#include "tests/support/device_buffer.h"

namespace {

std::atomic<int> runs{0};

__global__ void count_kernel() { runs.fetch_add(1, std::memory_order_relaxed); }

// Each thread reads another's element, so the array stays in the program; only the instances
// marked stated have a STATIC_SHARED_BYTES statement.
template <size_t Floats, bool Stated>
__global__ void shared_kernel(float* out) {
  __shared__ float smem[Floats];
  smem[threadIdx.x] = 2.0f;
  __syncthreads();
  out[0] = smem[blockDim.x - 1 - threadIdx.x];
}
constexpr size_t floats_48KiB = 48 * 256;
STATIC_SHARED_BYTES(sizeof(float) * (floats_48KiB + 1), shared_kernel<floats_48KiB + 1, true>);
STATIC_SHARED_BYTES(sizeof(float) * floats_48KiB, shared_kernel<floats_48KiB, true>);

struct Shape {
  const char* name;
  dim3 grid, block;
};

class RefusedLaunch : public testing::TestWithParam<Shape> {};

TEST_P(RefusedLaunch, RunsNothingPrintsNothingAndReportsOnce) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  runs = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  launch_kernel(count_kernel, GetParam().grid, GetParam().block);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(runs.load(), 0);
  float a = 1.0f, b = 0.0f;
  EXPECT_EQ(cudaMemcpy(&b, &a, sizeof a, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(DeviceLimits, RefusedLaunch,
                         testing::Values(Shape{"grid_x_0", dim3(0, 1, 1), dim3(32)},
                                         Shape{"grid_y_0", dim3(1, 0, 1), dim3(32)},
                                         Shape{"grid_z_0", dim3(1, 1, 0), dim3(32)},
                                         Shape{"block_x_0", dim3(1), dim3(0, 1, 1)},
                                         Shape{"block_y_0", dim3(1), dim3(1, 0, 1)},
                                         Shape{"block_z_0", dim3(1), dim3(1, 1, 0)},
                                         Shape{"threads_1025", dim3(1), dim3(1025, 1, 1)},
                                         Shape{"threads_32x33", dim3(1), dim3(32, 33, 1)},
                                         Shape{"threads_8x8x17", dim3(1), dim3(8, 8, 17)},
                                         Shape{"block_z_65", dim3(1), dim3(1, 1, 65)},
                                         Shape{"block_y_1025", dim3(1), dim3(1, 1025, 1)},
                                         Shape{"grid_x_2pow31", dim3(2147483648u, 1, 1), dim3(1)},
                                         Shape{"grid_y_65536", dim3(1, 65536, 1), dim3(1)},
                                         Shape{"grid_z_65536", dim3(1, 1, 65536), dim3(1)}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

class AcceptedLaunch : public testing::TestWithParam<Shape> {};

TEST_P(AcceptedLaunch, RunsEveryThreadOnce) {
  runs = 0;
  const Shape& s = GetParam();
  launch_kernel(count_kernel, s.grid, s.block);
  const long long expected =
      1LL * s.grid.x * s.grid.y * s.grid.z * s.block.x * s.block.y * s.block.z;
  EXPECT_EQ(runs.load(), expected);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(AtTheLimits, AcceptedLaunch,
                         testing::Values(Shape{"threads_1024", dim3(2), dim3(1024, 1, 1)},
                                         Shape{"block_y_1024", dim3(1), dim3(1, 1024, 1)},
                                         Shape{"block_z_64", dim3(1), dim3(16, 1, 64)},
                                         Shape{"grid_y_65535", dim3(1, 65535, 1), dim3(1)},
                                         Shape{"grid_z_65535", dim3(1, 1, 65535), dim3(1)},
                                         Shape{"grid_3d", dim3(3, 5, 7), dim3(8, 8, 8)}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

struct SharedCase {
  const char* name;
  void (*kernel)(float*);
  cudaError_t error;
  float out;  // what the launch leaves in out[0]
};

class StaticShared : public testing::TestWithParam<SharedCase> {};

TEST_P(StaticShared, MoreThan48KiBIsRefusedExactly48KiBRuns) {
  const SharedCase& c = GetParam();
  const DevicePtr<float> out = to_device(std::vector<float>{0.0f});
  launch_kernel(c.kernel, dim3(1), dim3(32), out.get());
  EXPECT_EQ(to_host(out, 1)[0], c.out);
  EXPECT_EQ(cudaGetLastError(), c.error);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    StatedOrNot, StaticShared,
    testing::Values(
        SharedCase{"stated_48KiB_and_4", shared_kernel<floats_48KiB + 1, true>,
                   cudaErrorLaunchOutOfResources, 0.0f},
        SharedCase{"unstated_48KiB_and_4", shared_kernel<floats_48KiB + 1, false>,
                   cudaErrorLaunchOutOfResources, 0.0f},
        SharedCase{"stated_48KiB", shared_kernel<floats_48KiB, true>, cudaSuccess, 2.0f},
        SharedCase{"unstated_48KiB", shared_kernel<floats_48KiB, false>, cudaSuccess, 2.0f}),
    [](const testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.name); });

__global__ void index_kernel(unsigned* out) {
  const unsigned tid = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  const unsigned bid = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y * blockDim.z;
  out[bid * nthreads + tid] += bid * 1000 + tid;
}

TEST(Launch, EveryThreadSeesItsOwnIndicesOnce) {
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  const DevicePtr<unsigned> d = to_device(std::vector<unsigned>(12 * 24, 0));
  launch_kernel(index_kernel, grid, block, d.get());
  const std::vector<unsigned> out = to_host(d, 12 * 24);
  for (unsigned b = 0; b < 12; ++b)
    for (unsigned t = 0; t < 24; ++t) ASSERT_EQ(out[b * 24 + t], b * 1000 + t);
}

// Each thread writes its slot, then reads its neighbours' after the barrier: a thread that
// passed the barrier early would read a stale value.
__global__ void rotate_kernel(int* out, int rounds) {
  __shared__ int slots[256];
  const int n = blockDim.x * blockDim.y;
  const int tid = threadIdx.y * blockDim.x + threadIdx.x;
  int value = tid + 1000 * blockIdx.x;
  for (int r = 0; r < rounds; ++r) {
    slots[tid] = value;
    __syncthreads();
    value = slots[(tid + 1) % n];
    __syncthreads();
  }
  out[blockIdx.x * n + tid] = value;
}
STATIC_SHARED_BYTES(sizeof(int) * 256, rotate_kernel);

TEST(Barrier, AllThreadsArriveBeforeAnyPassesAndSharedIsPerBlock) {
  const int blocks = 64, n = 16 * 8, rounds = 5;
  const DevicePtr<int> d = to_device(std::vector<int>(blocks * n, -1));
  launch_kernel(rotate_kernel, dim3(blocks), dim3(16, 8), d.get(), rounds);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> out = to_host(d, blocks * n);
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < n; ++t) ASSERT_EQ(out[b * n + t], (t + rounds) % n + 1000 * b);
}

// A shared-memory tiled matrix multiply with two barriers per step, on values whose products
// and sums are exact in float, so any thread reading a tile too early changes the result.
constexpr int TILE = 16;

__global__ void tiled_kernel(float* c, const float* a, const float* b, int n) {
  __shared__ float ta[TILE][TILE];
  __shared__ float tb[TILE][TILE];
  const int tx = threadIdx.x, ty = threadIdx.y;
  const int row = blockIdx.y * TILE + ty;
  const int col = blockIdx.x * TILE + tx;
  float acc = 0.0f;
  for (int k0 = 0; k0 < n; k0 += TILE) {
    ta[ty][tx] = (row < n && k0 + tx < n) ? a[row * n + k0 + tx] : 0.0f;
    tb[ty][tx] = (col < n && k0 + ty < n) ? b[(k0 + ty) * n + col] : 0.0f;
    __syncthreads();
    for (int k = 0; k < TILE; ++k) acc = fmaf(ta[ty][k], tb[k][tx], acc);
    __syncthreads();
  }
  if (row < n && col < n) c[row * n + col] = acc;
}
STATIC_SHARED_BYTES(2 * sizeof(float) * TILE * TILE, tiled_kernel);

TEST(Barrier, TiledKernelWithTwoBarriersPerStepIsExact) {
  const int n = 53;  // not a multiple of the tile
  std::vector<float> a(n * n), b(n * n);
  for (int i = 0; i < n * n; ++i) {
    a[i] = static_cast<float>((i * 7) % 11) - 5.0f;
    b[i] = static_cast<float>((i * 5) % 13) - 6.0f;
  }
  const DevicePtr<float> da = to_device(a), db = to_device(b);
  const DevicePtr<float> dc = to_device(std::vector<float>(n * n, -1.0f));
  const int g = (n + TILE - 1) / TILE;
  launch_kernel(tiled_kernel, dim3(g, g), dim3(TILE, TILE), dc.get(), da.get(), db.get(), n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> c = to_host(dc, n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      float ref = 0.0f;
      for (int k = 0; k < n; ++k) ref += a[i * n + k] * b[k * n + j];
      ASSERT_EQ(c[i * n + j], ref) << i << "," << j;
    }
}

// Two blocks that each wait for the other: they finish only if they run at the same time.
std::atomic<int> arrived{0};
std::atomic<int> met{0};

__global__ void rendezvous_kernel() {
  arrived.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  if (arrived.load() >= 2) met.fetch_add(1);
}

TEST(Launch, DistinctBlocksRunInParallel) {
  if (standin::cores_in_use() < 2) GTEST_SKIP() << "one thread runs the blocks";
  arrived = 0;
  met = 0;
  launch_kernel(rendezvous_kernel, dim3(2), dim3(1));
  EXPECT_EQ(met.load(), 2);
}

__global__ void order_write(int* x, int v) { x[threadIdx.x] = v + static_cast<int>(threadIdx.x); }
__global__ void order_double(int* x) { x[threadIdx.x] *= 2; }

TEST(Launch, EachLaunchSeesTheResultsOfThePreviousOnes) {
  const DevicePtr<int> x = to_device(std::vector<int>(64, 0));
  launch_kernel(order_write, dim3(1), dim3(64), x.get(), 5);
  launch_kernel(order_double, dim3(1), dim3(64), x.get());
  const std::vector<int> host = to_host(x, 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(host[i], 2 * (5 + i));
}

// ---- errors raised while a kernel runs: sticky, so each case runs in a process of its own --

__global__ void trap_kernel(int* out) {
  if (blockIdx.x == 2 && threadIdx.x == 3) __trap();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

__global__ void trap_after_barrier_kernel(int* out) {
  __syncthreads();
  if (threadIdx.x == 7) __trap();
  __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void odd_threads_skip_barrier(int* out) {
  if (threadIdx.x % 2 == 0) __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void thread0_leaves_early(int* out) {
  if (threadIdx.x == 0) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void last_thread_leaves_early(int* out) {
  if (threadIdx.x == blockDim.x - 1) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void extra_barrier_kernel(int* out) {
  __syncthreads();
  if (threadIdx.x == 5) __syncthreads();
  out[threadIdx.x] = 1;
}

// Runs `kernel` once, then reports through exit status and standard error what the runtime
// says afterwards: the status of a later copy, of cudaGetLastError twice, and the description.
void run_and_report(void (*kernel)(int*), dim3 grid, dim3 block) {
  const DevicePtr<int> out = to_device(std::vector<int>(grid.x * block.x, 0));
  launch_kernel(kernel, grid, block, out.get());
  int a = 0, b = 0;
  const cudaError_t copy = cudaMemcpy(&b, &a, sizeof a, cudaMemcpyHostToHost);
  const cudaError_t first = cudaGetLastError();
  const cudaError_t second = cudaGetLastError();
  std::fprintf(stderr, "copy=%d last=%d again=%d: %s\n", copy, first, second,
               cudaGetErrorString(copy));
  std::exit(copy == cudaErrorLaunchFailure && first == copy && second == copy ? 0 : 2);
}

// The description of a fault names the thread that the stand-in finds at fault, which depends
// on the order in which the block's threads run: `description` derives it from that order.
struct KernelFault {
  const char* name;
  void (*kernel)(int*);
  dim3 grid, block;
  std::string (*description)(const std::vector<unsigned>& order);
};

std::string thread_text(unsigned t) { return "thread \\(" + std::to_string(t) + ",0,0\\)"; }

// A block in which the threads that `more` picks pass one barrier more than the others, after
// `common` barriers that all pass. The thread at position 0 runs first; the fault shows at the
// first position that does otherwise.
std::string uneven_barriers(const std::vector<unsigned>& order, bool (*more)(unsigned),
                            int common) {
  const bool first_more = more(order[0]);
  unsigned k = 1;
  while (k < order.size() && more(order[k]) == first_more) ++k;
  const std::string in_block = " in block \\(0,0,0\\), ";
  if (first_more)
    return "thread left the kernel while others wait at a barrier" + in_block +
           thread_text(order[k]);
  if (common == 0)
    return "thread reaches a barrier that earlier threads left" + in_block + thread_text(order[k]);
  return "thread waits at a barrier that " + thread_text(order[0]) + " never reaches" + in_block +
         thread_text(order[k]);
}

class StickyError : public testing::TestWithParam<KernelFault> {};

TEST_P(StickyError, IsReturnedByLaterCallsWithItsDescription) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const KernelFault& f = GetParam();
  const std::string description = f.description(standin::thread_order(f.block));
  EXPECT_EXIT(run_and_report(f.kernel, f.grid, f.block), testing::ExitedWithCode(0),
              std::string("copy=719 last=719 again=719: unspecified launch failure: ") +
                  description + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StickyError,
    testing::Values(
        KernelFault{"trap", trap_kernel, dim3(4), dim3(8),
                    [](const std::vector<unsigned>&) {
                      return std::string("__trap\\(\\) in block \\(2,0,0\\), ") + thread_text(3);
                    }},
        KernelFault{"trap_in_a_fiber", trap_after_barrier_kernel, dim3(1), dim3(32),
                    [](const std::vector<unsigned>&) {
                      return std::string("__trap\\(\\) in block \\(0,0,0\\), ") + thread_text(7);
                    }},
        KernelFault{"odd_threads_skip_a_barrier", odd_threads_skip_barrier, dim3(1), dim3(4),
                    [](const std::vector<unsigned>& order) {
                      return uneven_barriers(
                          order, [](unsigned t) { return t % 2 == 0; }, 0);
                    }},
        KernelFault{"thread0_leaves_early", thread0_leaves_early, dim3(1), dim3(4),
                    [](const std::vector<unsigned>& order) {
                      return uneven_barriers(
                          order, [](unsigned t) { return t != 0; }, 0);
                    }},
        KernelFault{"last_thread_leaves_early", last_thread_leaves_early, dim3(1), dim3(4),
                    [](const std::vector<unsigned>& order) {
                      return uneven_barriers(
                          order, [](unsigned t) { return t != 3; }, 0);
                    }},
        KernelFault{"one_thread_waits_at_an_extra_barrier", extra_barrier_kernel, dim3(1), dim3(8),
                    [](const std::vector<unsigned>& order) {
                      return uneven_barriers(
                          order, [](unsigned t) { return t == 5; }, 1);
                    }}),
    [](const testing::TestParamInfo<KernelFault>& info) { return std::string(info.param.name); });

// ---- pointer arguments reach device memory only --------------------------------------------

__global__ void pointers_kernel(int n, char* p, const float* q) {
  (void)n;
  (void)p;
  (void)q;
  runs.fetch_add(1, std::memory_order_relaxed);
}

__constant__ float d_symbol[4];

constexpr size_t block_bytes = 100;

// Where the host's own memory lies: the heap, the stack and thread-local storage.
struct Host {
  char* heap;
  char* stack;
  char* thread_local_storage;
};

struct PointerCase {
  const char* name;
  // The second and third arguments, given a device block of block_bytes and the host's memory.
  char* (*p)(char* block, const Host& host);
  const float* (*q)(char* block, const Host& host);
  unsigned refused;  // the position reported, or 0 when the launch runs
};

void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

char* device_p(char* block, const Host&) { return block; }
const float* device_q(char* block, const Host&) { return reinterpret_cast<const float*>(block); }

const PointerCase pointer_cases[] = {
    {"null", [](char*, const Host&) -> char* { return nullptr; },
     [](char*, const Host&) -> const float* { return nullptr; }, 0},
    {"first_and_last_byte", device_p,
     [](char* b, const Host&) { return reinterpret_cast<const float*>(b + block_bytes - 1); }, 0},
    {"one_past_the_end", [](char* b, const Host&) { return b + block_bytes; }, device_q, 0},
    {"constant_variable", device_p, [](char*, const Host&) -> const float* { return d_symbol; }, 0},
    {"one_past_a_constant_variable", device_p,
     [](char*, const Host&) -> const float* { return d_symbol + 4; }, 0},
    {"host_heap", [](char*, const Host& h) { return h.heap; }, device_q, 2},
    {"host_heap_third", device_p,
     [](char*, const Host& h) { return reinterpret_cast<const float*>(h.heap); }, 3},
    {"host_stack", [](char*, const Host& h) { return h.stack; }, device_q, 2},
    {"host_thread_local_storage", [](char*, const Host& h) { return h.thread_local_storage; },
     device_q, 2},
    {"two_past_the_end", [](char* b, const Host&) { return b + block_bytes + 1; }, device_q, 2},
    {"before_the_block", [](char* b, const Host&) { return b - 1; }, device_q, 2},
};

class PointerArgument : public testing::TestWithParam<PointerCase> {};

TEST_P(PointerArgument, OutsideDeviceMemoryRefusesTheLaunchAsAnIllegalAddress) {
  const PointerCase& c = GetParam();
  char* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, block_bytes), cudaSuccess);
  std::vector<char> heap(16);
  char stack[16] = {};
  static thread_local char tls[16];
  const Host host{heap.data(), stack, tls};
  char* const p = c.p(block, host);
  const float* const q = c.q(block, host);
  const ChildRun run = run_for_result([&] {
    runs = 0;
    launch_kernel(pointers_kernel, dim3(2), dim3(3), 7, p, q);
    const int ran = runs.load();
    const cudaError_t copy = cudaMemcpy(block, stack, 1, cudaMemcpyHostToDevice);
    const cudaError_t last = cudaGetLastError();
    const cudaError_t again = cudaGetLastError();
    return "runs=" + std::to_string(ran) + " copy=" + std::to_string(copy) +
           " last=" + std::to_string(last) + " again=" + std::to_string(again) + ": " +
           cudaGetErrorString(copy);
  });
  ASSERT_TRUE(run.returned) << run.err;
  EXPECT_EQ(run.out, "");
  if (c.refused == 0) {
    EXPECT_EQ(run.result, "runs=6 copy=0 last=0 again=0: no error");
    EXPECT_EQ(run.err, "");
  } else {
    char where[200];
    std::snprintf(where, sizeof where,
                  "kernel (anonymous namespace)::pointers_kernel(int, char*, float const*), "
                  "argument %u: %p is ",
                  c.refused, c.refused == 2 ? static_cast<const void*>(p) : q);
    EXPECT_EQ(run.result, std::string("runs=0 copy=700 last=700 again=700: an illegal memory "
                                      "access was encountered: ") +
                              where + "not device memory");
    EXPECT_EQ(run.err_writes, std::vector<std::string>{std::string("corvane stand-in: ") + where +
                                                       "neither null nor in a device block nor "
                                                       "in a __constant__ variable; the launch "
                                                       "is refused\n"});
  }
  EXPECT_EQ(cudaFree(block), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Arguments, PointerArgument, testing::ValuesIn(pointer_cases),
                         [](const testing::TestParamInfo<PointerCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PointerArgument, AFreedBlockIsNoLongerDeviceMemory) {
  char* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, block_bytes), cudaSuccess);
  ASSERT_EQ(cudaFree(block), cudaSuccess);
  const ChildRun run = run_for_result([&] {
    launch_kernel(pointers_kernel, dim3(1), dim3(1), 7, block, static_cast<const float*>(nullptr));
    return std::to_string(cudaDeviceSynchronize());
  });
  EXPECT_EQ(run.result, "700");
  char line[300];
  std::snprintf(line, sizeof line,
                "corvane stand-in: kernel (anonymous namespace)::pointers_kernel(int, char*, "
                "float const*), argument 2: %p is neither null nor in a device block nor in a "
                "__constant__ variable; the launch is refused\n",
                static_cast<void*>(block));
  EXPECT_EQ(run.err, line);
}

TEST(StickyError, ProcessGoesOnAndLaunchesAfterItRunNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const DevicePtr<int> out = to_device(std::vector<int>(32, 0));
        launch_kernel(trap_kernel, dim3(4), dim3(8), out.get());
        runs = 0;
        launch_kernel(count_kernel, dim3(1), dim3(4));
        std::fprintf(stderr, "runs=%d sync=%d\n", runs.load(), cudaDeviceSynchronize());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "runs=0 sync=719");
}

}  // namespace
