// Element-wise sum of two arrays, one thread per element.
#include "kernels/launch.h"
#include "kernels/residual.h"

__global__ void residual_forward_kernel(float* __restrict__ out, const float* __restrict__ inp1,
                                        const float* __restrict__ inp2, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) {
    return;
  }
  out[i] = inp1[i] + inp2[i];
}

void residual_forward(float* out, float* inp1, float* inp2, int N) {
  const dim3 block(32, 1, 1);
  const dim3 grid((static_cast<unsigned>(N) + 31u) / 32u, 1, 1);
  launch_kernel(residual_forward_kernel, grid, block, out, inp1, inp2, N);
}
