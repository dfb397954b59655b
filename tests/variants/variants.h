// The variant launchers and limits under the names that tests/variants/CMakeLists.txt gives
// them, beside the baseline's own names from kernels/*.h.
#pragma once

void tiled_matmul_forward(float* out, const float* inp, const float* weight, const float* bias,
                          int B, int T, int C, int OC);
extern const int tiled_matmul_max_out_channels;
extern const int tiled_matmul_max_rows;

void constmem_layernorm_forward(float* out, float* mean, float* rstd, float* inp, float* weight,
                                float* bias, int B, int T, int C);
extern const int constmem_layernorm_max_channels;
// The cpu build's constant memory is ordinary memory: the tests read the uploads directly.
// constmem_layernorm_max_channels floats each.
extern float d_weight[];
extern float d_bias[];

void fused_attention_forward(float* out, float* qkvr, float* att, float* inp, int B, int T, int C,
                             int NH);
extern const int fused_attention_required_head_size;
void swizzled_attention_forward(float* out, float* qkvr, float* att, float* inp, int B, int T,
                                int C, int NH);
extern const int swizzled_attention_required_head_size;
