// out (B, T, OC) = inp (B, T, C) . weight^T + bias, weight stored as (OC, C) rows; a null bias
// means no bias. The baseline and the tiled build each provide this launcher.
#pragma once

void matmul_forward(float* out, const float* inp, const float* weight, const float* bias, int B,
                    int T, int C, int OC);
