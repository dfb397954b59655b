// Causal softmax of the scaled score rows, one thread per query row (baseline attention only).
#pragma once

#include <cuda_runtime.h>

__global__ void softmax_forward_kernel(float* __restrict__ att, float scale,
                                       const float* __restrict__ preatt, int BNH, int T);
