// The reshapes around every attention, one thread per element of the per-head layout.
#include "kernels/permute.h"

__global__ void permute_kernel(float* __restrict__ q, float* __restrict__ k, float* __restrict__ v,
                               const float* __restrict__ inp, int B, int T, int NH, int HS) {
  const int idx = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (idx >= B * T * NH * HS) {
    return;
  }
  // idx = ((b * NH + h) * T + t) * HS + i, the output layout.
  const int i = idx % HS;
  const int t = (idx / HS) % T;
  const int h = (idx / (HS * T)) % NH;
  const int b = idx / (HS * T * NH);
  const int s = (b * T + t) * 3 * NH * HS + h * HS + i;
  q[idx] = inp[s];
  k[idx] = inp[s + NH * HS];
  v[idx] = inp[s + 2 * NH * HS];
}

__global__ void unpermute_kernel(const float* __restrict__ vaccum, float* __restrict__ out, int B,
                                 int T, int NH, int HS) {
  const int idx = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (idx >= B * T * NH * HS) {
    return;
  }
  // idx = ((b * NH + h) * T + t) * HS + i, the input layout.
  const int i = idx % HS;
  const int t = (idx / HS) % T;
  const int h = (idx / (HS * T)) % NH;
  const int b = idx / (HS * T * NH);
  out[((b * T + t) * NH + h) * HS + i] = vaccum[idx];
}
