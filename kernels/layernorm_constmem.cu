// Layer normalisation, one thread per (batch, position) row, with the weight and bias of the
// launch uploaded into constant memory first: every thread of a warp reads the same channel at
// the same time, a uniform constant-memory read.
#include "kernels/launch.h"
#include "kernels/layernorm.h"
#include "kernels/layernorm_row.cuh"

// The length of the two constant-memory arrays.
const int layernorm_max_channels = 768;

// One pair serves every launch in turn; elements past the launch's C keep earlier uploads.
__constant__ float d_weight[layernorm_max_channels];
__constant__ float d_bias[layernorm_max_channels];

namespace {

__global__ void layernorm_forward_kernel(float* __restrict__ out, float* __restrict__ mean,
                                         float* __restrict__ rstd, const float* __restrict__ inp,
                                         int B, int T, int C) {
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

  layernorm_row(y, x, d_weight, d_bias, C);
}

}  // namespace

void layernorm_forward(float* out, float* mean, float* rstd, float* inp, float* weight, float* bias,
                       int B, int T, int C) {
  // Queued on the default stream right before the launch that reads them, so no launch sees
  // another launch's values; the statuses are not examined, like every launch result.
  const size_t bytes = static_cast<size_t>(C) * sizeof(float);
  (void)cudaMemcpyToSymbolAsync(d_weight, weight, bytes, 0, cudaMemcpyDeviceToDevice, 0);
  (void)cudaMemcpyToSymbolAsync(d_bias, bias, bytes, 0, cudaMemcpyDeviceToDevice, 0);
  const dim3 block(16, 16, 1);
  const dim3 grid((static_cast<unsigned>(B) + 15u) / 16u, (static_cast<unsigned>(T) + 15u) / 16u,
                  1);
  launch_kernel(layernorm_forward_kernel, grid, block, out, mean, rstd, inp, B, T, C);
}
