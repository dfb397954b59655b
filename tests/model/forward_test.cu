// The forward pass: its checks, when it allocates, the zero fill, and every launcher call
// checked against its named inputs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gpt2.h"
#include "tests/model/model_support.h"
#include "tests/support/closeness.h"
#include "tests/support/process_status.h"
#include "utils/cuda_utils.h"

namespace {

std::vector<float> random_params(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> p(n);
  for (float& x : p) x = dist(gen);
  return p;
}

// Loads a random-weight model of the given shape (header order), written by the test.
void load_model(GPT2* model, const HeaderDims& dims, uint32_t seed = 7) {
  const std::string path =
      write_checkpoint("model", dims, random_params(parameter_count(dims), seed));
  gpt2_build_from_checkpoint(model, path.c_str());
}

std::vector<float> device_floats(const float* p, size_t n) {
  std::vector<float> host(n);
  EXPECT_EQ(cudaMemcpy(host.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

std::vector<uint32_t> device_bits(const float* p, size_t n) {
  std::vector<uint32_t> out(n);
  const std::vector<float> host = device_floats(p, n);
  for (size_t i = 0; i < n; i++) out[i] = bits(host[i]);
  return out;
}

std::vector<int> ids(int n, int V, uint32_t seed = 3) {
  std::mt19937 gen(seed);
  std::vector<int> out(n);
  for (int& x : out) x = static_cast<int>(gen() % static_cast<uint32_t>(V));
  return out;
}

// maxT 8, V 10, L 1, NH 2, C 4, Vp 16.
const HeaderDims small_dims{8, 10, 1, 2, 4, 16};

TEST(ForwardChecks, UninitialisedModelIsReportedFirst) {
  GPT2 model;
  std::memset(&model, 0, sizeof model);
  model.config = config_of(small_dims);
  int inputs[2] = {-1, 99};  // out of range too, but the model check comes first
  const Outcome o = run_expecting_exit([&] { gpt2_forward(&model, inputs, 1, 2); }, 1);
  EXPECT_EQ(o.out, "GPT2 - Error: model was not initialized properly.\n");
  EXPECT_EQ(o.err, "");
}

struct TokenCase {
  const char* name;
  int position;  // of B*T = 6
  int id;
  bool accepted;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenIds : public testing::TestWithParam<TokenCase> {};

// The bound is V, not Vp; a rejected id stops the pass before it allocates anything (the
// allocation line would be on standard output).
TEST_P(TokenIds, AreCheckedAgainstTheRealVocabulary) {
  const TokenCase& c = GetParam();
  GPT2 model;
  load_model(&model, small_dims);
  std::vector<int> inputs{1, 2, 3, 4, 5, 6};
  inputs[static_cast<size_t>(c.position)] = c.id;
  if (c.accepted) {
    const int saved = begin_stdout_capture();
    gpt2_forward(&model, inputs.data(), 2, 3);
    EXPECT_EQ(end_stdout_capture(saved), "GPT2 - Allocated 0 MiB for activations\n");
    gpt2_free(&model);
    return;
  }
  const Outcome o = run_expecting_exit([&] { gpt2_forward(&model, inputs.data(), 2, 3); }, 1);
  EXPECT_EQ(o.err, "GPT2 - Error: condition 0 <= inputs[i] && inputs[i] < V failed: i=" +
                       std::to_string(c.position) + ", inputs[i]=" + std::to_string(c.id) +
                       ", V=10\n");
  EXPECT_EQ(o.out, "");
  gpt2_free(&model);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, TokenIds,
    testing::Values(TokenCase{"zero", 0, 0, true}, TokenCase{"v_minus_one", 3, 9, true},
                    TokenCase{"v", 2, 10, false}, TokenCase{"padding_id", 1, 15, false},
                    TokenCase{"minus_one", 0, -1, false},
                    TokenCase{"v_in_the_last_position", 5, 10, false}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

struct ShapeCase {
  const char* name;
  GPT2Config config;
  int B, T;
  const char* message;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class BatchShape : public testing::TestWithParam<ShapeCase> {};

// Shapes for which the pass's 32-bit sizes and offsets would overflow, or that it cannot run,
// are refused before the token ids are read (the test passes none).
TEST_P(BatchShape, IsRefusedBeforeAnythingElse) {
  const ShapeCase& c = GetParam();
  GPT2 model;
  std::memset(&model, 0, sizeof model);
  model.config = c.config;
  float dummy = 0.0f;
  model.params_memory = &dummy;
  const Outcome o = run_expecting_exit([&] { gpt2_forward(&model, nullptr, c.B, c.T); }, 1);
  EXPECT_EQ(o.err, c.message);
  EXPECT_EQ(o.out, "");
}

// Field order: maxT, V, Vp, L, NH, C.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BatchShape,
    testing::Values(
        ShapeCase{"batch_zero",
                  {8, 10, 16, 1, 2, 4},
                  0,
                  3,
                  "GPT2 - Error: condition B >= 1 && T >= 1 failed: B=0, T=3\n"},
        ShapeCase{"sequence_zero",
                  {8, 10, 16, 1, 2, 4},
                  2,
                  0,
                  "GPT2 - Error: condition B >= 1 && T >= 1 failed: B=2, T=0\n"},
        ShapeCase{"batch_negative",
                  {8, 10, 16, 1, 2, 4},
                  -2,
                  3,
                  "GPT2 - Error: condition B >= 1 && T >= 1 failed: B=-2, T=3\n"},
        ShapeCase{"sequence_beyond_max",
                  {8, 10, 16, 1, 2, 4},
                  1,
                  9,
                  "GPT2 - Error: condition T <= maxT failed: T=9, maxT=8\n"},
        // L 3, C 2, NH 2, Vp 16, T 1: B*T*4*C = 8B and (L-1)*B*T*4*C = 16B.
        ShapeCase{"mlp_slice",
                  {8, 10, 16, 3, 2, 2},
                  1 << 28,
                  1,
                  "GPT2 - Error: condition B*T*4*C < 2^31 failed: B=268435456, T=1\n"},
        ShapeCase{"mlp_layer_offset",
                  {8, 10, 16, 3, 2, 2},
                  1 << 27,
                  1,
                  "GPT2 - Error: condition (L-1)*B*T*4*C < 2^31 failed: B=134217728, T=1\n"},
        // T 64: B*NH*T*T = 8192B, (L-1)*B*NH*T*T = 16384B, B*T*4*C = 512B.
        ShapeCase{"attention_slice",
                  {64, 10, 16, 3, 2, 2},
                  1 << 18,
                  64,
                  "GPT2 - Error: condition B*NH*T*T < 2^31 failed: B=262144, T=64\n"},
        ShapeCase{"attention_layer_offset",
                  {64, 10, 16, 3, 2, 2},
                  1 << 17,
                  64,
                  "GPT2 - Error: condition (L-1)*B*NH*T*T < 2^31 failed: B=131072, T=64\n"},
        // Vp 2^20: B*T*Vp reaches 2^31 first.
        ShapeCase{"logits",
                  {8, 10, 1 << 20, 1, 2, 2},
                  1 << 11,
                  1,
                  "GPT2 - Error: condition B*T*Vp < 2^31 failed: B=2048, T=1\n"},
        // C 2^31 - 1: B*T*4*C is past 2^63 (a signed 64-bit product would wrap to a negative
        // one, and every later product here is below 2^31) and then past 2^64.
        ShapeCase{"mlp_slice_past_2_63",
                  {1, 1, 1, 1, 1, 2147483647},
                  2147483647,
                  1,
                  "GPT2 - Error: condition B*T*4*C < 2^31 failed: B=2147483647, T=1\n"},
        ShapeCase{"mlp_slice_past_2_64",
                  {2147483647, 1, 1, 1, 1, 2147483647},
                  2147483647,
                  2147483647,
                  "GPT2 - Error: condition B*T*4*C < 2^31 failed: B=2147483647, "
                  "T=2147483647\n"}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// The views that no kernel of the baseline writes keep the zeros of the allocation.
void expect_unwritten_views_zero(const GPT2& model, int B, int T) {
  const ActivationTensors& a = model.acts;
  for (const float* p : {a.ln1_mean, a.ln1_rstd, a.ln2_mean, a.ln2_rstd, a.lnf_mean, a.lnf_rstd}) {
    EXPECT_EQ(device_bits(p, 1), std::vector<uint32_t>{0u});
  }
  EXPECT_EQ(device_bits(a.losses, static_cast<size_t>(B * T)),
            std::vector<uint32_t>(static_cast<size_t>(B * T), 0u));
  const int NH = model.config.num_heads, L = model.config.num_layers;
  const std::vector<uint32_t> att = device_bits(a.att, static_cast<size_t>(L) * B * NH * T * T);
  for (size_t row = 0; row < att.size() / static_cast<size_t>(T); row++) {
    const int t = static_cast<int>(row % static_cast<size_t>(T));
    for (int t2 = t + 1; t2 < T; t2++) {
      ASSERT_EQ(att[row * static_cast<size_t>(T) + static_cast<size_t>(t2)], 0u)
          << "att row " << row << " key " << t2;
    }
  }
}

void expect_views_carved(const GPT2& model, int B, int T) {
  size_t sizes[NUM_ACTIVATION_TENSORS];
  fill_in_activation_sizes(sizes, B, T, model.config);
  EXPECT_EQ(std::vector<size_t>(model.act_sizes, model.act_sizes + NUM_ACTIVATION_TENSORS),
            std::vector<size_t>(sizes, sizes + NUM_ACTIVATION_TENSORS));
  size_t total = 0;
  for (size_t s : sizes) total += s;
  EXPECT_EQ(model.num_activations, total);
  EXPECT_EQ(model.acts.encoded, model.acts_memory);
  EXPECT_EQ(model.acts.output + sizes[20], model.acts_memory + total);
  EXPECT_EQ(model.batch_size, B);
  EXPECT_EQ(model.seq_len, T);
  EXPECT_NE(model.inputs, nullptr);
  EXPECT_NE(model.cpu_losses, nullptr);
}

// B 4 T 2, then the same again, then B 2 T 4 (same B*T), a smaller shape, and the first
// shape once more. Before each reallocation the old block is dirtied, so a new block that
// reuses its memory without the zero fill would show it.
TEST(Reallocation, OnEveryChangeOfBOrTWithAFreshZeroedBlock) {
  GPT2 model;
  load_model(&model, HeaderDims{8, 10, 2, 2, 4, 16});
  const std::vector<int> first = ids(8, 10);
  std::vector<int> inputs = first;

  int saved = begin_stdout_capture();
  gpt2_forward(&model, inputs.data(), 4, 2);
  EXPECT_EQ(end_stdout_capture(saved), "GPT2 - Allocated 0 MiB for activations\n");
  expect_views_carved(model, 4, 2);
  expect_unwritten_views_zero(model, 4, 2);
  EXPECT_EQ(bits(model.mean_loss), bits(-1.0f));
  const std::vector<uint32_t> logits = device_bits(model.acts.output, 4 * 2 * 16);

  // Same shape: nothing allocated or printed, the same logits bit for bit.
  float* const block = model.acts_memory;
  int* const device_ids = model.inputs;
  saved = begin_stdout_capture();
  gpt2_forward(&model, inputs.data(), 4, 2);
  EXPECT_EQ(end_stdout_capture(saved), "");
  EXPECT_EQ(model.acts_memory, block);
  EXPECT_EQ(model.inputs, device_ids);
  EXPECT_EQ(device_bits(model.acts.output, 4 * 2 * 16), logits);
  EXPECT_EQ(bits(model.mean_loss), bits(-1.0f));

  struct Step {
    int B, T;
  };
  for (const Step s : {Step{2, 4}, Step{1, 2}, Step{4, 2}}) {
    ASSERT_EQ(cudaMemset(model.acts_memory, 0xFF, model.num_activations * sizeof(float)),
              cudaSuccess);
    inputs = ids(s.B * s.T, 10, static_cast<uint32_t>(s.B * 10 + s.T));
    if (s.B == 4) inputs = first;
    saved = begin_stdout_capture();
    gpt2_forward(&model, inputs.data(), s.B, s.T);
    EXPECT_EQ(end_stdout_capture(saved),
              "GPT2 - Reallocating activations for B=" + std::to_string(s.B) +
                  " T=" + std::to_string(s.T) + "\nGPT2 - Allocated 0 MiB for activations\n");
    expect_views_carved(model, s.B, s.T);
    expect_unwritten_views_zero(model, s.B, s.T);
  }
  // Back at the first shape and ids: the logits of the first pass again.
  EXPECT_EQ(device_bits(model.acts.output, 4 * 2 * 16), logits);
  gpt2_free(&model);
}

// ---- what the machine cannot back, and host memory in a kernel ----------------------------

// Under a data size limit 8 MiB above what the loaded model uses, an activation block of
// 28 MiB is out of memory: the allocation's diagnostic and exit status 1, not the
// out-of-memory killer.
TEST(ActivationAllocation, BeyondWhatTheProcessMayHaveIsTheOutOfMemoryDiagnostic) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory counts towards the data size limit";
#else
  GPT2 model;
  load_model(&model, HeaderDims{64, 256, 1, 4, 64, 256});
  std::vector<int> inputs = ids(64 * 64, 256);
  const Outcome o = run_expecting_exit(
      [&] {
        const rlim_t limit = process_status_bytes("VmData") + (size_t{8} << 20);
        const rlimit data{limit, limit};
        setrlimit(RLIMIT_DATA, &data);
        gpt2_forward(&model, inputs.data(), 64, 64);
      },
      1);
  EXPECT_TRUE(std::regex_match(o.out, std::regex("\\[CUDA ERROR\\] at file gpt2:[0-9]+:\n"
                                                 "out of memory\n")))
      << o.out;
  EXPECT_EQ(o.err, "");
  gpt2_free(&model);
#endif
}

// A pass whose token embedding lies in host memory: the encoder's launch is refused with one
// line on standard error, and the driver's next check reports the illegal address and exits 1.
TEST(HostMemoryInAKernel, IsAnIllegalAddressThatTheNextCheckReports) {
  GPT2 model;
  load_model(&model, small_dims);
  std::vector<float> host_wte(static_cast<size_t>(small_dims.Vp) * small_dims.C, 0.5f);
  model.params.wte = host_wte.data();
  std::vector<int> inputs = ids(2 * 3, small_dims.V);
  const Outcome o = run_expecting_exit(
      [&] {
        gpt2_forward(&model, inputs.data(), 2, 3);
        std::vector<float> logits(2 * 3 * small_dims.Vp);
        cudaCheck(cudaMemcpy(logits.data(), model.acts.output, logits.size() * sizeof(float),
                             cudaMemcpyDeviceToHost),
                  "corvane", 1);
      },
      1);
  char where[300];
  std::snprintf(where, sizeof where,
                "kernel encoder_forward_kernel(float*, int const*, float const*, float const*, "
                "int, int, int), argument 3: %p is ",
                static_cast<void*>(host_wte.data()));
  EXPECT_EQ(o.out,
            "GPT2 - Allocated 0 MiB for activations\n[CUDA ERROR] at file corvane:1:\n"
            "an illegal memory access was encountered: " +
                std::string(where) + "not device memory\n");
  EXPECT_EQ(o.err, "corvane stand-in: " + std::string(where) +
                       "neither null nor in a device block nor in a __constant__ variable; the "
                       "launch is refused\n");
  gpt2_free(&model);
}

TEST(Reallocation, AllocationLineRoundsTheBlockDownToWholeMebibytes) {
  // maxT 64, V Vp 256, L 1, NH 4, C 64: a block of 1,836,056 bytes (1.75 MiB) at B 4, T 64.
  GPT2 model;
  load_model(&model, HeaderDims{64, 256, 1, 4, 64, 256});
  std::vector<int> inputs = ids(4 * 64, 256);
  size_t sizes[NUM_ACTIVATION_TENSORS];
  fill_in_activation_sizes(sizes, 4, 64, model.config);
  size_t total = 0;
  for (size_t s : sizes) total += s;
  ASSERT_EQ(total, 459014u);
  const int saved = begin_stdout_capture();
  gpt2_forward(&model, inputs.data(), 4, 64);
  EXPECT_EQ(end_stdout_capture(saved), "GPT2 - Allocated 1 MiB for activations\n");
  gpt2_free(&model);
}

// ---- every call of the launch table against a float64 evaluation of its named inputs ----

double layernorm_at(const float* x, const float* w, const float* b, int C, int i) {
  double mean = 0.0;
  for (int c = 0; c < C; c++) mean += x[c];
  mean /= C;
  double var = 0.0;
  for (int c = 0; c < C; c++) var += (x[c] - mean) * (x[c] - mean);
  var /= C;
  return (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
}

std::vector<double> layernorm_ref(const float* x, const float* w, const float* b, int N, int C) {
  std::vector<double> out(static_cast<size_t>(N) * C);
  for (int n = 0; n < N; n++) {
    for (int c = 0; c < C; c++) out[n * C + c] = layernorm_at(x + n * C, w, b, C, c);
  }
  return out;
}

std::vector<double> matmul_ref(const float* inp, const float* w, const float* bias, int N, int C,
                               int OC) {
  std::vector<double> out(static_cast<size_t>(N) * OC);
  for (int n = 0; n < N; n++) {
    for (int o = 0; o < OC; o++) {
      double acc = bias ? bias[o] : 0.0;
      for (int c = 0; c < C; c++) acc += static_cast<double>(inp[n * C + c]) * w[o * C + c];
      out[n * OC + o] = acc;
    }
  }
  return out;
}

void expect_close(const std::vector<float>& actual, const std::vector<double>& ref,
                  const std::string& what) {
  EXPECT_TRUE(all_close(what, actual, ref, 1e-4, 1e-4));
}

void expect_sum(const std::vector<float>& actual, const float* a, const float* b,
                const std::string& what) {
  for (size_t i = 0; i < actual.size(); i++) {
    ASSERT_EQ(bits(actual[i]), bits(a[i] + b[i])) << what << " element " << i;
  }
}

TEST(LaunchTable, EveryCallReadsAndWritesTheViewsItNames) {
  // maxT 8, V 20, L 2, NH 2, C 8, Vp 24: two layers, padding rows in wte, B 2, T 5.
  const HeaderDims dims{8, 20, 2, 2, 8, 24};
  const int B = 2, T = 5, C = 8, NH = 2, HS = 4, L = 2, Vp = 24, N = B * T;
  GPT2 model;
  load_model(&model, dims, 11);
  std::vector<int> inputs = ids(N, 20, 5);
  gpt2_forward(&model, inputs.data(), B, T);
  EXPECT_EQ(bits(model.mean_loss), bits(-1.0f));

  const std::vector<float> p = device_floats(model.params_memory, model.num_parameters);
  auto param = [&](const float* view) { return p.data() + (view - model.params_memory); };
  const ParameterTensors& w = model.params;
  const ActivationTensors& a = model.acts;
  const size_t btc = static_cast<size_t>(N) * C;

  const std::vector<float> encoded = device_floats(a.encoded, btc);
  for (int n = 0; n < N; n++) {
    for (int c = 0; c < C; c++) {
      const float sum = param(w.wte)[inputs[n] * C + c] + param(w.wpe)[(n % T) * C + c];
      ASSERT_EQ(bits(encoded[n * C + c]), bits(sum)) << "encoded " << n << "," << c;
    }
  }

  std::vector<float> residual = encoded;
  for (int l = 0; l < L; l++) {
    const std::string at = " of layer " + std::to_string(l);
    const std::vector<float> ln1 = device_floats(a.ln1 + l * btc, btc);
    expect_close(ln1,
                 layernorm_ref(residual.data(), param(w.ln1w) + l * C, param(w.ln1b) + l * C, N, C),
                 "ln1" + at);

    // q, k, v per head, (B, NH, T, HS) each, from the (B, T, 3, NH, HS) projection.
    const std::vector<double> qkv = matmul_ref(ln1.data(), param(w.qkvw) + l * 3 * C * C,
                                               param(w.qkvb) + l * 3 * C, N, C, 3 * C);
    const std::vector<float> qkvr = device_floats(a.qkvr + l * 3 * btc, 3 * btc);
    std::vector<double> qkvr_ref(3 * btc);
    for (int b = 0; b < B; b++)
      for (int t = 0; t < T; t++)
        for (int s = 0; s < 3; s++)
          for (int h = 0; h < NH; h++)
            for (int d = 0; d < HS; d++)
              qkvr_ref[s * btc + ((b * NH + h) * T + t) * HS + d] =
                  qkv[(b * T + t) * 3 * C + s * C + h * HS + d];
    expect_close(qkvr, qkvr_ref, "qkvr" + at);

    // Causal softmax of the scaled scores, and the weighted values back in (B, T, C).
    const size_t att_n = static_cast<size_t>(B) * NH * T * T;
    const std::vector<float> att = device_floats(a.att + l * att_n, att_n);
    std::vector<double> att_ref(att_n, 0.0), atty_ref(btc, 0.0);
    const float* q = qkvr.data();
    const float* k = q + btc;
    const float* v = k + btc;
    for (int g = 0; g < B * NH; g++) {
      for (int t = 0; t < T; t++) {
        std::vector<double> s(static_cast<size_t>(t) + 1);
        double mx = -INFINITY, sum = 0.0;
        for (int t2 = 0; t2 <= t; t2++) {
          double dot = 0.0;
          for (int d = 0; d < HS; d++)
            dot += static_cast<double>(q[(g * T + t) * HS + d]) * k[(g * T + t2) * HS + d];
          s[t2] = dot / std::sqrt(static_cast<double>(HS));
          mx = std::max(mx, s[t2]);
        }
        for (int t2 = 0; t2 <= t; t2++) sum += std::exp(s[t2] - mx);
        const int b = g / NH, h = g % NH;
        for (int t2 = 0; t2 <= t; t2++) {
          const double pr = std::exp(s[t2] - mx) / sum;
          att_ref[(g * T + t) * T + t2] = pr;
          for (int d = 0; d < HS; d++)
            atty_ref[(b * T + t) * C + h * HS + d] += pr * v[(g * T + t2) * HS + d];
        }
      }
    }
    expect_close(att, att_ref, "att" + at);
    const std::vector<float> atty = device_floats(a.atty + l * btc, btc);
    expect_close(atty, atty_ref, "atty" + at);

    const std::vector<float> attproj = device_floats(a.attproj + l * btc, btc);
    expect_close(
        attproj,
        matmul_ref(atty.data(), param(w.attprojw) + l * C * C, param(w.attprojb) + l * C, N, C, C),
        "attproj" + at);
    const std::vector<float> residual2 = device_floats(a.residual2 + l * btc, btc);
    expect_sum(residual2, residual.data(), attproj.data(), "residual2" + at);

    const std::vector<float> ln2 = device_floats(a.ln2 + l * btc, btc);
    expect_close(
        ln2, layernorm_ref(residual2.data(), param(w.ln2w) + l * C, param(w.ln2b) + l * C, N, C),
        "ln2" + at);
    const std::vector<float> fch = device_floats(a.fch + l * 4 * btc, 4 * btc);
    expect_close(
        fch,
        matmul_ref(ln2.data(), param(w.fcw) + l * 4 * C * C, param(w.fcb) + l * 4 * C, N, C, 4 * C),
        "fch" + at);
    const std::vector<float> fch_gelu = device_floats(a.fch_gelu + l * 4 * btc, 4 * btc);
    std::vector<double> gelu_ref(4 * btc);
    for (size_t i = 0; i < gelu_ref.size(); i++) {
      const double x = fch[i];
      gelu_ref[i] = 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    }
    expect_close(fch_gelu, gelu_ref, "fch_gelu" + at);
    const std::vector<float> fcproj = device_floats(a.fcproj + l * btc, btc);
    expect_close(fcproj,
                 matmul_ref(fch_gelu.data(), param(w.fcprojw) + l * C * 4 * C,
                            param(w.fcprojb) + l * C, N, 4 * C, C),
                 "fcproj" + at);
    const std::vector<float> residual3 = device_floats(a.residual3 + l * btc, btc);
    expect_sum(residual3, residual2.data(), fcproj.data(), "residual3" + at);
    residual = residual3;
  }

  const std::vector<float> lnf = device_floats(a.lnf, btc);
  expect_close(lnf, layernorm_ref(residual.data(), param(w.lnfw), param(w.lnfb), N, C), "lnf");
  // The logits: all Vp columns from wte, padding rows included, and no bias.
  expect_close(device_floats(a.output, static_cast<size_t>(N) * Vp),
               matmul_ref(lnf.data(), param(w.wte), nullptr, N, C, Vp), "logits");
  gpt2_free(&model);
}

}  // namespace
