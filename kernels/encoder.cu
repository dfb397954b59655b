// Token plus position embedding, one thread per (batch, position) row.
#include "kernels/encoder.h"
#include "kernels/launch.h"

__global__ void encoder_forward_kernel(float* __restrict__ out, const int* __restrict__ inp,
                                       const float* __restrict__ wte, const float* __restrict__ wpe,
                                       int B, int T, int C) {
  // Neighbouring threads of a warp take neighbouring batch rows.
  const int b = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int t = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (b >= B || t >= T) {
    return;
  }
  const int ix = inp[b * T + t];  // the caller guarantees a valid row of wte
  for (int i = 0; i < C; i++) {
    out[(b * T + t) * C + i] = wte[ix * C + i] + wpe[t * C + i];
  }
}

void encoder_forward(float* out, const int* inp, const float* wte, const float* wpe, int B, int T,
                     int C) {
  const dim3 block(16, 16, 1);
  const dim3 grid((static_cast<unsigned>(B) + 15u) / 16u, (static_cast<unsigned>(T) + 15u) / 16u,
                  1);
  launch_kernel(encoder_forward_kernel, grid, block, out, inp, wte, wpe, B, T, C);
}
