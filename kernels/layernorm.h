// Layer normalisation of every (batch, position) row over its C channels. The baseline and the
// constant-memory build each provide this launcher.
#pragma once

void layernorm_forward(float* out, float* mean, float* rstd, float* inp, float* weight, float* bias,
                       int B, int T, int C);

// The largest C that the linked layer normalisation handles; the model refuses larger ones.
extern const int layernorm_max_channels;
// Launch limits of both builds: grid (ceil(B / 16), ceil(T / 16)) takes any B and T up to
// 1,048,560, beyond every T whose B * NH * T * T stays below 2^31.
