// Element-wise sum of two arrays.
#pragma once

#include <cuda_runtime.h>

__global__ void residual_forward_kernel(float* __restrict__ out, const float* __restrict__ inp1,
                                        const float* __restrict__ inp2, int N);
void residual_forward(float* out, float* inp1, float* inp2, int N);
// Launch limits: none; grid x, ceil(N / 32), takes every int N.
