// Causal softmax of the scaled scores, one thread per query row.
#include <cfloat>

#include "kernels/softmax.h"

__global__ void softmax_forward_kernel(float* __restrict__ att, float scale,
                                       const float* __restrict__ preatt, int BNH, int T) {
  const int idx = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (idx >= BNH * T) {
    return;
  }
  const int r = idx;  // r = (b * NH + h) * T + t
  const int t = r % T;
  const float* x = preatt + r * T;
  float* y = att + r * T;

  // The most negative finite float, not minus infinity; fmaxf passes over NaN scores.
  float m = -FLT_MAX;
  for (int t2 = 0; t2 <= t; t2++) {
    m = fmaxf(m, x[t2]);
  }
  float sum = 0.0f;
  for (int t2 = 0; t2 <= t; t2++) {
    const float d = x[t2] - m;
    const float e = expf(d * scale);
    y[t2] = e;
    sum = sum + e;
  }
  const float norm = 1.0f / sum;
  // Entries after the query position stay as the caller left them (zero).
  for (int t2 = 0; t2 <= t; t2++) {
    y[t2] = norm * y[t2];
  }
}
