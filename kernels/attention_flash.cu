// Causal attention with one fused kernel between the two permutations: 64 query rows per block,
// one per thread, walking 64-row key and value tiles held in shared memory with an online
// softmax, so no score or probability matrix reaches device memory.
//
// Compiled twice: plain, the three tiles are row-major; with CORVANE_FLASH_SWIZZLE=1 they are
// XOR-swizzled, which removes the 32-fold bank conflicts on the query tile. The layout decides
// only where a tile element sits (tile_word), so both builds compute the same bits.
#include <math.h>

#include <cfloat>
#include <cstddef>

#include "kernels/attention.h"
#include "kernels/launch.h"
#include "kernels/permute.h"

#ifndef CORVANE_FLASH_SWIZZLE
#define CORVANE_FLASH_SWIZZLE 0
#endif

// The kernel's rows are 64 floats: the one head size it computes.
const int attention_required_head_size = 64;

namespace {

// Word of tile element (r, c) in a tile of rows of `width` floats.
template <int width>
__device__ __forceinline__ int tile_word(int r, int c) {
#if CORVANE_FLASH_SWIZZLE
  // Row r keeps its own words, permuted among themselves: thread t's query row and column t of
  // the key and value tiles fall on 32 different banks for the 32 threads of a warp.
  return r * width + (c ^ (r & (width - 1)));
#else
  return r * width + c;
#endif
}

// The query tile and the key and value tiles of a block; a block of sm_86 may hold 48 KiB of
// static shared memory.
template <int BR, int BC, int HS>
constexpr size_t flash_shared_bytes = (BR * HS + 2 * BC * HS) * sizeof(float);

// The shape the launcher uses: 64 query rows per block, 64 key rows per tile.
constexpr int query_rows = 64;
constexpr int key_rows = 64;
static_assert(flash_shared_bytes<query_rows, key_rows, attention_required_head_size> <= 48 * 1024,
              "the tiles exceed the static shared memory of a block");

// BR query rows per block (one thread each), BC key rows per tile, HS floats per row. Needs
// exactly BR threads per block on a grid of (B, NH, query tiles); never reads the block extent.
template <int BR, int BC, int HS>
__global__ void flash_attention_forward_kernel(const float* __restrict__ Q,
                                               const float* __restrict__ K,
                                               const float* __restrict__ V, float* __restrict__ out,
                                               int B, int T, int NH, float scale) {
  static_assert((HS & (HS - 1)) == 0, "the swizzle needs a power-of-two row width");
  (void)B;  // the grid carries the batch
  __shared__ float smem_q[BR * HS];
  __shared__ float smem_k[BC * HS];
  __shared__ float smem_v[BC * HS];

  const int t = static_cast<int>(threadIdx.x);
  const int b = static_cast<int>(blockIdx.x);
  const int h = static_cast<int>(blockIdx.y);
  const int q0 = BR * static_cast<int>(blockIdx.z);
  const int i = q0 + t;  // this thread's query position
  const bool valid = i < T;
  // The (b, h) slab: two 32-bit products, each widened, then added.
  const ptrdiff_t base =
      static_cast<ptrdiff_t>(b * T * NH * HS) + static_cast<ptrdiff_t>(h * T * HS);
  const float* Qs = Q + base;
  const float* Ks = K + base;
  const float* Vs = V + base;

  // The words of this thread's query row, formed once and kept for the whole key-tile loop.
  int q_word[HS];
  UNROLL_ALL
  for (int d = 0; d < HS; d++) {
    q_word[d] = tile_word<HS>(t, d);
  }
  UNROLL_ALL
  for (int d = 0; d < HS; d++) {
    smem_q[q_word[d]] = valid ? Qs[i * HS + d] : 0.0f;
  }
  __syncthreads();

  // Every block walks all key tiles of the slab; the causal mask alone drops later keys. The
  // count depends only on blockIdx.z and T, so all threads meet at every barrier.
  const int n = ((q0 + BR < T ? T : q0 + BR) + BC - 1) / BC;

  // -FLT_MAX, not minus infinity, marks a score that takes no part; tested by equality.
  float m = -FLT_MAX;
  float l = 0.0f;
  float acc[HS];
  UNROLL_ALL
  for (int c = 0; c < HS; c++) {
    acc[c] = 0.0f;
  }

  for (int kt = 0; kt < n; kt++) {
    const int k0 = BC * kt;
    __syncthreads();  // nobody overwrites a tile that another thread may still read
    // Thread t loads column t of every row; rows at or past T are zero in both tiles.
    for (int idx = t; idx < BC * HS; idx += BR) {
      const int r = idx / HS;
      const int c = idx % HS;
      const int w = tile_word<HS>(r, c);
      if (k0 + r < T) {
        smem_k[w] = Ks[(k0 + r) * HS + c];
        smem_v[w] = Vs[(k0 + r) * HS + c];
      } else {
        smem_k[w] = 0.0f;
        smem_v[w] = 0.0f;
      }
    }
    __syncthreads();

    // Scaled scores; keys after the query position (and every key of an invalid row) masked.
    float s[BC];
    UNROLL_ALL
    for (int j = 0; j < BC; j++) {
      if (k0 + j > i || !valid) {
        s[j] = -FLT_MAX;
      } else {
        float dot = 0.0f;
        UNROLL_ALL
        for (int d = 0; d < HS; d++) {
          dot = fmaf(smem_q[q_word[d]], smem_k[tile_word<HS>(j, d)], dot);
        }
        s[j] = dot * scale;
      }
    }

    float mt = -FLT_MAX;
    UNROLL_ALL
    for (int j = 0; j < BC; j++) {
      mt = fmaxf(mt, s[j]);
    }
    const float mnew = fmaxf(m, mt);
    if (mnew == -FLT_MAX) {
      continue;  // nothing of this row so far: m, l and acc stay
    }
    const float alpha = m == -FLT_MAX ? 0.0f : expf(m - mnew);

    float p[BC];
    UNROLL_ALL
    for (int j = 0; j < BC; j++) {
      p[j] = s[j] == -FLT_MAX ? 0.0f : expf(s[j] - mnew);
    }
    // The weighted sums of all 64 columns advance together, row by row of the value tile; each
    // is still one chain from 0.0f in ascending j. All rows enter every sum: masked ones with
    // p = 0, zero-filled ones with v = 0. (Summed column by column instead, the kernel spills
    // to local memory.)
    float pv[HS];
    UNROLL_ALL
    for (int c = 0; c < HS; c++) {
      pv[c] = 0.0f;
    }
    UNROLL_ALL
    for (int j = 0; j < BC; j++) {
      UNROLL_ALL
      for (int c = 0; c < HS; c++) {
        pv[c] = fmaf(p[j], smem_v[tile_word<HS>(j, c)], pv[c]);
      }
    }
    UNROLL_ALL
    for (int c = 0; c < HS; c++) {
      acc[c] = fmaf(alpha, acc[c], pv[c]);
    }
    float rowsum = 0.0f;
    UNROLL_ALL
    for (int j = 0; j < BC; j++) {
      rowsum = rowsum + p[j];
    }
    l = fmaf(l, alpha, rowsum);
    m = mnew;
  }

  if (!valid) {
    return;
  }
  // One reciprocal at the end; a sum that is not positive (or NaN) gives a row of zeros.
  const float inv = l > 0.0f ? 1.0f / l : 0.0f;
  float* y = out + base;
  UNROLL_ALL
  for (int c = 0; c < HS; c++) {
    y[i * HS + c] = inv * acc[c];
  }
}
STATIC_SHARED_BYTES(
    (flash_shared_bytes<query_rows, key_rows, attention_required_head_size>),
    flash_attention_forward_kernel<query_rows, key_rows, attention_required_head_size>);

}  // namespace

void attention_forward(float* out, float* qkvr, float* att, float* inp, int B, int T, int C,
                       int NH) {
  (void)att;  // the probabilities never reach device memory
  const int HS = C / NH;
  float* q = qkvr;
  float* k = qkvr + B * T * C;
  float* v = qkvr + 2 * B * T * C;

  const dim3 block(256, 1, 1);
  const dim3 grid((static_cast<unsigned>(B * NH * T * HS) + 255u) / 256u, 1, 1);
  launch_kernel(permute_kernel, grid, block, q, k, v, inp, B, T, NH, HS);

  const int BR = query_rows;
  const int BC = key_rows;
  const float scale = 1.0f / sqrtf(static_cast<float>(HS));
  const int number_of_q_tiles = (T + BR - 1) / BR;  // signed division
  const dim3 fa_grid(static_cast<unsigned>(B), static_cast<unsigned>(NH),
                     static_cast<unsigned>(number_of_q_tiles));
  const dim3 fa_block(BR, 1, 1);
  float* vaccum = inp;  // the projection is consumed by the permutation
  launch_kernel(flash_attention_forward_kernel<BR, BC, attention_required_head_size>, fa_grid,
                fa_block, q, k, v, vaccum, B, T, NH, scale);

  launch_kernel(unpermute_kernel, grid, block, vaccum, out, B, T, NH, HS);
}
