// The constant-memory layer normalisation through its launcher, against the baseline launcher
// on the same data, and what its uploads leave in the two constant-memory arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/layernorm.h"
#include "tests/support/device_buffer.h"
#include "tests/variants/variants.h"

namespace {

using Launcher = void (*)(float*, float*, float*, float*, float*, float*, int, int, int);

struct LayernormRun {
  std::vector<float> out;  // B * T * C values, then 64 guard elements
  float mean, rstd;        // the one-float statistics views, 42 before the launch
};

LayernormRun run_layernorm(Launcher launcher, const std::vector<float>& inp,
                           const std::vector<float>& weight, const std::vector<float>& bias, int B,
                           int T, int C) {
  const auto d_inp = to_device(inp), d_w = to_device(weight), d_b = to_device(bias);
  const auto d_out = to_device(guarded(inp.size()));
  const auto d_mean = to_device(std::vector<float>{42.0f});
  const auto d_rstd = to_device(std::vector<float>{42.0f});
  launcher(d_out.get(), d_mean.get(), d_rstd.get(), d_inp.get(), d_w.get(), d_b.get(), B, T, C);
  return LayernormRun{to_host(d_out, inp.size() + 64), to_host(d_mean, 1)[0],
                      to_host(d_rstd, 1)[0]};
}

// Leftovers of earlier uploads, recognisable in the arrays afterwards.
void fill_constant_arrays() {
  std::fill(d_weight, d_weight + constmem_layernorm_max_channels, from_bits(guard_bits));
  std::fill(d_bias, d_bias + constmem_layernorm_max_channels, from_bits(guard_bits));
}

// Elements [0, C) of the array hold `values`, the rest still the fill.
void expect_upload(const float* array, const std::vector<float>& values, int C) {
  for (int i = 0; i < constmem_layernorm_max_channels; i++) {
    ASSERT_EQ(bits(array[i]), i < C ? bits(values[i]) : guard_bits) << "element " << i;
  }
}

class ConstmemLayernormChannels : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Bit for bit the baseline's output, with weight and bias taken from the uploads; only the
// first C elements of each array are written, and the statistics views are not touched. The
// channels go up to the stated limit, 768.
TEST_P(ConstmemLayernormChannels, MatchesTheBaselineBitForBit) {
  const int B = 3, T = 5, C = GetParam();
  ASSERT_EQ(constmem_layernorm_max_channels, 768);
  const std::vector<float> inp = random_floats(B * T * C, 60 + C, -3.0f, 5.0f);
  const std::vector<float> weight = random_floats(C, 61 + C, 0.5f, 1.5f);
  const std::vector<float> bias = random_floats(C, 62 + C);
  fill_constant_arrays();
  const LayernormRun got = run_layernorm(constmem_layernorm_forward, inp, weight, bias, B, T, C);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const LayernormRun want = run_layernorm(layernorm_forward, inp, weight, bias, B, T, C);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(bits(got.out), bits(want.out));
  EXPECT_TRUE(guard_intact(got.out, inp.size()));
  EXPECT_EQ(got.mean, 42.0f);
  EXPECT_EQ(got.rstd, 42.0f);
  expect_upload(d_weight, weight, C);
  expect_upload(d_bias, bias, C);
}

INSTANTIATE_TEST_SUITE_P(Channels, ConstmemLayernormChannels,
                         testing::Values(1, 2, 31, 32, 33, 100, 767, 768),
                         [](const testing::TestParamInfo<int>& info) {
                           return "C" + std::to_string(info.param);
                         });

TEST(ConstmemLayernorm, RowOfOnesGivesExactlyTheBias) {
  const int B = 2, T = 3, C = 768;
  const std::vector<float> bias = random_floats(C, 63);
  const auto d_inp = to_device(std::vector<float>(B * T * C, 1.0f));
  const auto d_w = to_device(random_floats(C, 64)), d_b = to_device(bias);
  const auto d_out = to_device(guarded(B * T * C));
  constmem_layernorm_forward(d_out.get(), nullptr, nullptr, d_inp.get(), d_w.get(), d_b.get(), B, T,
                             C);  // null statistics pointers work too
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> out = to_host(d_out, B * T * C + 64);
  for (int r = 0; r < B * T; r++) {
    for (int i = 0; i < C; i++) ASSERT_EQ(bits(out[r * C + i]), bits(bias[i])) << r << " " << i;
  }
  EXPECT_TRUE(guard_intact(out, B * T * C));
}

// Two layer normalisations in a row, as the first and second of a layer: each launch uploads
// its own weight and bias, so each output is the baseline's with its own parameters.
TEST(ConstmemLayernorm, ConsecutiveLaunchesUseTheirOwnWeights) {
  const int B = 2, T = 4, C = 768;
  const std::vector<float> inp = random_floats(B * T * C, 65, -2.0f, 2.0f);
  const std::vector<float> w1 = random_floats(C, 66), b1 = random_floats(C, 67);
  const std::vector<float> w2 = random_floats(C, 68), b2 = random_floats(C, 69);
  const auto d_inp = to_device(inp);
  const auto d_w1 = to_device(w1), d_b1 = to_device(b1), d_w2 = to_device(w2), d_b2 = to_device(b2);
  const auto d_out1 = to_device(guarded(B * T * C)), d_out2 = to_device(guarded(B * T * C));
  constmem_layernorm_forward(d_out1.get(), nullptr, nullptr, d_inp.get(), d_w1.get(), d_b1.get(), B,
                             T, C);
  constmem_layernorm_forward(d_out2.get(), nullptr, nullptr, d_inp.get(), d_w2.get(), d_b2.get(), B,
                             T, C);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> out1 = to_host(d_out1, B * T * C + 64);
  const std::vector<float> out2 = to_host(d_out2, B * T * C + 64);
  EXPECT_EQ(bits(out1), bits(run_layernorm(layernorm_forward, inp, w1, b1, B, T, C).out));
  EXPECT_EQ(bits(out2), bits(run_layernorm(layernorm_forward, inp, w2, b2, B, T, C).out));
  EXPECT_NE(bits(out1), bits(out2));
}

// A smaller C after a larger one overwrites only its own C elements; the kernel reads only
// those, so the leftovers past C change nothing.
TEST(ConstmemLayernorm, SmallerUploadKeepsTheRestOfTheArrays) {
  const int B = 2, T = 3;
  const std::vector<float> w_wide = random_floats(768, 70), b_wide = random_floats(768, 71);
  const std::vector<float> inp = random_floats(B * T * 5, 72), w = random_floats(5, 73),
                           b = random_floats(5, 74);
  run_layernorm(constmem_layernorm_forward, random_floats(B * T * 768, 75), w_wide, b_wide, B, T,
                768);
  const LayernormRun got = run_layernorm(constmem_layernorm_forward, inp, w, b, B, T, 5);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int i = 0; i < 768; i++) {
    ASSERT_EQ(bits(d_weight[i]), bits(i < 5 ? w[i] : w_wide[i])) << i;
    ASSERT_EQ(bits(d_bias[i]), bits(i < 5 ? b[i] : b_wide[i])) << i;
  }
  EXPECT_EQ(bits(got.out), bits(run_layernorm(layernorm_forward, inp, w, b, B, T, 5).out));
}

// An empty batch: the copies still run before the launch, which the runtime refuses; nothing
// is written. C = 0: two empty copies and a launch that writes nothing.
struct Empty {
  int B, T, C;
  cudaError_t error;
};

class ConstmemLayernormEmpty : public testing::TestWithParam<Empty> {};

TEST_P(ConstmemLayernormEmpty, UploadsAndWritesNothing) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const auto [B, T, C, error] = GetParam();
  const std::vector<float> weight = random_floats(std::max(C, 1), 76);
  const std::vector<float> bias = random_floats(std::max(C, 1), 77);
  const auto d_inp = to_device(random_floats(std::max(B * T * C, 1), 78));
  const auto d_w = to_device(weight), d_b = to_device(bias);
  const auto d_out = to_device(guarded(0));
  fill_constant_arrays();
  constmem_layernorm_forward(d_out.get(), nullptr, nullptr, d_inp.get(), d_w.get(), d_b.get(), B, T,
                             C);
  EXPECT_EQ(cudaGetLastError(), error);
  EXPECT_TRUE(guard_intact(to_host(d_out, 64), 0));
  expect_upload(d_weight, weight, C);
  expect_upload(d_bias, bias, C);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConstmemLayernormEmpty,
                         testing::Values(Empty{0, 4, 16, cudaErrorInvalidConfiguration},
                                         Empty{4, 0, 768, cudaErrorInvalidConfiguration},
                                         Empty{3, 5, 0, cudaSuccess}),
                         [](const testing::TestParamInfo<Empty>& info) {
                           const Empty& s = info.param;
                           return "B" + std::to_string(s.B) + "_T" + std::to_string(s.T) + "_C" +
                                  std::to_string(s.C);
                         });

}  // namespace
