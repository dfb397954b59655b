// The GPT-2 model: its record, the checkpoint loader, the activation layout, the forward pass
// and the release of its device memory.
#pragma once

#include <stddef.h>

// The six hyper-parameters, in this field order (the checkpoint header stores them in another).
struct GPT2Config {
  int max_seq_len;        // maxT
  int vocab_size;         // V
  int padded_vocab_size;  // Vp
  int num_layers;         // L
  int num_heads;          // NH
  int channels;           // C
};

constexpr int NUM_PARAMETER_TENSORS = 16;
// Views into the one parameter block, in checkpoint order.
struct ParameterTensors {
  float* wte;       // (Vp, C)
  float* wpe;       // (maxT, C)
  float* ln1w;      // (L, C)
  float* ln1b;      // (L, C)
  float* qkvw;      // (L, 3C, C)
  float* qkvb;      // (L, 3C)
  float* attprojw;  // (L, C, C)
  float* attprojb;  // (L, C)
  float* ln2w;      // (L, C)
  float* ln2b;      // (L, C)
  float* fcw;       // (L, 4C, C)
  float* fcb;       // (L, 4C)
  float* fcprojw;   // (L, C, 4C)
  float* fcprojb;   // (L, C)
  float* lnfw;      // (C)
  float* lnfb;      // (C)
};

constexpr int NUM_ACTIVATION_TENSORS = 21;
// Views into the one activation block, in carving order.
struct ActivationTensors {
  float* encoded;    // (B, T, C)
  float* ln1;        // (L, B, T, C)
  float* ln1_mean;   // 1
  float* ln1_rstd;   // 1
  float* atty;       // (L, B, T, C)
  float* att;        // (L, B, NH, T, T)
  float* attproj;    // (L, B, T, C)
  float* residual2;  // (L, B, T, C)
  float* ln2;        // (L, B, T, C)
  float* ln2_mean;   // 1
  float* ln2_rstd;   // 1
  float* fch;        // (L, B, T, 4C)
  float* fch_gelu;   // (L, B, T, 4C)
  float* fcproj;     // (L, B, T, C)
  float* residual3;  // (L, B, T, C)
  float* lnf;        // (B, T, C)
  float* lnf_mean;   // 1
  float* lnf_rstd;   // 1
  float* losses;     // (B, T)
  float* qkvr;       // (L, 3, B, NH, T, HS)
  float* output;     // (B, T, max(3C, NH*T, Vp)): scratch, finally the logits (B, T, Vp)
};

// Declared by the record, never allocated: inference has no gradients.
struct GradActTensors {
  float* bt4c;
  float* preatt;
  float* residual3;
};

struct GPT2 {
  GPT2Config config;
  ParameterTensors params;
  size_t param_sizes[NUM_PARAMETER_TENSORS];
  float* params_memory;
  size_t num_parameters;
  ParameterTensors grads;
  float* grads_memory;
  float* m_memory;
  float* v_memory;
  ActivationTensors acts;
  size_t act_sizes[NUM_ACTIVATION_TENSORS];
  float* acts_memory;
  size_t num_activations;
  GradActTensors grads_acts;
  size_t num_grad_acts;
  float* grads_acts_memory;
  int batch_size;
  int seq_len;
  int* inputs;
  int* targets;
  float mean_loss;
  float* cpu_losses;
};

// Loads the checkpoint into `model`; every failure ends the process with status 1.
void gpt2_build_from_checkpoint(GPT2* model, const char* checkpoint_path);
void fill_in_parameter_sizes(size_t* param_sizes, GPT2Config config);
float* malloc_and_point_parameters(ParameterTensors* params, size_t* param_sizes, int on_device);

void fill_in_activation_sizes(size_t* act_sizes, int B, int T, GPT2Config config);
float* malloc_and_point_activations(ActivationTensors* acts, const size_t* act_sizes);
// One zero-filled device block for n views, carved back to back in the order given.
float* malloc_and_point(float** targets[], const size_t* act_sizes, int n);

// Queues the whole pass on the default stream; the logits end up in model->acts.output.
void gpt2_forward(GPT2* model, int* inputs, int B, int T);
void gpt2_free(GPT2* model);
