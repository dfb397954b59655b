// GELU in its tanh form, element by element.
#pragma once

#include <cuda_runtime.h>

__global__ void gelu_forward_kernel(float* __restrict__ out, const float* __restrict__ inp, int N);
void gelu_forward(float* out, const float* inp, int N);
// Launch limits: none; grid x, ceil(N / 32), takes every int N.
