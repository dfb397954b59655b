// The tiled matrix multiply through its launcher, against its stated sum and against the
// baseline launcher on the same data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernels/matmul.h"
#include "tests/support/closeness.h"
#include "tests/support/device_buffer.h"
#include "tests/variants/variants.h"

namespace {

struct Shape {
  int B, T, C, OC;
  bool has_bias;
};

std::string num(int x) { return x < 0 ? "minus" + std::to_string(-x) : std::to_string(x); }

std::string shape_name(const testing::TestParamInfo<Shape>& info) {
  const Shape& s = info.param;
  return "B" + num(s.B) + "_T" + num(s.T) + "_C" + num(s.C) + "_OC" + num(s.OC) +
         (s.has_bias ? "" : "_no_bias");
}

std::vector<float> with_guard(std::vector<float> xs) {
  xs.resize(xs.size() + 64, from_bits(guard_bits));
  return xs;
}

class TiledMatmulShape : public testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Exact bits of the tiled order (fused steps from 0.0f in ascending k, the bias added last),
// a float64 reference within the rounding bound, agreement with the baseline (bias first) to
// rounding, and nothing written past the B*T x OC outputs. The shapes leave partial tiles on
// every axis: rows and columns past the matrix, positions along C past C.
TEST_P(TiledMatmulShape, MatchesTheStatedSumAndTheBaseline) {
  const auto [B, T, C, OC, has_bias] = GetParam();
  const int rows = B * T;
  const std::vector<float> inp = random_floats(rows * C, 50);
  const std::vector<float> weight = random_floats(OC * C, 51);
  const std::vector<float> bias = random_floats(OC, 52);
  // Guard NaNs right after both operands: a read past either one spoils an output.
  const auto d_inp = to_device(with_guard(inp)), d_w = to_device(with_guard(weight));
  const auto d_b = to_device(bias);
  const auto d_tiled = to_device(guarded(rows * OC)), d_base = to_device(guarded(rows * OC));
  const float* b = has_bias ? d_b.get() : nullptr;
  tiled_matmul_forward(d_tiled.get(), d_inp.get(), d_w.get(), b, B, T, C, OC);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  matmul_forward(d_base.get(), d_inp.get(), d_w.get(), b, B, T, C, OC);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> tiled = to_host(d_tiled, rows * OC + 64);
  const std::vector<float> base = to_host(d_base, rows * OC + 64);
  Closeness against_f64("out against float64"), against_base("out against the baseline");
  for (int r = 0; r < rows; r++) {
    for (int o = 0; o < OC; o++) {
      float acc = 0.0f;
      double sum = has_bias ? bias[o] : 0.0, magnitude = std::fabs(sum);
      for (int i = 0; i < C; i++) {
        acc = fmaf(inp[r * C + i], weight[o * C + i], acc);
        sum += static_cast<double>(inp[r * C + i]) * weight[o * C + i];
        magnitude += std::fabs(static_cast<double>(inp[r * C + i]) * weight[o * C + i]);
      }
      if (has_bias) acc = acc + bias[o];
      const float y = tiled[r * OC + o];
      const double bound = (C + 1) * 0x1p-24 * magnitude;
      ASSERT_EQ(bits(y), bits(acc)) << "row " << r << " column " << o;
      against_f64.add(r * OC + o, y, sum, bound);
      against_base.add(r * OC + o, y, base[r * OC + o], 2 * bound);
    }
  }
  EXPECT_TRUE(against_f64.result());
  EXPECT_TRUE(against_base.result());
  EXPECT_TRUE(guard_intact(tiled, rows * OC));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TiledMatmulShape,
    testing::Values(Shape{1, 1, 1, 1, true},        // one element in a 32 x 32 block
                    Shape{3, 11, 45, 37, true},     // 33 rows, 37 columns, 2 steps (13 of 32)
                    Shape{3, 11, 45, 37, false},    // the same without bias
                    Shape{2, 16, 64, 64, true},     // whole tiles, 2 steps
                    Shape{1, 31, 31, 31, true},     // everything inside one partial tile
                    Shape{5, 13, 100, 70, true},    // 65 rows, 70 columns, 4 steps (4 of 32)
                    Shape{1, 2, 769, 3, true},      // 25 steps, the last with 1 position
                    Shape{4, 64, 96, 2304, true}),  // the query-key-value shape at C = 96
    shape_name);

// C < 1: no step runs and nothing is read from the input or the weight (null pointers here);
// every output is exactly 0.0f + bias, or +0.0 without a bias.
class TiledMatmulEmptySum : public testing::TestWithParam<Shape> {};

TEST_P(TiledMatmulEmptySum, GivesTheBiasOrPositiveZero) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const auto [B, T, C, OC, has_bias] = GetParam();
  const int rows = B * T;
  std::vector<float> bias = random_floats(OC, 53);
  bias[0] = -0.0f;  // 0.0f + -0.0f = +0.0f
  const auto d_b = to_device(bias);
  const auto d_out = to_device(guarded(rows * OC));
  tiled_matmul_forward(d_out.get(), nullptr, nullptr, has_bias ? d_b.get() : nullptr, B, T, C, OC);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> out = to_host(d_out, rows * OC + 64);
  for (int r = 0; r < rows; r++) {
    for (int o = 0; o < OC; o++) {
      const float expected = has_bias ? 0.0f + bias[o] : 0.0f;
      ASSERT_EQ(bits(out[r * OC + o]), bits(expected)) << "row " << r << " column " << o;
    }
  }
  EXPECT_TRUE(guard_intact(out, rows * OC));
}

INSTANTIATE_TEST_SUITE_P(Shapes, TiledMatmulEmptySum,
                         testing::Values(Shape{2, 3, 0, 5, true}, Shape{2, 3, 0, 5, false},
                                         Shape{3, 17, -1, 40, true}, Shape{1, 2, -40, 3, false}),
                         shape_name);

TEST(TiledMatmul, AddsTheBiasLast) {
  // The inner product 2^-23 is formed first, then the bias: 1 + 2^-23. The baseline starts
  // its sum from the bias, and each of its fused steps rounds 1 + 2^-24 back to 1.
  const auto d_inp = to_device(std::vector<float>{0x1p-24f, 0x1p-24f});
  const auto d_w = to_device(std::vector<float>{1.0f, 1.0f});
  const auto d_b = to_device(std::vector<float>{1.0f});
  const auto d_tiled = to_device(guarded(1)), d_base = to_device(guarded(1));
  tiled_matmul_forward(d_tiled.get(), d_inp.get(), d_w.get(), d_b.get(), 1, 1, 2, 1);
  matmul_forward(d_base.get(), d_inp.get(), d_w.get(), d_b.get(), 1, 1, 2, 1);
  const std::vector<float> tiled = to_host(d_tiled, 1 + 64), base = to_host(d_base, 1 + 64);
  EXPECT_EQ(bits(tiled[0]), bits(1.0f + 0x1p-23f));
  EXPECT_EQ(bits(base[0]), bits(1.0f));
  EXPECT_TRUE(guard_intact(tiled, 1));
}

// Launches whose grid the runtime refuses leave the output as it was: an empty or negative
// B*T or OC under the signed ceilings, and more than 65,535 blocks of rows on the y axis.
class TiledMatmulRefused : public testing::TestWithParam<Shape> {};

TEST_P(TiledMatmulRefused, WritesNothing) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const auto [B, T, C, OC, has_bias] = GetParam();
  const size_t n = static_cast<size_t>(std::max(B * T, 1)) * std::max(OC, 1);
  const auto d_b = to_device(std::vector<float>(std::max(OC, 1), 1.0f));
  const auto d_out = to_device(guarded(n));
  tiled_matmul_forward(d_out.get(), nullptr, nullptr, has_bias ? d_b.get() : nullptr, B, T, C, OC);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_TRUE(guard_intact(to_host(d_out, n + 64), 0));
}

INSTANTIATE_TEST_SUITE_P(Shapes, TiledMatmulRefused,
                         testing::Values(Shape{0, 4, 8, 8, true}, Shape{4, 0, 8, 8, true},
                                         Shape{4, 4, 8, 0, true}, Shape{-1, 5, 8, 8, true},
                                         Shape{2, 3, 8, -100, true},
                                         Shape{1, 2097121, 0, 1, true}),  // 65,536 row blocks
                         shape_name);

// The stated limit is the grid's: at tiled_matmul_max_rows rows of one output each, every output
// is written; one more row is refused and writes nothing.
TEST(TiledMatmulLimits, RowsAreWhatTheGridTakes) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (const int rows : {tiled_matmul_max_rows, tiled_matmul_max_rows + 1}) {
    const size_t n = static_cast<size_t>(rows);
    const auto d_inp = to_device(std::vector<float>(n, 2.0f));
    const auto d_w = to_device(std::vector<float>{1.5f});
    const auto d_out = to_device(guarded(n));
    tiled_matmul_forward(d_out.get(), d_inp.get(), d_w.get(), nullptr, rows, 1, 1, 1);
    const bool runs = rows == tiled_matmul_max_rows;
    EXPECT_EQ(cudaGetLastError(), runs ? cudaSuccess : cudaErrorInvalidConfiguration) << rows;
    const std::vector<float> out = to_host(d_out, n + 64);
    EXPECT_EQ(std::count(out.begin(), out.begin() + rows, 3.0f), runs ? rows : 0) << rows;
    EXPECT_TRUE(guard_intact(out, runs ? n : 0)) << rows;
  }
}

}  // namespace
