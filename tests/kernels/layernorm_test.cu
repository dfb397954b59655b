// The baseline layer normalisation through its launcher on device buffers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/layernorm.h"
#include "tests/support/closeness.h"
#include "tests/support/device_buffer.h"

namespace {

// The kernel's arithmetic in its order: plain sum for the mean, fused squares for the
// population variance, rsqrtf, then one fused multiply-add per output.
std::vector<float> layernorm_reference(const std::vector<float>& inp,
                                       const std::vector<float>& weight,
                                       const std::vector<float>& bias, int rows, int C) {
  std::vector<float> out(inp.size());
  for (int r = 0; r < rows; r++) {
    const float* x = inp.data() + static_cast<size_t>(r) * C;  // inp may be empty (C = 0)
    float sum = 0.0f;
    for (int i = 0; i < C; i++) sum = sum + x[i];
    const float m = sum / static_cast<float>(C);
    float v = 0.0f;
    for (int i = 0; i < C; i++) v = fmaf(x[i] - m, x[i] - m, v);
    v = v / static_cast<float>(C);
    const float s = rsqrtf(v + 1e-5f);
    for (int i = 0; i < C; i++) out[r * C + i] = fmaf(s * (x[i] - m), weight[i], bias[i]);
  }
  return out;
}

struct LayernormRun {
  std::vector<float> out;  // B * T * C values, then 64 guard elements
  std::vector<float> mean, rstd;
};

// One launch; the statistics pointers are one-float device buffers holding 42, or null.
LayernormRun run_layernorm(const std::vector<float>& inp, const std::vector<float>& weight,
                           const std::vector<float>& bias, int B, int T, int C,
                           bool null_stats = false) {
  const auto d_inp = to_device(inp), d_w = to_device(weight), d_b = to_device(bias);
  const auto d_out = to_device(guarded(inp.size()));
  const auto d_mean = to_device(std::vector<float>{42.0f});
  const auto d_rstd = to_device(std::vector<float>{42.0f});
  layernorm_forward(d_out.get(), null_stats ? nullptr : d_mean.get(),
                    null_stats ? nullptr : d_rstd.get(), d_inp.get(), d_w.get(), d_b.get(), B, T,
                    C);
  return LayernormRun{to_host(d_out, inp.size() + 64), to_host(d_mean, 1), to_host(d_rstd, 1)};
}

struct Shape {
  int B, T, C;
};

class LayernormShape : public testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Exact bits of the stated order, every row once, nothing past the rows, and a float64
// check that the order is the normalisation it claims to be. The baseline states no channel
// limit.
TEST_P(LayernormShape, MatchesTheStatedArithmetic) {
  const auto [B, T, C] = GetParam();
  ASSERT_EQ(layernorm_max_channels, INT_MAX);
  const int rows = B * T;
  const std::vector<float> inp = random_floats(rows * C, 10, -3.0f, 5.0f);
  const std::vector<float> weight = random_floats(C, 11, 0.5f, 1.5f);
  const std::vector<float> bias = random_floats(C, 12);
  const LayernormRun run = run_layernorm(inp, weight, bias, B, T, C);
  EXPECT_EQ(cudaGetLastError(), rows == 0 ? cudaErrorInvalidConfiguration : cudaSuccess);
  const std::vector<float> expected = layernorm_reference(inp, weight, bias, rows, C);
  Closeness normalised("out");
  for (int r = 0; r < rows; r++) {
    double mean = 0.0, var = 0.0;
    for (int i = 0; i < C; i++) mean += inp[r * C + i];
    mean /= C;
    for (int i = 0; i < C; i++) var += (inp[r * C + i] - mean) * (inp[r * C + i] - mean);
    var /= C;
    for (int i = 0; i < C; i++) {
      const int j = r * C + i;
      ASSERT_EQ(bits(run.out[j]), bits(expected[j])) << "row " << r << " channel " << i;
      const double y = (inp[j] - mean) / std::sqrt(var + 1e-5) * weight[i] + bias[i];
      normalised.add(j, run.out[j], y, 1e-6 * (1.0 + std::fabs(y)));
    }
  }
  EXPECT_TRUE(normalised.result());
  EXPECT_TRUE(guard_intact(run.out, rows * C));
  EXPECT_EQ(run.mean[0], 42.0f);
  EXPECT_EQ(run.rstd[0], 42.0f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LayernormShape,
                         testing::Values(Shape{4, 64, 24},  // grid (1, 4, 1)
                                         Shape{3, 5, 7}, Shape{17, 18, 3}, Shape{1, 1, 1},
                                         Shape{2, 3, 768}, Shape{2, 3, 0},  // runs, writes nothing
                                         Shape{0, 4, 8}, Shape{4, 0, 8}),   // refused
                         [](const testing::TestParamInfo<Shape>& info) {
                           const Shape& s = info.param;
                           return "B" + std::to_string(s.B) + "_T" + std::to_string(s.T) + "_C" +
                                  std::to_string(s.C);
                         });

// A row of ones (m = 1, v = 0) and any single-channel row normalise to exactly 0.
struct BiasCase {
  const char* name;
  int C;
  std::vector<float> inp;  // two rows
};

class OutputIsBias : public testing::TestWithParam<BiasCase> {};

TEST_P(OutputIsBias, Exactly) {
  const BiasCase& c = GetParam();
  const std::vector<float> weight = random_floats(c.C, 13, 0.5f, 1.5f);
  const std::vector<float> bias = random_floats(c.C, 14);
  const LayernormRun run = run_layernorm(c.inp, weight, bias, 1, 2, c.C);
  for (int r = 0; r < 2; r++) {
    for (int i = 0; i < c.C; i++) ASSERT_EQ(bits(run.out[r * c.C + i]), bits(bias[i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutputIsBias,
    testing::Values(BiasCase{"ones_768", 768, std::vector<float>(2 * 768, 1.0f)},
                    BiasCase{"one_channel", 1, {-3.75f, 1e30f}}),
    [](const testing::TestParamInfo<BiasCase>& info) { return std::string(info.param.name); });

TEST(Layernorm, VarianceDividesByC) {
  // Row (1, 3): mean 2, variance ((-1)^2 + 1^2) / 2 = 1, not 2.
  const LayernormRun run = run_layernorm({1.0f, 3.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, 1, 1, 2);
  const float s = rsqrtf(1.0f + 1e-5f);
  EXPECT_EQ(bits(run.out[0]), bits(-s));
  EXPECT_EQ(bits(run.out[1]), bits(s));
}

TEST(Layernorm, NullStatisticsPointersWork) {
  const std::vector<float> inp = random_floats(3 * 4 * 9, 15);
  const std::vector<float> weight = random_floats(9, 16), bias = random_floats(9, 17);
  const LayernormRun with = run_layernorm(inp, weight, bias, 3, 4, 9);
  const LayernormRun without = run_layernorm(inp, weight, bias, 3, 4, 9, true);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(bits(without.out), bits(with.out));
}

TEST(Layernorm, NanOrInfinitySpoilsOnlyItsRow) {
  const int B = 2, T = 3, C = 16;
  std::vector<float> inp = random_floats(B * T * C, 18);
  const std::vector<float> weight = random_floats(C, 19), bias = random_floats(C, 20);
  const std::vector<float> expected = layernorm_reference(inp, weight, bias, B * T, C);
  inp[(1 * T + 2) * C + 5] = std::numeric_limits<float>::quiet_NaN();
  inp[(0 * T + 1) * C + 3] = std::numeric_limits<float>::infinity();
  const LayernormRun run = run_layernorm(inp, weight, bias, B, T, C);
  for (int r = 0; r < B * T; r++) {
    const bool spoilt = r == 1 * T + 2 || r == 0 * T + 1;
    for (int i = 0; i < C; i++) {
      const float y = run.out[r * C + i];
      if (spoilt) {
        ASSERT_TRUE(std::isnan(y)) << "row " << r << " channel " << i;
      } else {
        ASSERT_EQ(bits(y), bits(expected[r * C + i])) << "row " << r << " channel " << i;
      }
    }
  }
}

}  // namespace
