// Token plus position embedding: one thread per (batch, position) row.
#pragma once

#include <cuda_runtime.h>

__global__ void encoder_forward_kernel(float* __restrict__ out, const int* __restrict__ inp,
                                       const float* __restrict__ wte, const float* __restrict__ wpe,
                                       int B, int T, int C);
void encoder_forward(float* out, const int* inp, const float* wte, const float* wpe, int B, int T,
                     int C);
// Launch limits: grid (ceil(B / 16), ceil(T / 16)) takes any B and T up to 1,048,560, beyond
// every T whose B * NH * T * T stays below 2^31.
