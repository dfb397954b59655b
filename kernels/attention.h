// Causal multi-head self-attention from the (B, T, 3C) projection in `inp` (also the scratch)
// to `out` (B, T, C). The baseline and the two fused builds each provide this launcher.
#pragma once

void attention_forward(float* out, float* qkvr, float* att, float* inp, int B, int T, int C,
                       int NH);

// The only head size C / NH that the linked attention handles, or 0 when any is handled; the
// model refuses others.
extern const int attention_required_head_size;
