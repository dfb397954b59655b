// The GPT-2 model: checkpoint loading, parameter and activation blocks, forward pass, release.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>

#include "gpt2.h"
#include "kernels/attention.h"
#include "kernels/encoder.h"
#include "kernels/gelu.h"
#include "kernels/layernorm.h"
#include "kernels/matmul.h"
#include "kernels/residual.h"
#include "utils/cuda_utils.h"
#include "utils/utils.h"

namespace {

constexpr uint64_t int32_limit = uint64_t{1} << 31;

// The exact product of non-negative factors, or UINT64_MAX where it would not fit in 64 bits:
// the checks compare sizes without ever overflowing.
template <size_t n>
uint64_t product_of(const int (&factors)[n]) {
  uint64_t p = 1;
  for (const int f : factors) {
    if (__builtin_mul_overflow(p, static_cast<uint64_t>(f), &p)) {
      return UINT64_MAX;
    }
  }
  return p;
}

// One parameter tensor: its name and the factors of its element count, in the order in which
// the 32-bit size is formed (unused factors are 1).
struct ParameterShape {
  const char* name;
  int factors[4];
};

// The sixteen parameter tensors in checkpoint order.
std::array<ParameterShape, NUM_PARAMETER_TENSORS> parameter_shapes(const GPT2Config& c) {
  const int Vp = c.padded_vocab_size, C = c.channels, maxT = c.max_seq_len, L = c.num_layers;
  return {{{"wte", {Vp, C, 1, 1}},
           {"wpe", {maxT, C, 1, 1}},
           {"ln1w", {L, C, 1, 1}},
           {"ln1b", {L, C, 1, 1}},
           {"qkvw", {L, 3, C, C}},
           {"qkvb", {L, 3, C, 1}},
           {"attprojw", {L, C, C, 1}},
           {"attprojb", {L, C, 1, 1}},
           {"ln2w", {L, C, 1, 1}},
           {"ln2b", {L, C, 1, 1}},
           {"fcw", {L, 4, C, C}},
           {"fcb", {L, 4, C, 1}},
           {"fcprojw", {L, C, 4, C}},
           {"fcprojb", {L, C, 1, 1}},
           {"lnfw", {C, 1, 1, 1}},
           {"lnfb", {C, 1, 1, 1}}}};
}

size_t sum_of(const size_t* sizes, int n) {
  size_t total = 0;
  for (int i = 0; i < n; i++) {
    total += sizes[i];
  }
  return total;
}

// Points the n views back to back into `block`, in the order given.
void point_views(float** views[], const size_t* sizes, int n, float* block) {
  float* iterator = block;
  for (int i = 0; i < n; i++) {
    *(views[i]) = iterator;
    iterator += sizes[i];
  }
}

// The header is trusted by nothing else: every dimension, the relations between them and the
// 32-bit products that the parameter sizes and the kernels form are checked before the
// parameter block is allocated.
void check_config(const GPT2Config& c) {
  const struct {
    const char* name;
    int value;
  } dims[] = {{"max_seq_len", c.max_seq_len},
              {"vocab_size", c.vocab_size},
              {"padded_vocab_size", c.padded_vocab_size},
              {"num_layers", c.num_layers},
              {"num_heads", c.num_heads},
              {"channels", c.channels}};
  for (const auto& d : dims) {
    if (d.value < 1) {
      fprintf(stderr, "GPT2 - Bad model file: %s is %d, must be at least 1\n", d.name, d.value);
      exit(1);
    }
  }
  if (c.padded_vocab_size < c.vocab_size) {
    fprintf(stderr, "GPT2 - Bad model file: padded_vocab_size %d is below vocab_size %d\n",
            c.padded_vocab_size, c.vocab_size);
    exit(1);
  }
  if (c.channels % c.num_heads != 0) {
    fprintf(stderr, "GPT2 - Bad model file: channels %d is not a multiple of num_heads %d\n",
            c.channels, c.num_heads);
    exit(1);
  }
  // In checkpoint order, so the first tensor named is the first too large. Every tensor before
  // it holds fewer than 2^31 elements, which keeps its own count (at most 4 * C * (L * C))
  // below 2^64 and exact.
  for (const ParameterShape& t : parameter_shapes(c)) {
    const uint64_t size = product_of(t.factors);
    if (size >= int32_limit) {
      fprintf(stderr,
              "GPT2 - Bad model file: parameter tensor %s would hold %llu elements, 2^31 or "
              "more\n",
              t.name, static_cast<unsigned long long>(size));
      exit(1);
    }
  }
}

// The linked kernel groups have fixed limits; a model outside them is refused before any
// kernel runs.
void check_build_limits(const GPT2Config& c) {
  if (c.channels > layernorm_max_channels) {
    fprintf(stderr,
            "GPT2 - Model not supported by this build: channels %d is above "
            "layernorm_max_channels %d\n",
            c.channels, layernorm_max_channels);
    exit(1);
  }
  const int HS = c.channels / c.num_heads;
  if (attention_required_head_size != 0 && HS != attention_required_head_size) {
    fprintf(stderr,
            "GPT2 - Model not supported by this build: head size %d (channels / num_heads) is "
            "not attention_required_head_size %d\n",
            HS, attention_required_head_size);
    exit(1);
  }
  // The logits are the widest matrix multiply; the layers' 4 * C is far smaller, since fcw's
  // 4 * C * C below 2^31 keeps C at most 23,170.
  if (c.padded_vocab_size > matmul_max_out_channels) {
    fprintf(stderr,
            "GPT2 - Model not supported by this build: padded_vocab_size %d is above "
            "matmul_max_out_channels %d\n",
            c.padded_vocab_size, matmul_max_out_channels);
    exit(1);
  }
}

// The pass forms its sizes and per-layer offsets as 32-bit products of B and T with the
// model's dimensions; a batch shape for which one would reach 2^31 is refused, and so is one
// beyond what the linked kernels' launches accept.
void check_batch_shape(const GPT2Config& c, int B, int T) {
  if (B < 1 || T < 1) {
    fprintf(stderr, "GPT2 - Error: condition B >= 1 && T >= 1 failed: B=%d, T=%d\n", B, T);
    exit(1);
  }
  if (T > c.max_seq_len) {
    fprintf(stderr, "GPT2 - Error: condition T <= maxT failed: T=%d, maxT=%d\n", T, c.max_seq_len);
    exit(1);
  }
  const int C = c.channels, NH = c.num_heads, L = c.num_layers, Vp = c.padded_vocab_size;
  const struct {
    const char* name;
    int factors[5];
  } products[] = {{"B*T*4*C", {B, T, 4, C, 1}},
                  {"(L-1)*B*T*4*C", {L - 1, B, T, 4, C}},
                  {"B*NH*T*T", {B, NH, T, T, 1}},
                  {"(L-1)*B*NH*T*T", {L - 1, B, NH, T, T}},
                  {"B*T*Vp", {B, T, Vp, 1, 1}}};
  for (const auto& p : products) {
    if (product_of(p.factors) >= int32_limit) {
      fprintf(stderr, "GPT2 - Error: condition %s < 2^31 failed: B=%d, T=%d\n", p.name, B, T);
      exit(1);
    }
  }
  // B * T < 2^31 now: B * T * Vp is below it and Vp is at least 1.
  if (B * T > matmul_max_rows) {
    fprintf(stderr,
            "GPT2 - Batch not supported by this build: B*T %d (B=%d, T=%d) is above "
            "matmul_max_rows %d\n",
            B * T, B, T, matmul_max_rows);
    exit(1);
  }
}

}  // namespace

void fill_in_parameter_sizes(size_t* param_sizes, GPT2Config config) {
  // 32-bit products, widened once finished: the checks keep every one below 2^31.
  const std::array<ParameterShape, NUM_PARAMETER_TENSORS> shapes = parameter_shapes(config);
  for (int i = 0; i < NUM_PARAMETER_TENSORS; i++) {
    int size = 1;
    for (const int f : shapes[i].factors) {
      size *= f;
    }
    param_sizes[i] = static_cast<size_t>(size);
  }
}

float* malloc_and_point_parameters(ParameterTensors* params, size_t* param_sizes, int on_device) {
  const size_t num_parameters = sum_of(param_sizes, NUM_PARAMETER_TENSORS);
  float* params_memory = nullptr;
  if (on_device) {
    CUDA_CHECK(
        cudaMalloc(reinterpret_cast<void**>(&params_memory), num_parameters * sizeof(float)));
  } else {
    params_memory = static_cast<float*>(MALLOC_CHECK(num_parameters * sizeof(float)));
  }
  float** ptrs[] = {&params->wte,     &params->wpe,     &params->ln1w,     &params->ln1b,
                    &params->qkvw,    &params->qkvb,    &params->attprojw, &params->attprojb,
                    &params->ln2w,    &params->ln2b,    &params->fcw,      &params->fcb,
                    &params->fcprojw, &params->fcprojb, &params->lnfw,     &params->lnfb};
  point_views(ptrs, param_sizes, NUM_PARAMETER_TENSORS, params_memory);
  return params_memory;
}

void gpt2_build_from_checkpoint(GPT2* model, const char* checkpoint_path) {
  FILE* model_file = FOPEN_CHECK(checkpoint_path, "rb");
  int model_header[256];
  FREAD_CHECK(model_header, sizeof(int), 256, model_file);
  if (model_header[0] != 20240326) {
    fprintf(stderr, "GPT2 - Bad magic model file\n");
    exit(1);
  }
  if (model_header[1] != 3) {
    fprintf(stderr, "GPT2 - Bad version in model file\n");
    exit(1);
  }

  model->config.max_seq_len = model_header[2];
  model->config.vocab_size = model_header[3];
  model->config.num_layers = model_header[4];
  model->config.num_heads = model_header[5];
  model->config.channels = model_header[6];
  model->config.padded_vocab_size = model_header[7];
  check_config(model->config);
  check_build_limits(model->config);

  fill_in_parameter_sizes(model->param_sizes, model->config);
  const size_t num_parameters = sum_of(model->param_sizes, NUM_PARAMETER_TENSORS);
  model->num_parameters = num_parameters;

  // The device block first, then one staging buffer, one read and one copy.
  model->params_memory = malloc_and_point_parameters(&model->params, model->param_sizes, 1);
  float* params_memory_cpu = static_cast<float*>(MALLOC_CHECK(num_parameters * sizeof(float)));
  FREAD_CHECK(params_memory_cpu, sizeof(float), num_parameters, model_file);
  CUDA_CHECK(cudaMemcpy(model->params_memory, params_memory_cpu, num_parameters * sizeof(float),
                        cudaMemcpyHostToDevice));
  free(params_memory_cpu);
  FCLOSE_CHECK(model_file);

  model->acts_memory = nullptr;
  model->grads_memory = nullptr;
  model->m_memory = nullptr;
  model->v_memory = nullptr;
  model->grads_acts_memory = nullptr;
  model->inputs = nullptr;
  model->targets = nullptr;
  model->cpu_losses = nullptr;
  model->batch_size = 0;
  model->seq_len = 0;
  model->mean_loss = -1.0f;
}

void fill_in_activation_sizes(size_t* act_sizes, int B, int T, GPT2Config config) {
  const size_t Vp = static_cast<size_t>(config.padded_vocab_size);
  const size_t L = static_cast<size_t>(config.num_layers);
  const size_t NH = static_cast<size_t>(config.num_heads);
  const size_t C = static_cast<size_t>(config.channels);
  // N is a 32-bit product; the sizes that stack all L layers are formed in 64 bits.
  const size_t N = static_cast<size_t>(B * T);
  const size_t Bs = static_cast<size_t>(B);
  const size_t Ts = static_cast<size_t>(T);
  size_t scratch = 3 * C;
  if (NH * Ts > scratch) scratch = NH * Ts;
  if (Vp > scratch) scratch = Vp;

  act_sizes[0] = N * C;                  // encoded
  act_sizes[1] = L * Bs * Ts * C;        // ln1
  act_sizes[2] = 1;                      // ln1_mean
  act_sizes[3] = 1;                      // ln1_rstd
  act_sizes[4] = L * Bs * Ts * C;        // atty
  act_sizes[5] = L * Bs * NH * Ts * Ts;  // att
  act_sizes[6] = L * Bs * Ts * C;        // attproj
  act_sizes[7] = L * Bs * Ts * C;        // residual2
  act_sizes[8] = L * Bs * Ts * C;        // ln2
  act_sizes[9] = 1;                      // ln2_mean
  act_sizes[10] = 1;                     // ln2_rstd
  act_sizes[11] = L * Bs * Ts * 4 * C;   // fch
  act_sizes[12] = L * Bs * Ts * 4 * C;   // fch_gelu
  act_sizes[13] = L * Bs * Ts * C;       // fcproj
  act_sizes[14] = L * Bs * Ts * C;       // residual3
  act_sizes[15] = N * C;                 // lnf
  act_sizes[16] = 1;                     // lnf_mean
  act_sizes[17] = 1;                     // lnf_rstd
  act_sizes[18] = N;                     // losses
  act_sizes[19] = L * Bs * Ts * 3 * C;   // qkvr
  act_sizes[20] = N * scratch;           // output
}

float* malloc_and_point(float** targets[], const size_t* act_sizes, int n) {
  const size_t num_activations = sum_of(act_sizes, n);
  float* acts_memory = nullptr;
  CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&acts_memory), num_activations * sizeof(float)));
  // The baseline attention reads whole probability rows whose masked part nothing writes.
  CUDA_CHECK(cudaMemset(acts_memory, 0, num_activations * sizeof(float)));
  point_views(targets, act_sizes, n, acts_memory);
  return acts_memory;
}

float* malloc_and_point_activations(ActivationTensors* acts, const size_t* act_sizes) {
  float** ptrs[] = {&acts->encoded,  &acts->ln1,      &acts->ln1_mean,  &acts->ln1_rstd,
                    &acts->atty,     &acts->att,      &acts->attproj,   &acts->residual2,
                    &acts->ln2,      &acts->ln2_mean, &acts->ln2_rstd,  &acts->fch,
                    &acts->fch_gelu, &acts->fcproj,   &acts->residual3, &acts->lnf,
                    &acts->lnf_mean, &acts->lnf_rstd, &acts->losses,    &acts->qkvr,
                    &acts->output};
  return malloc_and_point(ptrs, act_sizes, NUM_ACTIVATION_TENSORS);
}

void gpt2_forward(GPT2* model, int* inputs, int B, int T) {
  if (model->params_memory == nullptr) {
    printf("GPT2 - Error: model was not initialized properly.\n");
    exit(1);
  }
  const int V = model->config.vocab_size;
  const int Vp = model->config.padded_vocab_size;
  const int L = model->config.num_layers;
  const int NH = model->config.num_heads;
  const int C = model->config.channels;
  check_batch_shape(model->config, B, T);

  for (int i = 0; i < B * T; i++) {
    if (!(0 <= inputs[i] && inputs[i] < V)) {
      fprintf(stderr,
              "GPT2 - Error: condition 0 <= inputs[i] && inputs[i] < V failed: i=%d, "
              "inputs[i]=%d, V=%d\n",
              i, inputs[i], V);
      exit(1);
    }
  }

  if (model->acts_memory == nullptr || B != model->batch_size || T != model->seq_len) {
    model->batch_size = B;
    model->seq_len = T;
    fill_in_activation_sizes(model->act_sizes, B, T, model->config);
    const size_t num_activations = sum_of(model->act_sizes, NUM_ACTIVATION_TENSORS);
    model->num_activations = num_activations;
    if (model->acts_memory != nullptr) {
      printf("GPT2 - Reallocating activations for B=%d T=%d\n", B, T);
      // The old buffers go regardless of what their release reports.
      (void)cudaFree(model->acts_memory);
      (void)cudaFree(model->inputs);
      (void)cudaFreeHost(model->cpu_losses);
    }
    model->acts_memory = malloc_and_point_activations(&model->acts, model->act_sizes);
    printf("GPT2 - Allocated %zu MiB for activations\n", (num_activations * sizeof(float)) >> 20);
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&model->inputs),
                          static_cast<size_t>(B * T) * sizeof(int)));
    CUDA_CHECK(cudaMallocHost(reinterpret_cast<void**>(&model->cpu_losses),
                              static_cast<size_t>(B * T) * sizeof(float)));
  }

  CUDA_CHECK(cudaMemcpy(model->inputs, inputs, static_cast<size_t>(B * T) * sizeof(int),
                        cudaMemcpyHostToDevice));

  ParameterTensors params = model->params;
  ActivationTensors acts = model->acts;
  encoder_forward(acts.encoded, model->inputs, params.wte, params.wpe, B, T, C);

  float* residual = nullptr;
  for (int l = 0; l < L; l++) {
    residual = l == 0 ? acts.encoded : acts.residual3 + (l - 1) * B * T * C;

    float* l_ln1w = params.ln1w + l * C;
    float* l_ln1b = params.ln1b + l * C;
    float* l_qkvw = params.qkvw + l * 3 * C * C;
    float* l_qkvb = params.qkvb + l * 3 * C;
    float* l_attprojw = params.attprojw + l * C * C;
    float* l_attprojb = params.attprojb + l * C;
    float* l_ln2w = params.ln2w + l * C;
    float* l_ln2b = params.ln2b + l * C;
    float* l_fcw = params.fcw + l * 4 * C * C;
    float* l_fcb = params.fcb + l * 4 * C;
    float* l_fcprojw = params.fcprojw + l * C * 4 * C;
    float* l_fcprojb = params.fcprojb + l * C;

    float* l_ln1 = acts.ln1 + l * B * T * C;
    float* l_ln1_mean = acts.ln1_mean;
    float* l_ln1_rstd = acts.ln1_rstd;
    float* l_qkvr = acts.qkvr + l * B * T * 3 * C;
    float* l_atty = acts.atty + l * B * T * C;
    float* l_att = acts.att + l * B * NH * T * T;
    float* l_attproj = acts.attproj + l * B * T * C;
    float* l_residual2 = acts.residual2 + l * B * T * C;
    float* l_ln2 = acts.ln2 + l * B * T * C;
    float* l_ln2_mean = acts.ln2_mean;
    float* l_ln2_rstd = acts.ln2_rstd;
    float* l_fch = acts.fch + l * B * T * 4 * C;
    float* l_fch_gelu = acts.fch_gelu + l * B * T * 4 * C;
    float* l_fcproj = acts.fcproj + l * B * T * C;
    float* l_residual3 = acts.residual3 + l * B * T * C;
    float* scratch = acts.output;

    layernorm_forward(l_ln1, l_ln1_mean, l_ln1_rstd, residual, l_ln1w, l_ln1b, B, T, C);
    matmul_forward(scratch, l_ln1, l_qkvw, l_qkvb, B, T, C, 3 * C);
    attention_forward(l_atty, l_qkvr, l_att, scratch, B, T, C, NH);
    matmul_forward(l_attproj, l_atty, l_attprojw, l_attprojb, B, T, C, C);
    residual_forward(l_residual2, residual, l_attproj, B * T * C);
    layernorm_forward(l_ln2, l_ln2_mean, l_ln2_rstd, l_residual2, l_ln2w, l_ln2b, B, T, C);
    matmul_forward(l_fch, l_ln2, l_fcw, l_fcb, B, T, C, 4 * C);
    gelu_forward(l_fch_gelu, l_fch, B * T * 4 * C);
    matmul_forward(l_fcproj, l_fch_gelu, l_fcprojw, l_fcprojb, B, T, 4 * C, C);
    residual_forward(l_residual3, l_residual2, l_fcproj, B * T * C);
  }

  residual = acts.residual3 + (L - 1) * B * T * C;
  layernorm_forward(acts.lnf, acts.lnf_mean, acts.lnf_rstd, residual, params.lnfw, params.lnfb, B,
                    T, C);
  matmul_forward(acts.output, acts.lnf, params.wte, nullptr, B, T, C, Vp);

  model->mean_loss = -1.0f;
}

void gpt2_free(GPT2* model) {
  CUDA_CHECK(cudaFree(model->params_memory));
  CUDA_CHECK(cudaFree(model->grads_memory));
  CUDA_CHECK(cudaFree(model->m_memory));
  CUDA_CHECK(cudaFree(model->v_memory));
  CUDA_CHECK(cudaFree(model->acts_memory));
  CUDA_CHECK(cudaFree(model->grads_acts_memory));
  CUDA_CHECK(cudaFree(model->inputs));
  CUDA_CHECK(cudaFree(model->targets));
  (void)cudaFreeHost(model->cpu_losses);
}
