// out (B, T, OC) = inp (B, T, C) . weight^T + bias, weight stored as (OC, C) rows; a null bias
// means no bias. The baseline and the tiled build each provide this launcher.
#pragma once

void matmul_forward(float* out, const float* inp, const float* weight, const float* bias, int B,
                    int T, int C, int OC);

// The largest shapes that the linked matrix multiply's launch accepts, from its grid against the
// device's limits (x up to 2^31 - 1 blocks, y and z up to 65,535); the model refuses others.
// OC, the output width of one call:
extern const int matmul_max_out_channels;
// B * T, the output rows of one call:
extern const int matmul_max_rows;
