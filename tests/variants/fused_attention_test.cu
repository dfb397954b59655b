// The fused attention in both tile layouts through their launchers, against the baseline's
// five-kernel attention and a float64 reference on the same projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernels/attention.h"
#include "tests/support/attention_reference.h"
#include "tests/support/closeness.h"
#include "tests/support/device_buffer.h"
#include "tests/variants/variants.h"

namespace {

using Launcher = void (*)(float*, float*, float*, float*, int, int, int, int);

struct Shape {
  int B, T, NH;
  float amplitude;  // the projection is uniform in [-amplitude, amplitude]
  // Largest error allowed against the baseline and against float64: a few units in the last
  // place of the outputs, more where large scores carry the float32 dot products' rounding
  // into the exponentials (the baseline's own error against float64 is 1.4e-5 at amplitude 4).
  double tolerance;
};

std::string shape_name(const testing::TestParamInfo<Shape>& info) {
  const Shape& s = info.param;
  return "B" + std::to_string(s.B) + "_T" + std::to_string(s.T) + "_NH" + std::to_string(s.NH) +
         "_amplitude" + std::to_string(static_cast<int>(s.amplitude));
}

constexpr int HS = 64;
constexpr size_t guard = 64;

// What one call leaves in the caller's four buffers, each followed by its guard elements.
struct Result {
  std::vector<float> out, qkvr, att, inp;
};

// One call on fresh buffers laid out as the forward pass lays them out: `att` zero (the
// baseline needs zeros after each query position; the fused builds must not touch it, so
// its guard elements are checked too), the projection at the start of the scratch, which is
// sized for the baseline's scores when NH * T > 3C.
Result call(Launcher launcher, const Shape& s, const std::vector<float>& projection) {
  const int B = s.B, T = s.T, NH = s.NH, C = NH * HS;
  const size_t n = static_cast<size_t>(B) * T * C;
  const size_t scores = static_cast<size_t>(B) * NH * T * T;
  const size_t scratch = std::max(3 * n, scores);
  std::vector<float> att = guarded(scores, guard);
  std::fill_n(att.begin(), scores, 0.0f);
  std::vector<float> inp = guarded(scratch, guard);
  std::copy(projection.begin(), projection.end(), inp.begin());
  const auto d_out = to_device(guarded(n, guard)), d_qkvr = to_device(guarded(3 * n, guard));
  const auto d_att = to_device(att), d_inp = to_device(inp);
  launcher(d_out.get(), d_qkvr.get(), d_att.get(), d_inp.get(), B, T, C, NH);
  return Result{to_host(d_out, n + guard), to_host(d_qkvr, 3 * n + guard),
                to_host(d_att, scores + guard), to_host(d_inp, scratch + guard)};
}

class FusedAttentionShape : public testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Both layouts give the same bits in every buffer; they agree with the five-kernel attention
// and with float64 to rounding (normalised once at the end, tile by tile with rescaling);
// query position 0 gives the value row of position 0 exactly; `att` is untouched; the scratch
// holds the per-head output in its first B*T*C floats and the rest of the projection after.
// HS is the one head size both layouts state they take.
TEST_P(FusedAttentionShape, AgreesWithTheBaselineAndAcrossLayouts) {
  const Shape s = GetParam();
  ASSERT_EQ(fused_attention_required_head_size, HS);
  ASSERT_EQ(swizzled_attention_required_head_size, HS);
  const int B = s.B, T = s.T, NH = s.NH, C = NH * HS;
  const size_t n = static_cast<size_t>(B) * T * C;
  const std::vector<float> projection = random_floats(3 * n, 80 + T, -s.amplitude, s.amplitude);
  const Result fused = call(fused_attention_forward, s, projection);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Result swizzled = call(swizzled_attention_forward, s, projection);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Result base = call(attention_forward, s, projection);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  EXPECT_EQ(bits(swizzled.out), bits(fused.out));
  EXPECT_EQ(bits(swizzled.qkvr), bits(fused.qkvr));
  EXPECT_EQ(bits(swizzled.att), bits(fused.att));
  EXPECT_EQ(bits(swizzled.inp), bits(fused.inp));
  EXPECT_EQ(bits(fused.qkvr), bits(base.qkvr));  // the same permutation at 256-thread blocks

  const AttentionDims dims{B, T, C, NH};
  Closeness against_base("out against the baseline"), against_f64("out against float64");
  for (int b = 0; b < B; b++) {
    for (int h = 0; h < NH; h++) {
      for (int t = 0; t < T; t++) {
        const AttentionRow want = attention_reference(projection, dims, b, h, t);
        for (int i = 0; i < HS; i++) {
          const size_t at = (static_cast<size_t>(b) * T + t) * C + h * HS + i;
          const float got = fused.out[at];
          against_base.add(at, got, base.out[at], s.tolerance);
          against_f64.add(at, got, want.out[i], s.tolerance);
          if (t == 0) {
            ASSERT_EQ(bits(got), bits(proj_at(projection, dims, b, 0, 2, h, i))) << b << " " << h;
          }
          // The per-head output stays in the scratch, in the (B, NH, T, HS) layout.
          ASSERT_EQ(bits(fused.inp[((static_cast<size_t>(b) * NH + h) * T + t) * HS + i]),
                    bits(got));
        }
      }
    }
  }
  EXPECT_TRUE(against_base.result());
  EXPECT_TRUE(against_f64.result());

  EXPECT_TRUE(guard_intact(fused.out, n));
  EXPECT_TRUE(guard_intact(fused.qkvr, 3 * n));
  EXPECT_TRUE(std::all_of(fused.att.begin(), fused.att.end() - guard,
                          [](float x) { return bits(x) == 0u; }));
  EXPECT_TRUE(guard_intact(fused.att, fused.att.size() - guard));
  EXPECT_TRUE(std::equal(fused.inp.begin() + n, fused.inp.begin() + 3 * n, projection.begin() + n,
                         [](float x, float y) { return bits(x) == bits(y); }));
  EXPECT_TRUE(guard_intact(fused.inp, fused.inp.size() - guard));
  EXPECT_TRUE(std::all_of(fused.inp.begin() + 3 * n, fused.inp.end() - guard,
                          [](float x) { return bits(x) == guard_bits; }));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FusedAttentionShape,
    testing::Values(Shape{1, 1, 1, 1.0f, 0.0},     // one valid thread: value row 0 exactly
                    Shape{1, 70, 1, 1.0f, 5e-7},   // two query tiles, the second with 6 valid rows
                    Shape{1, 128, 1, 1.0f, 5e-7},  // two full query tiles
                    Shape{2, 3, 2, 1.0f, 5e-7},    // slabs at their own base offsets
                    Shape{3, 70, 2, 1.0f, 5e-7},   // both
                    Shape{1, 200, 2, 4.0f, 3e-5},  // four key tiles, peaked scores: big rescales
                    Shape{2, 1, 3, 50.0f, 0.0}),   // T = 1 with large values: still exact
    shape_name);

TEST(FusedAttention, RepeatedCallIsBitIdentical) {
  const Shape s{2, 70, 2, 4.0f, 0.0};
  const std::vector<float> projection = random_floats(2 * 70 * 3 * 128, 81, -4.0f, 4.0f);
  for (Launcher launcher : {fused_attention_forward, swizzled_attention_forward}) {
    const Result first = call(launcher, s, projection);
    const Result second = call(launcher, s, projection);
    EXPECT_EQ(bits(second.out), bits(first.out));
    EXPECT_EQ(bits(second.inp), bits(first.inp));
  }
}

// Rows of the key and value tiles at or past T are zero-filled: the stand-in starts every
// block with its shared memory holding NaN, so with T = 3 a value row left unwritten would
// spoil every output (0 * NaN), and the NaN-aware comparison would name it.
TEST(FusedAttention, ZeroFillsTileRowsPastT) {
  const Shape s{1, 3, 1, 1.0f, 0.0};
  const std::vector<float> projection = random_floats(3 * 3 * HS, 83);
  const Result want = call(attention_forward, s, projection);
  for (Launcher launcher : {fused_attention_forward, swizzled_attention_forward}) {
    const Result got = call(launcher, s, projection);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> out(got.out.begin(), got.out.begin() + 3 * HS);
    const std::vector<float> base(want.out.begin(), want.out.begin() + 3 * HS);
    EXPECT_TRUE(all_close("out", out, base, 5e-7));
  }
}

// B = 0 or T = 0: every grid has an empty extent, all three launches are refused, and no
// buffer changes.
class FusedAttentionRefused : public testing::TestWithParam<Shape> {};

TEST_P(FusedAttentionRefused, WritesNothing) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Shape s = GetParam();
  for (Launcher launcher : {fused_attention_forward, swizzled_attention_forward}) {
    const Result r = call(launcher, s, {});
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    for (const std::vector<float>* x : {&r.out, &r.qkvr, &r.inp}) EXPECT_TRUE(guard_intact(*x, 0));
    EXPECT_TRUE(guard_intact(r.att, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(EmptyShapes, FusedAttentionRefused,
                         testing::Values(Shape{0, 4, 2, 1.0f, 0.0}, Shape{2, 0, 2, 1.0f, 0.0}),
                         shape_name);

}  // namespace
