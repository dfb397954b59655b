// The other unit with a kernel of that name (twin_a.cu).
#include "kernels/launch.h"

namespace {

__global__ void twin_kernel(float* out) {
  __shared__ float s[32];
  s[threadIdx.x] = 2.0f;
  __syncthreads();
  out[threadIdx.x] = s[31 - threadIdx.x];
}

}  // namespace

void launch_twin_b(float* out) { launch_kernel(twin_kernel, dim3(1), dim3(32), out); }
