// The two reshapes around every attention: projection (B, T, 3, NH, HS) to per-head q, k, v
// (B, NH, T, HS), and per-head output back to (B, T, C). Shared by all attention builds.
#pragma once

#include <cuda_runtime.h>

__global__ void permute_kernel(float* __restrict__ q, float* __restrict__ k, float* __restrict__ v,
                               const float* __restrict__ inp, int B, int T, int NH, int HS);
__global__ void unpermute_kernel(const float* __restrict__ vaccum, float* __restrict__ out, int B,
                                 int T, int NH, int HS);
