// The arithmetic of one layer-normalisation row, shared by the baseline kernel and the
// constant-memory one so that the two agree bit for bit by construction.
#pragma once

#include <cuda_runtime.h>

// y = (x - mean) * rstd * weight + bias over C channels, three passes in ascending order.
__device__ __forceinline__ void layernorm_row(float* __restrict__ y, const float* __restrict__ x,
                                              const float* __restrict__ weight,
                                              const float* __restrict__ bias, int C) {
  float sum = 0.0f;
  for (int i = 0; i < C; i++) {
    sum = sum + x[i];
  }
  const float m = sum / static_cast<float>(C);

  float v = 0.0f;
  for (int i = 0; i < C; i++) {
    const float d = x[i] - m;
    v = fmaf(d, d, v);
  }
  v = v / static_cast<float>(C);  // population variance
  const float s = rsqrtf(v + 1e-5f);

  for (int i = 0; i < C; i++) {
    const float n = s * (x[i] - m);
    y[i] = fmaf(n, weight[i], bias[i]);
  }
}
