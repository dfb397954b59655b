// Causal multi-head self-attention from the (B, T, 3C) projection in `inp` (also the scratch)
// to `out` (B, T, C). The baseline and the two fused builds each provide this launcher.
#pragma once

void attention_forward(float* out, float* qkvr, float* att, float* inp, int B, int T, int C,
                       int NH);

// The only head size C / NH that the linked attention handles, or 0 when any is handled; the
// model refuses others.
extern const int attention_required_head_size;
// Launch limits: none for the shapes whose B * T * 4 * C and B * NH * T * T stay below 2^31.
// The baseline's grids are one-dimensional, ceil(n / 32) for n at most B * NH * T * T or
// B * T * C; the fused kernel's grid (B, NH, ceil(T / 64)) would need NH or ceil(T / 64) above
// 65,535, where a head size of 64 within 2^31-element tensors keeps NH below 363.
