// Causal multi-head attention in five launches: permute, scores, softmax, weighted values,
// unpermute. `inp` is reused in place for the scores and then for the weighted values.
#include <math.h>

#include "kernels/attention.h"
#include "kernels/launch.h"
#include "kernels/permute.h"
#include "kernels/softmax.h"

// Any head size: the kernels read the head size as an argument.
const int attention_required_head_size = 0;

// Every score of every (batch row, head) pair, unscaled and unmasked.
__global__ void preattention_scores_kernel(const float* __restrict__ q, const float* __restrict__ k,
                                           int B, int T, int NH, int HS,
                                           float* __restrict__ preatt) {
  const int idx = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (idx >= B * T * T * NH) {
    return;
  }
  // idx = (g * T + t) * T + t2 with g = b * NH + h.
  const int t2 = idx % T;
  const int t = (idx / T) % T;
  const int g = idx / (T * T);
  float acc = 0.0f;
  for (int i = 0; i < HS; i++) {
    acc = fmaf(q[(g * T + t) * HS + i], k[(g * T + t2) * HS + i], acc);
  }
  preatt[idx] = acc;
}

// Probability-weighted sum over the whole row: the zeros after the query position add nothing.
__global__ void attention_v_kernel(float* __restrict__ vaccum, const float* __restrict__ att,
                                   const float* __restrict__ v, int B, int T, int NH, int HS) {
  const int idx = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (idx >= B * T * NH * HS) {
    return;
  }
  // idx = (g * T + t) * HS + i with g = b * NH + h.
  const int i = idx % HS;
  const int t = (idx / HS) % T;
  const int g = idx / (HS * T);
  float acc = 0.0f;
  for (int t2 = 0; t2 < T; t2++) {
    acc = fmaf(att[(g * T + t) * T + t2], v[(g * T + t2) * HS + i], acc);
  }
  vaccum[idx] = acc;
}

void attention_forward(float* out, float* qkvr, float* att, float* inp, int B, int T, int C,
                       int NH) {
  const int HS = C / NH;
  float* q = qkvr;
  float* k = qkvr + B * T * C;
  float* v = qkvr + 2 * B * T * C;

  const dim3 block(32, 1, 1);
  const dim3 grid((static_cast<unsigned>(B * NH * T * HS) + 31u) / 32u, 1, 1);
  launch_kernel(permute_kernel, grid, block, q, k, v, inp, B, T, NH, HS);

  float* preatt = inp;
  const dim3 grid_preatt((static_cast<unsigned>(B * NH * T * T) + 31u) / 32u, 1, 1);
  launch_kernel(preattention_scores_kernel, grid_preatt, block, q, k, B, T, NH, HS, preatt);

  const float scale = 1.0f / sqrtf(static_cast<float>(HS));
  const dim3 grid_softmax((static_cast<unsigned>(B * NH * T) + 31u) / 32u, 1, 1);
  launch_kernel(softmax_forward_kernel, grid_softmax, block, att, scale, preatt, B * NH, T);

  float* vaccum = inp;
  launch_kernel(attention_v_kernel, grid, block, vaccum, att, v, B, T, NH, HS);

  launch_kernel(unpermute_kernel, grid, block, vaccum, out, B, T, NH, HS);
}
