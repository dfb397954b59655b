// Per-launch costs of the kernels at the GPT-2 124M shapes of the default data (B 4, T 64,
// C 768, NH 12, Vp 50304), so that the slowest launch of a forward pass is visible.
//
// One source, one binary per kernel group (the groups share launcher names): the build defines
// CORVANE_BENCH_GROUP (the name printed before each benchmark) and which of SHARED, MATMUL,
// LAYERNORM, ATTENTION, ATTENTION_PARTS this binary covers. Every benchmark reports
// "per_forward", how often the forward pass makes that call, so a call's share of a run is
// its time times that count. The matrix multiplies also report their fused multiply-adds per
// second and that rate as a fraction of the single-chain limit: the number of cores times one
// core's rate on a dependent chain of fmaf, the most that kernels whose threads each sum in
// order can reach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernels/launch.h"
#if CORVANE_BENCH_SHARED
#include "kernels/encoder.h"
#include "kernels/gelu.h"
#include "kernels/residual.h"
#endif
#if CORVANE_BENCH_SHARED || CORVANE_BENCH_ATTENTION_PARTS
#include "kernels/permute.h"
#endif
#if CORVANE_BENCH_MATMUL
#include "kernels/matmul.h"
#endif
#if CORVANE_BENCH_LAYERNORM
#include "kernels/layernorm.h"
#endif
#if CORVANE_BENCH_ATTENTION
#include "kernels/attention.h"
#endif
#if CORVANE_BENCH_ATTENTION_PARTS
#include "kernels/softmax.h"
// The baseline attention's score and weighted-value kernels have no header of their own: the
// launcher is their only caller. Declared here to time each of its five launches.
__global__ void preattention_scores_kernel(const float* __restrict__ q, const float* __restrict__ k,
                                           int B, int T, int NH, int HS,
                                           float* __restrict__ preatt);
__global__ void attention_v_kernel(float* __restrict__ vaccum, const float* __restrict__ att,
                                   const float* __restrict__ v, int B, int T, int NH, int HS);
#endif

#ifndef CORVANE_BENCH_GROUP
#define CORVANE_BENCH_GROUP "kernels"
#endif

namespace {

// The default data's shape.
constexpr int B = 4, T = 64, C = 768, NH = 12, L = 12, Vp = 50304;
constexpr int HS = C / NH;

const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

// A device buffer of n floats, uniformly random in [lo, hi), or zero when lo == hi.
float* device_floats(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::vector<float> host(n, 0.0f);
  if (lo != hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (float& x : host) x = dist(gen);
  }
  float* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess ||
      cudaMemcpy(d, host.data(), n * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess) {
    std::fprintf(stderr, "kernels_bench: device allocation of %zu floats failed\n", n);
    std::exit(1);
  }
  return d;
}

// Every launch of a benchmark must have run: a refused launch or a kernel fault would make
// the figure meaningless.
void check_launches(benchmark::State& state) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess || cudaGetLastError() != cudaSuccess)
    state.SkipWithError(e != cudaSuccess ? cudaGetErrorString(e) : "a launch was refused");
}

void set_per_forward(benchmark::State& state, int calls) { state.counters["per_forward"] = calls; }

// ---- the single-chain limit --------------------------------------------------------------
// n fused multiply-adds, each waiting for the one before: one core's latency-bound rate.
__attribute__((noinline)) float fmaf_chain(float acc, float m, float a, long n) {
  for (long i = 0; i < n; i++) acc = fmaf(acc, m, a);
  return acc;
}

constexpr long chain_length = 1L << 22;

// Fused multiply-adds per second of one chain on one core; the best of a few tries, so that
// an interruption does not lower it.
double one_core_chain_rate() {
  volatile float m = 0.9999999f, a = 1e-7f;
  double best = 0;
  for (int attempt = 0; attempt < 7; attempt++) {
    const auto t0 = std::chrono::steady_clock::now();
    const float r = fmaf_chain(1.0f, m, a, chain_length);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
    best = std::max(best, chain_length / s);
  }
  return best;
}

double single_chain_limit = 0;  // cores x one core's chain rate, measured in main

#if CORVANE_BENCH_SHARED
void BM_FmafChainOneCore(benchmark::State& state) {
  volatile float m = 0.9999999f, a = 1e-7f;
  for (auto _ : state) benchmark::DoNotOptimize(fmaf_chain(1.0f, m, a, chain_length));
  state.counters["FMA/s"] = benchmark::Counter(static_cast<double>(chain_length),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FmafChainOneCore)->Name(CORVANE_BENCH_GROUP "/fmaf_chain/one_core")->UseRealTime();

// One chain per core at once: what one core's rate becomes when every core is busy (a lower
// clock, shared caches), to hold against the limit's cores x one core's rate. Each chain times
// itself, so a core lent to another process lowers only its own share. The helpers live
// through the whole benchmark and spin between rounds, so each sits on a core of its own
// before the first timed round (fresh threads start beside their parent and spread later).
void BM_FmafChainAllCores(benchmark::State& state) {
  std::atomic<long> round{0};
  std::atomic<unsigned> finished{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  std::vector<double> seconds(cores, 0.0);
  std::vector<float> results(cores);
  const auto chain = [&](unsigned c) {
    volatile float m = 0.9999999f, a = 1e-7f;
    const auto t0 = std::chrono::steady_clock::now();
    results[c] = fmaf_chain(1.0f, m, a, chain_length);
    seconds[c] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (unsigned c = 1; c < cores; c++)
    helpers.emplace_back([&, c] {
      for (long seen = 0;;) {
        while (round.load(std::memory_order_acquire) == seen)
          if (stop.load(std::memory_order_relaxed)) return;
        seen++;
        chain(c);
        finished.fetch_add(1, std::memory_order_release);
      }
    });
  const auto one_round = [&] {
    finished.store(0, std::memory_order_relaxed);
    round.fetch_add(1, std::memory_order_release);
    chain(0);
    while (finished.load(std::memory_order_acquire) != cores - 1) {
    }
  };
  for (int warm = 0; warm < 10; warm++) one_round();
  std::fill(seconds.begin(), seconds.end(), 0.0);
  for (auto _ : state) one_round();
  stop = true;
  for (std::thread& t : helpers) t.join();
  benchmark::DoNotOptimize(results.data());
  double sum = 0, slowest = 1e300;
  for (double s : seconds) {
    const double rate = double(chain_length) * state.iterations() / s;
    sum += rate;
    slowest = std::min(slowest, rate);
  }
  state.counters["FMA/s"] = sum;
  state.counters["slowest_core_FMA/s"] = slowest;
}
BENCHMARK(BM_FmafChainAllCores)->Name(CORVANE_BENCH_GROUP "/fmaf_chain/all_cores")->UseRealTime();
#endif

// ---- matrix multiply ---------------------------------------------------------------------
#if CORVANE_BENCH_MATMUL
struct MatmulShape {
  const char* name;
  int C, OC;
  bool bias;
  int per_forward;
};

// The five call sites of the forward pass; the logits use the token embedding and no bias.
const MatmulShape matmul_shapes[] = {
    {"qkv", C, 3 * C, true, L},    {"attproj", C, C, true, L},  {"fc", C, 4 * C, true, L},
    {"fcproj", 4 * C, C, true, L}, {"logits", C, Vp, false, 1},
};

void BM_Matmul(benchmark::State& state, MatmulShape s) {
  float* inp = device_floats(static_cast<size_t>(B) * T * s.C, 1);
  float* weight = device_floats(static_cast<size_t>(s.OC) * s.C, 2, -0.05f, 0.05f);
  float* bias = s.bias ? device_floats(s.OC, 3, -0.02f, 0.02f) : nullptr;
  float* out = device_floats(static_cast<size_t>(B) * T * s.OC, 0, 0, 0);
  for (auto _ : state) matmul_forward(out, inp, weight, bias, B, T, s.C, s.OC);
  check_launches(state);
  const double fmas = double(B) * T * s.C * s.OC;
  state.counters["FMA/s"] = benchmark::Counter(fmas, benchmark::Counter::kIsIterationInvariantRate);
  set_per_forward(state, s.per_forward);
  cudaFree(out);
  cudaFree(bias);
  cudaFree(weight);
  cudaFree(inp);
}

void register_matmul() {
  for (const MatmulShape& s : matmul_shapes)
    benchmark::RegisterBenchmark(
        (std::string(CORVANE_BENCH_GROUP "/matmul_forward/") + s.name).c_str(), BM_Matmul, s)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}
#endif

// ---- layer normalisation -----------------------------------------------------------------
#if CORVANE_BENCH_LAYERNORM
void BM_Layernorm(benchmark::State& state) {
  float* inp = device_floats(static_cast<size_t>(B) * T * C, 1);
  float* weight = device_floats(C, 2, 0.9f, 1.1f);
  float* bias = device_floats(C, 3, -0.02f, 0.02f);
  float* out = device_floats(static_cast<size_t>(B) * T * C, 0, 0, 0);
  float* stat = device_floats(2, 0, 0, 0);  // the one-float views the forward pass passes
  for (auto _ : state) layernorm_forward(out, stat, stat + 1, inp, weight, bias, B, T, C);
  check_launches(state);
  set_per_forward(state, 2 * L + 1);
  cudaFree(stat);
  cudaFree(out);
  cudaFree(bias);
  cudaFree(weight);
  cudaFree(inp);
}
BENCHMARK(BM_Layernorm)
    ->Name(CORVANE_BENCH_GROUP "/layernorm_forward")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
#endif

// ---- attention ---------------------------------------------------------------------------
#if CORVANE_BENCH_ATTENTION || CORVANE_BENCH_ATTENTION_PARTS
// The buffers of one layer's attention: a projection of attention-sized values, kept aside so
// that every call starts from it (each call overwrites the scratch in place), and `att` zero
// after the query positions, as the forward pass leaves it.
struct AttentionBuffers {
  size_t scratch_floats = static_cast<size_t>(B) * T * std::max(3 * C, NH* T);
  float* projection = device_floats(static_cast<size_t>(B) * T * 3 * C, 4, -2.0f, 2.0f);
  float* scratch = device_floats(scratch_floats, 0, 0, 0);
  float* qkvr = device_floats(static_cast<size_t>(3) * B * T * C, 0, 0, 0);
  float* att = device_floats(static_cast<size_t>(B) * NH * T * T, 0, 0, 0);
  float* out = device_floats(static_cast<size_t>(B) * T * C, 0, 0, 0);

  void restore_projection() {
    cudaMemcpy(scratch, projection, static_cast<size_t>(B) * T * 3 * C * sizeof(float),
               cudaMemcpyDeviceToDevice);
  }
  ~AttentionBuffers() {
    for (float* p : {projection, scratch, qkvr, att, out}) cudaFree(p);
  }
};
#endif

#if CORVANE_BENCH_ATTENTION
void BM_Attention(benchmark::State& state) {
  AttentionBuffers a;
  for (auto _ : state) {
    state.PauseTiming();
    a.restore_projection();
    state.ResumeTiming();
    attention_forward(a.out, a.qkvr, a.att, a.scratch, B, T, C, NH);
  }
  check_launches(state);
  set_per_forward(state, L);
}
BENCHMARK(BM_Attention)
    ->Name(CORVANE_BENCH_GROUP "/attention_forward")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
#endif

// The five launches of the baseline attention, one by one, with the launcher's shapes; each
// input holds what the launch before it would have left there.
#if CORVANE_BENCH_ATTENTION_PARTS
enum AttentionPart { kPermute, kScores, kSoftmax, kValues, kUnpermute };

void BM_AttentionPart(benchmark::State& state, AttentionPart part) {
  AttentionBuffers a;
  a.restore_projection();
  float* q = a.qkvr;
  float* k = a.qkvr + B * T * C;
  float* v = a.qkvr + 2 * B * T * C;
  const dim3 block(32);
  const dim3 grid((B * NH * T * HS + 31) / 32);
  const dim3 grid_preatt((B * NH * T * T + 31) / 32);
  const dim3 grid_softmax((B * NH * T + 31) / 32);
  const float scale = 1.0f / sqrtf(static_cast<float>(HS));
  launch_kernel(permute_kernel, grid, block, q, k, v, a.scratch, B, T, NH, HS);
  launch_kernel(preattention_scores_kernel, grid_preatt, block, q, k, B, T, NH, HS, a.scratch);
  launch_kernel(softmax_forward_kernel, grid_softmax, block, a.att, scale, a.scratch, B * NH, T);
  if (part == kUnpermute)
    launch_kernel(attention_v_kernel, grid, block, a.scratch, a.att, v, B, T, NH, HS);
  if (part == kPermute) a.restore_projection();
  for (auto _ : state) {
    switch (part) {
      case kPermute:
        launch_kernel(permute_kernel, grid, block, q, k, v, a.scratch, B, T, NH, HS);
        break;
      case kScores:
        launch_kernel(preattention_scores_kernel, grid_preatt, block, q, k, B, T, NH, HS,
                      a.scratch);
        break;
      case kSoftmax:
        launch_kernel(softmax_forward_kernel, grid_softmax, block, a.att, scale, a.scratch, B * NH,
                      T);
        break;
      case kValues:
        launch_kernel(attention_v_kernel, grid, block, a.out, a.att, v, B, T, NH, HS);
        break;
      case kUnpermute:
        launch_kernel(unpermute_kernel, grid, block, a.scratch, a.out, B, T, NH, HS);
        break;
    }
  }
  check_launches(state);
  set_per_forward(state, L);
}

void register_attention_parts() {
  const std::pair<const char*, AttentionPart> parts[] = {{"permute_kernel", kPermute},
                                                         {"preattention_scores_kernel", kScores},
                                                         {"softmax_forward_kernel", kSoftmax},
                                                         {"attention_v_kernel", kValues},
                                                         {"unpermute_kernel", kUnpermute}};
  for (const auto& p : parts)
    benchmark::RegisterBenchmark(
        (std::string(CORVANE_BENCH_GROUP "/attention_forward/") + p.first).c_str(),
        BM_AttentionPart, p.second)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
}
#endif

// ---- the kernels every build shares ------------------------------------------------------
#if CORVANE_BENCH_SHARED
void BM_Encoder(benchmark::State& state) {
  std::vector<int> ids(B * T);
  std::mt19937 gen(5);
  for (int& id : ids) id = static_cast<int>(gen() % 50257);
  int* d_ids = nullptr;
  cudaMalloc(&d_ids, ids.size() * sizeof(int));
  cudaMemcpy(d_ids, ids.data(), ids.size() * sizeof(int), cudaMemcpyHostToDevice);
  float* wte = device_floats(static_cast<size_t>(Vp) * C, 6, -0.05f, 0.05f);
  float* wpe = device_floats(static_cast<size_t>(1024) * C, 7, -0.01f, 0.01f);
  float* out = device_floats(static_cast<size_t>(B) * T * C, 0, 0, 0);
  for (auto _ : state) encoder_forward(out, d_ids, wte, wpe, B, T, C);
  check_launches(state);
  set_per_forward(state, 1);
  cudaFree(out);
  cudaFree(wpe);
  cudaFree(wte);
  cudaFree(d_ids);
}
BENCHMARK(BM_Encoder)
    ->Name(CORVANE_BENCH_GROUP "/encoder_forward")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_Residual(benchmark::State& state) {
  const int N = B * T * C;
  float* in1 = device_floats(N, 8);
  float* in2 = device_floats(N, 9);
  float* out = device_floats(N, 0, 0, 0);
  for (auto _ : state) residual_forward(out, in1, in2, N);
  check_launches(state);
  set_per_forward(state, 2 * L);
  cudaFree(out);
  cudaFree(in2);
  cudaFree(in1);
}
BENCHMARK(BM_Residual)
    ->Name(CORVANE_BENCH_GROUP "/residual_forward")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_Gelu(benchmark::State& state) {
  const int N = B * T * 4 * C;
  float* in = device_floats(N, 10, -4.0f, 4.0f);
  float* out = device_floats(N, 0, 0, 0);
  for (auto _ : state) gelu_forward(out, in, N);
  check_launches(state);
  set_per_forward(state, L);
  cudaFree(out);
  cudaFree(in);
}
BENCHMARK(BM_Gelu)
    ->Name(CORVANE_BENCH_GROUP "/gelu_forward")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The fused attention builds launch the two permutations with 256-thread blocks.
void BM_Permute256(benchmark::State& state, bool inverse) {
  AttentionBuffers a;
  a.restore_projection();
  float* q = a.qkvr;
  float* k = a.qkvr + B * T * C;
  float* v = a.qkvr + 2 * B * T * C;
  const dim3 block(256);
  const dim3 grid((B * NH * T * HS + 255) / 256);
  for (auto _ : state) {
    if (inverse)
      launch_kernel(unpermute_kernel, grid, block, a.scratch, a.out, B, T, NH, HS);
    else
      launch_kernel(permute_kernel, grid, block, q, k, v, a.scratch, B, T, NH, HS);
  }
  check_launches(state);
  set_per_forward(state, L);
}
BENCHMARK_CAPTURE(BM_Permute256, permute, false)
    ->Name(CORVANE_BENCH_GROUP "/permute_kernel/block256")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Permute256, unpermute, true)
    ->Name(CORVANE_BENCH_GROUP "/unpermute_kernel/block256")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  single_chain_limit = cores * one_core_chain_rate();
  benchmark::AddCustomContext("cores", std::to_string(cores));
  benchmark::AddCustomContext("single_chain_limit_fma_per_s", std::to_string(single_chain_limit));
#if CORVANE_BENCH_MATMUL
  register_matmul();
#endif
#if CORVANE_BENCH_ATTENTION_PARTS
  register_attention_parts();
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
