// out = inp . weight^T + bias, one thread per output element on an 8 x 8 x 8 block grid.
#include <climits>

#include "kernels/launch.h"
#include "kernels/matmul.h"

// The grid's z extent is ceil(OC / 8), at most 65,535. Its x and y extents carry B and T
// apart, ceil(B / 8) and ceil(T / 8): no bound on B * T, and T up to 524,280 is beyond every T
// whose B * NH * T * T stays below 2^31.
const int matmul_max_out_channels = 8 * 65535;
const int matmul_max_rows = INT_MAX;

__global__ void matmul_forward_kernel(float* __restrict__ out, const float* __restrict__ inp,
                                      const float* __restrict__ weight,
                                      const float* __restrict__ bias, int B, int T, int C, int OC) {
  const int b = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int t = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  const int o = static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z);
  if (b >= B || t >= T || o >= OC) {
    return;
  }
  // The bias is the start value of the sum, not a term added at the end.
  float acc = bias != nullptr ? bias[o] : 0.0f;
  const float* x = inp + b * T * C + t * C;
  const float* w = weight + o * C;
  for (int i = 0; i < C; i++) {
    acc = fmaf(x[i], w[i], acc);
  }
  out[(b * T + t) * OC + o] = acc;
}

void matmul_forward(float* out, const float* inp, const float* weight, const float* bias, int B,
                    int T, int C, int OC) {
  const dim3 block(8, 8, 8);
  const dim3 grid((static_cast<unsigned>(B) + 7u) / 8u, (static_cast<unsigned>(T) + 7u) / 8u,
                  (static_cast<unsigned>(OC) + 7u) / 8u);
  launch_kernel(matmul_forward_kernel, grid, block, out, inp, weight, bias, B, T, C, OC);
}
