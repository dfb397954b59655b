// The stand-in's own overheads: what one CUDA thread costs in a launch without barriers, and
// what one barrier round trip costs per thread. "core-ns" counts the time of every core that
// took part, so it is the figure to compare with a kernel's own work per thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kernels/launch.h"

namespace {

__global__ void touch_kernel(int* out) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<int>(threadIdx.x);
}

__global__ void barrier_kernel(int* out, int rounds) {
  int v = static_cast<int>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    v += r;
    __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

const double cores = std::max(1u, std::thread::hardware_concurrency());

// The ints the kernels write: device memory, which is all a kernel may be given.
struct DeviceInts {
  int* data = nullptr;
  explicit DeviceInts(size_t n) {
    if (cudaMalloc(&data, n * sizeof(int)) != cudaSuccess) {
      std::fprintf(stderr, "standin_bench: device allocation of %zu ints failed\n", n);
      std::exit(1);
    }
  }
  ~DeviceInts() { (void)cudaFree(data); }
  DeviceInts(const DeviceInts&) = delete;
  DeviceInts& operator=(const DeviceInts&) = delete;
};

void set_counters(benchmark::State& state, double per_iteration) {
  state.counters["ns/thread"] = benchmark::Counter(
      per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["core-ns/thread"] =
      benchmark::Counter(per_iteration / cores, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_LaunchWithoutBarriers(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int blocks = 4096;
  const DeviceInts out(static_cast<size_t>(blocks) * threads);
  for (auto _ : state) {
    launch_kernel(touch_kernel, dim3(blocks), dim3(threads), out.data);
    benchmark::ClobberMemory();
  }
  set_counters(state, double(blocks) * threads);
}
BENCHMARK(BM_LaunchWithoutBarriers)->Arg(32)->Arg(256)->Arg(1024)->UseRealTime();

void BM_BarrierRoundTrip(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int blocks = 4 * static_cast<int>(cores);
  const int rounds = 64;
  const DeviceInts out(static_cast<size_t>(blocks) * threads);
  for (auto _ : state) {
    launch_kernel(barrier_kernel, dim3(blocks), dim3(threads), out.data, rounds);
    benchmark::ClobberMemory();
  }
  set_counters(state, double(blocks) * threads * rounds);
}
BENCHMARK(BM_BarrierRoundTrip)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

// One block runs on the calling thread alone: its time per thread is one core's cost, free of
// the pool and of whatever else the machine is doing on the other cores.
void BM_BarrierRoundTripOneCore(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int rounds = 256;
  const DeviceInts out(static_cast<size_t>(threads));
  for (auto _ : state) {
    launch_kernel(barrier_kernel, dim3(1), dim3(threads), out.data, rounds);
    benchmark::ClobberMemory();
  }
  state.counters["ns/thread"] =
      benchmark::Counter(double(threads) * rounds, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarrierRoundTripOneCore)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

void BM_LaunchWithoutBarriersOneCore(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const DeviceInts out(static_cast<size_t>(threads));
  for (auto _ : state) {
    launch_kernel(touch_kernel, dim3(1), dim3(threads), out.data);
    benchmark::ClobberMemory();
  }
  state.counters["ns/thread"] = benchmark::Counter(
      double(threads), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LaunchWithoutBarriersOneCore)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
