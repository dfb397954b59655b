// GELU in its tanh form, one thread per element.
#include "kernels/gelu.h"
#include "kernels/launch.h"

// Hex literals so that the bits are exact: 0x3D372713 (0.044715f) and 0x3F4C4229, the rounded
// square root of the rounded 2/pi, one ulp below the float nearest to sqrt(2/pi).
constexpr float gelu_cube_coefficient = 0x1.6e4e26p-5f;
constexpr float gelu_scale = 0x1.988452p-1f;

__global__ void gelu_forward_kernel(float* __restrict__ out, const float* __restrict__ inp, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) {
    return;
  }
  const float x = inp[i];
  const float a = gelu_cube_coefficient * x;
  const float c = a * x;
  const float u = fmaf(c, x, x);  // the cube's last factor fused with the addition of x
  const float v = gelu_scale * u;
  const float th = tanhf(v);
  out[i] = (0.5f * x) * (1.0f + th);
}

void gelu_forward(float* out, const float* inp, int N) {
  const dim3 block(32, 1, 1);
  const dim3 grid((static_cast<unsigned>(N) + 31u) / 32u, 1, 1);
  launch_kernel(gelu_forward_kernel, grid, block, out, inp, N);
}
