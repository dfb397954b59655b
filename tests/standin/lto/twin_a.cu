// One of two units that each hold a kernel of the same name in an anonymous namespace: linked
// with link-time optimisation, both kernels and their __shared__ arrays are renamed.
#include "kernels/launch.h"

namespace {

__global__ void twin_kernel(float* out) {
  __shared__ float s[64];
  s[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = s[63 - threadIdx.x];
}

}  // namespace

void launch_twin_a(float* out) { launch_kernel(twin_kernel, dim3(1), dim3(64), out); }
