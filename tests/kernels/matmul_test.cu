// The baseline matrix multiply through its launcher on device buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernels/matmul.h"
#include "tests/support/closeness.h"
#include "tests/support/device_buffer.h"

namespace {

struct Shape {
  int B, T, C, OC;
  bool has_bias;
};

class MatmulShape : public testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Exact bits of the fused sum from the bias, and a float64 reference within the rounding
// bound of C + 1 fused steps, so that no indexing fault can hide; nothing past the outputs.
TEST_P(MatmulShape, MatchesFloat64AndTheStatedSum) {
  const auto [B, T, C, OC, has_bias] = GetParam();
  const int rows = B * T;
  const std::vector<float> inp = random_floats(rows * C, 30);
  const std::vector<float> weight = random_floats(OC * C, 31);
  const std::vector<float> bias = random_floats(OC, 32);
  const auto d_inp = to_device(inp), d_w = to_device(weight), d_b = to_device(bias);
  const auto d_out = to_device(guarded(rows * OC));
  matmul_forward(d_out.get(), d_inp.get(), d_w.get(), has_bias ? d_b.get() : nullptr, B, T, C, OC);
  EXPECT_EQ(cudaGetLastError(), rows == 0 || OC == 0 ? cudaErrorInvalidConfiguration : cudaSuccess);
  const std::vector<float> out = to_host(d_out, rows * OC + 64);
  Closeness f64("out");
  for (int r = 0; r < rows; r++) {
    for (int o = 0; o < OC; o++) {
      float acc = has_bias ? bias[o] : 0.0f;
      double sum = acc, magnitude = std::fabs(acc);
      for (int i = 0; i < C; i++) {
        acc = fmaf(inp[r * C + i], weight[o * C + i], acc);
        sum += static_cast<double>(inp[r * C + i]) * weight[o * C + i];
        magnitude += std::fabs(static_cast<double>(inp[r * C + i]) * weight[o * C + i]);
      }
      const float y = out[r * OC + o];
      ASSERT_EQ(bits(y), bits(acc)) << "row " << r << " channel " << o;
      f64.add(r * OC + o, y, sum, (C + 1) * 0x1p-24 * magnitude);
    }
  }
  EXPECT_TRUE(f64.result());
  EXPECT_TRUE(guard_intact(out, rows * OC));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatmulShape,
    testing::Values(Shape{1, 1, 1, 1, true}, Shape{3, 5, 7, 9, true}, Shape{3, 5, 7, 9, false},
                    Shape{17, 3, 4, 5, true}, Shape{2, 9, 33, 17, true},
                    Shape{4, 64, 16, 2304, true},  // grid (1, 8, 288)
                    Shape{1, 2, 3, 50257, false},  // grid z 6283, the logits' width
                    Shape{2, 3, 0, 5, true},       // empty sum: exactly the bias
                    Shape{2, 3, 0, 5, false},      // empty sum: +0.0
                    Shape{0, 4, 8, 8, true}, Shape{4, 0, 8, 8, true},
                    Shape{4, 4, 8, 0, true}),  // refused
    [](const testing::TestParamInfo<Shape>& info) {
      const Shape& s = info.param;
      return "B" + std::to_string(s.B) + "_T" + std::to_string(s.T) + "_C" + std::to_string(s.C) +
             "_OC" + std::to_string(s.OC) + (s.has_bias ? "" : "_no_bias");
    });

TEST(Matmul, BiasIsTheStartValue) {
  // Each fused step rounds 1 + 2^-24 back to 1; adding the bias last would give 1 + 2^-23.
  const auto d_inp = to_device(std::vector<float>{0x1p-24f, 0x1p-24f});
  const auto d_w = to_device(std::vector<float>{1.0f, 1.0f});
  const auto d_b = to_device(std::vector<float>{1.0f});
  const auto d_out = to_device(guarded(1));
  matmul_forward(d_out.get(), d_inp.get(), d_w.get(), d_b.get(), 1, 1, 2, 1);
  const std::vector<float> out = to_host(d_out, 1 + 64);
  EXPECT_EQ(bits(out[0]), bits(1.0f));
  EXPECT_TRUE(guard_intact(out, 1));
}

// The stated limit is the grid's: at matmul_max_out_channels every output is written, one more
// is refused and writes nothing.
TEST(MatmulLimits, OutChannelsAreWhatTheGridTakes) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (const int OC : {matmul_max_out_channels, matmul_max_out_channels + 1}) {
    const size_t n = static_cast<size_t>(OC);
    const auto d_inp = to_device(std::vector<float>{2.0f});
    const auto d_w = to_device(std::vector<float>(n, 1.5f));
    const auto d_out = to_device(guarded(n));
    matmul_forward(d_out.get(), d_inp.get(), d_w.get(), nullptr, 1, 1, 1, OC);
    const bool runs = OC == matmul_max_out_channels;
    EXPECT_EQ(cudaGetLastError(), runs ? cudaSuccess : cudaErrorInvalidConfiguration) << OC;
    const std::vector<float> out = to_host(d_out, n + 64);
    EXPECT_EQ(std::count(out.begin(), out.begin() + OC, 3.0f), runs ? OC : 0) << OC;
    EXPECT_TRUE(guard_intact(out, runs ? n : 0)) << OC;
  }
}

}  // namespace
