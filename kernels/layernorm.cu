// Layer normalisation, one thread per (batch, position) row, three passes over the row.
#include <climits>

#include "kernels/launch.h"
#include "kernels/layernorm.h"
#include "kernels/layernorm_row.cuh"

// The baseline reads weight and bias from global memory: any number of channels.
const int layernorm_max_channels = INT_MAX;

__global__ void layernorm_forward_kernel(float* __restrict__ out, float* __restrict__ mean,
                                         float* __restrict__ rstd, const float* __restrict__ inp,
                                         const float* __restrict__ weight,
                                         const float* __restrict__ bias, int B, int T, int C) {
  // The callers pass one-float views (or null) here: never read or written.
  (void)mean;
  (void)rstd;
  const int b = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int t = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (b >= B || t >= T) {
    return;
  }
  // Two 32-bit products added to the pointer one after the other.
  const float* x = inp + b * T * C + t * C;
  float* y = out + b * T * C + t * C;

  layernorm_row(y, x, weight, bias, C);
}

void layernorm_forward(float* out, float* mean, float* rstd, float* inp, float* weight, float* bias,
                       int B, int T, int C) {
  const dim3 block(16, 16, 1);
  const dim3 grid((static_cast<unsigned>(B) + 15u) / 16u, (static_cast<unsigned>(T) + 15u) / 16u,
                  1);
  launch_kernel(layernorm_forward_kernel, grid, block, out, mean, rstd, inp, weight, bias, B, T, C);
}
