// The baseline five-kernel attention through its launcher, and the two permutations that
// every attention build shares, on device buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/attention.h"
#include "kernels/launch.h"
#include "kernels/permute.h"
#include "tests/support/attention_reference.h"
#include "tests/support/closeness.h"
#include "tests/support/device_buffer.h"
#include "tests/support/param_name.h"

namespace {

using Shape = AttentionDims;

std::string shape_name(const testing::TestParamInfo<Shape>& info) {
  const Shape& s = info.param;
  return "B" + std::to_string(s.B) + "_T" + std::to_string(s.T) + "_C" + std::to_string(s.C) +
         "_NH" + std::to_string(s.NH);
}

constexpr size_t guard = 64;
constexpr float junk = 7.0f;  // in the causal part of `att` before a call: must be overwritten

// The caller's four buffers, as the forward pass lays them out.
struct Buffers {
  Shape s;
  size_t n, scratch;  // B*T*C, max(B*T*3C, B*NH*T*T)
  DevicePtr<float> out, qkvr, att, inp;
};

// `att` holds zeros after each query position and junk at and before it; every other buffer
// holds the guard pattern, apart from the projection at the start of `inp`.
Buffers make_buffers(const Shape& s, const std::vector<float>& projection) {
  const int B = s.B, T = s.T, C = s.C, NH = s.NH;
  const size_t n = static_cast<size_t>(B) * T * C;
  const size_t scores = static_cast<size_t>(B) * NH * T * T;
  const size_t scratch = std::max(3 * n, scores);
  std::vector<float> att = guarded(scores, guard);
  for (size_t j = 0; j < scores; j++) att[j] = (j % T) <= (j / T) % T ? junk : 0.0f;
  std::vector<float> inp = guarded(scratch, guard);
  std::copy(projection.begin(), projection.end(), inp.begin());
  return Buffers{s,
                 n,
                 scratch,
                 to_device(guarded(n, guard)),
                 to_device(guarded(3 * n, guard)),
                 to_device(att),
                 to_device(inp)};
}

void call(Buffers& d) {
  attention_forward(d.out.get(), d.qkvr.get(), d.att.get(), d.inp.get(), d.s.B, d.s.T, d.s.C,
                    d.s.NH);
}

void reload_projection(Buffers& d, const std::vector<float>& projection) {
  ASSERT_EQ(cudaMemcpy(d.inp.get(), projection.data(), projection.size() * sizeof(float),
                       cudaMemcpyHostToDevice),
            cudaSuccess);
}

struct Result {
  std::vector<float> out, qkvr, att, inp;  // each with its guard elements
};

Result read(const Buffers& d) {
  const size_t scores = static_cast<size_t>(d.s.B) * d.s.NH * d.s.T * d.s.T;
  return Result{to_host(d.out, d.n + guard), to_host(d.qkvr, 3 * d.n + guard),
                to_host(d.att, scores + guard), to_host(d.inp, d.scratch + guard)};
}

class AttentionShape : public testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// The whole attention against a float64 reference on random data, at head sizes 1 to 64 (the
// baseline states no required head size), plus the exact promises:
// q, k, v are copies of the projection, `att` stays zero after each query position, query
// position 0 gives probability 1 and the value row of position 0, no buffer is written past
// its size (the scratch sized for the scores when NH * T > 3C).
TEST_P(AttentionShape, MatchesFloat64Reference) {
  const Shape s = GetParam();
  const int B = s.B, T = s.T, C = s.C, NH = s.NH, HS = C / NH;
  ASSERT_EQ(attention_required_head_size, 0);
  const std::vector<float> projection = random_floats(static_cast<size_t>(B) * T * 3 * C, 40);
  Buffers d = make_buffers(s, projection);
  call(d);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Result r = read(d);

  Closeness att("att"), out("out");
  for (int b = 0; b < B; b++) {
    for (int h = 0; h < NH; h++) {
      const int g = b * NH + h;
      for (int t = 0; t < T; t++) {
        for (int i = 0; i < HS; i++) {
          const size_t idx = (static_cast<size_t>(g) * T + t) * HS + i;
          for (int part = 0; part < 3; part++) {
            ASSERT_EQ(bits(r.qkvr[part * d.n + idx]),
                      bits(proj_at(projection, s, b, t, part, h, i)))
                << "part " << part << " b " << b << " h " << h << " t " << t << " i " << i;
          }
        }
        const AttentionRow want = attention_reference(projection, s, b, h, t);
        const float* att_row = &r.att[(static_cast<size_t>(g) * T + t) * T];
        for (int t2 = 0; t2 < T; t2++) {
          if (t2 > t) {
            ASSERT_EQ(bits(att_row[t2]), 0u) << "b " << b << " h " << h << " t " << t;
          } else {
            att.add((static_cast<size_t>(g) * T + t) * T + t2, att_row[t2], want.prob[t2], 3e-7);
          }
        }
        for (int i = 0; i < HS; i++) {
          const size_t at = (static_cast<size_t>(b) * T + t) * C + h * HS + i;
          const float got = r.out[at];
          out.add(at, got, want.out[i], 5e-7);
          if (t == 0) {
            ASSERT_EQ(bits(got), bits(proj_at(projection, s, b, 0, 2, h, i))) << b << " " << h;
          }
        }
        if (t == 0) {
          ASSERT_EQ(bits(att_row[0]), bits(1.0f));
        }
      }
    }
  }
  EXPECT_TRUE(att.result());
  EXPECT_TRUE(out.result());
  EXPECT_TRUE(guard_intact(r.out, d.n));
  EXPECT_TRUE(guard_intact(r.qkvr, 3 * d.n));
  EXPECT_TRUE(guard_intact(r.att, r.att.size() - guard));
  EXPECT_TRUE(guard_intact(r.inp, d.scratch));
}

// The five kernels' float arithmetic in their order: fused dot products from 0, the maximum
// from -FLT_MAX over the unscaled scores, expf of the scaled difference, plain sum, one
// reciprocal, and the fused weighted sum over the whole row (zeros after the query position).
TEST_P(AttentionShape, MatchesTheStatedArithmetic) {
  const Shape s = GetParam();
  const int B = s.B, T = s.T, C = s.C, NH = s.NH, HS = C / NH;
  const std::vector<float> projection = random_floats(static_cast<size_t>(B) * T * 3 * C, 45);
  Buffers d = make_buffers(s, projection);
  call(d);
  const Result r = read(d);
  const float scale = 1.0f / sqrtf(static_cast<float>(HS));
  std::vector<float> att(T);
  for (int b = 0; b < B; b++) {
    for (int h = 0; h < NH; h++) {
      for (int t = 0; t < T; t++) {
        float m = -FLT_MAX, sum = 0.0f;
        for (int t2 = 0; t2 < T; t2++) {
          float acc = 0.0f;
          for (int i = 0; i < HS; i++) {
            acc = fmaf(proj_at(projection, s, b, t, 0, h, i),
                       proj_at(projection, s, b, t2, 1, h, i), acc);
          }
          att[t2] = acc;
          if (t2 <= t) m = fmaxf(m, acc);
        }
        for (int t2 = 0; t2 < T; t2++) {
          att[t2] = t2 <= t ? expf((att[t2] - m) * scale) : 0.0f;
          if (t2 <= t) sum = sum + att[t2];
        }
        const float norm = 1.0f / sum;
        for (int t2 = 0; t2 <= t; t2++) att[t2] = norm * att[t2];
        const float* att_row = &r.att[((static_cast<size_t>(b) * NH + h) * T + t) * T];
        for (int t2 = 0; t2 < T; t2++) {
          ASSERT_EQ(bits(att_row[t2]), bits(att[t2])) << b << " " << h << " " << t << " " << t2;
        }
        for (int i = 0; i < HS; i++) {
          float acc = 0.0f;
          for (int t2 = 0; t2 < T; t2++)
            acc = fmaf(att[t2], proj_at(projection, s, b, t2, 2, h, i), acc);
          ASSERT_EQ(bits(r.out[(b * T + t) * C + h * HS + i]), bits(acc))
              << b << " " << t << " " << h;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionShape,
                         testing::Values(Shape{2, 5, 12, 3},   // HS 4
                                         Shape{3, 1, 128, 2},  // T = 1 < HS = 64
                                         Shape{3, 33, 8, 2},   // NH * T = 66 > 3C = 24
                                         Shape{2, 7, 128, 2},  // HS 64: scale 0.125
                                         Shape{1, 40, 6, 6},   // HS 1
                                         Shape{2, 16, 768, 12}),
                         shape_name);

class AttentionRefused : public testing::TestWithParam<Shape> {};

TEST_P(AttentionRefused, WritesNothing) {
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Shape s = GetParam();
  Buffers d = make_buffers(s, {});
  const Result before = read(d);
  call(d);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  const Result after = read(d);
  EXPECT_EQ(bits(after.out), bits(before.out));
  EXPECT_EQ(bits(after.qkvr), bits(before.qkvr));
  EXPECT_EQ(bits(after.att), bits(before.att));
  EXPECT_EQ(bits(after.inp), bits(before.inp));
}

INSTANTIATE_TEST_SUITE_P(EmptyShapes, AttentionRefused,
                         testing::Values(Shape{0, 4, 8, 2}, Shape{2, 0, 8, 2}), shape_name);

TEST(Attention, T1GivesTheValueRowExactly) {
  const Shape s{4, 1, 64, 4};
  const std::vector<float> projection = random_floats(4 * 3 * 64, 41, -50.0f, 50.0f);
  Buffers d = make_buffers(s, projection);
  call(d);
  const Result r = read(d);
  for (int b = 0; b < s.B; b++) {
    for (int c = 0; c < s.C; c++) {
      ASSERT_EQ(bits(r.out[b * s.C + c]), bits(projection[b * 3 * s.C + 2 * s.C + c])) << c;
    }
  }
  for (int g = 0; g < s.B * s.NH; g++) ASSERT_EQ(bits(r.att[g]), bits(1.0f));
}

TEST(Attention, EqualScoresGiveTheRoundedReciprocal) {
  const Shape s{2, 37, 8, 2};
  std::vector<float> projection = random_floats(2 * 37 * 3 * 8, 42);
  for (int row = 0; row < s.B * s.T; row++) {
    std::fill_n(&projection[row * 3 * s.C], s.C, 0.0f);  // zero queries: every score 0
  }
  Buffers d = make_buffers(s, projection);
  call(d);
  const Result r = read(d);
  for (int g = 0; g < s.B * s.NH; g++) {
    for (int t = 0; t < s.T; t++) {
      const float expected = 1.0f / static_cast<float>(t + 1);
      for (int t2 = 0; t2 <= t; t2++) {
        ASSERT_EQ(bits(r.att[(g * s.T + t) * s.T + t2]), bits(expected)) << t << " " << t2;
      }
    }
  }
}

TEST(Attention, RepeatedCallIsBitIdentical) {
  const Shape s{2, 19, 48, 4};
  const std::vector<float> projection = random_floats(2 * 19 * 3 * 48, 43, -4.0f, 4.0f);
  Buffers d = make_buffers(s, projection);
  call(d);
  const Result first = read(d);
  reload_projection(d, projection);
  call(d);
  const Result second = read(d);
  EXPECT_EQ(bits(second.out), bits(first.out));
  EXPECT_EQ(bits(second.att), bits(first.att));
  EXPECT_EQ(bits(second.qkvr), bits(first.qkvr));
}

// One head of size 1, T = 3, scale 1: projection rows (q, k, v) = (1, 0, 1), (1, k1, 2),
// (1, 0, v2). A score 1000 below the maximum underflows to probability 0; a NaN score spoils
// the rows that include it and no other; the weighted sum runs over the whole row, so an
// infinite value after the query position gives 0 * inf = NaN.
struct ScoreCase {
  const char* name;
  float k1, v2;
  std::vector<float> att;  // 3 x 3
  std::vector<float> out;  // 3
};

class AttentionScores : public testing::TestWithParam<ScoreCase> {};

TEST_P(AttentionScores, GiveExactProbabilities) {
  const ScoreCase& c = GetParam();
  Buffers d = make_buffers(Shape{1, 3, 1, 1}, {1, 0, 1, 1, c.k1, 2, 1, 0, c.v2});
  call(d);
  const Result r = read(d);
  auto same = [](float got, float want) {
    return std::isnan(want) ? std::isnan(got) : bits(got) == bits(want);
  };
  for (int j = 0; j < 9; j++) EXPECT_TRUE(same(r.att[j], c.att[j])) << j << ": " << r.att[j];
  for (int t = 0; t < 3; t++) EXPECT_TRUE(same(r.out[t], c.out[t])) << t << ": " << r.out[t];
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Rows, AttentionScores,
    testing::Values(
        ScoreCase{"underflow", -1000.0f, 3.0f, {1, 0, 0, 1, 0, 0, 0.5f, 0, 0.5f}, {1, 1, 2}},
        ScoreCase{"nan_score", nan, 3.0f, {1, 0, 0, nan, nan, 0, nan, nan, nan}, {1, nan, nan}},
        ScoreCase{"infinite_later_value",
                  -1000.0f,
                  inf,
                  {1, 0, 0, 1, 0, 0, 0.5f, 0, 0.5f},
                  {nan, nan, inf}}),
    [](const testing::TestParamInfo<ScoreCase>& info) { return std::string(info.param.name); });

// ---- the permutations, at the block sizes of the baseline (32) and fused (256) launchers ----

class Permute : public testing::TestWithParam<unsigned> {};

TEST_P(Permute, SplitsAndGathersHeadsExactly) {
  const int B = 2, T = 5, NH = 3, HS = 4, C = NH * HS, n = B * T * C;
  const Shape s{B, T, C, NH};
  const std::vector<float> projection = random_floats(3 * n, 44);
  const auto d_inp = to_device(projection);
  const auto d_q = to_device(guarded(n)), d_k = to_device(guarded(n)), d_v = to_device(guarded(n));
  const auto d_out = to_device(guarded(n));
  const dim3 block(GetParam());
  const dim3 grid((n + block.x - 1) / block.x);
  launch_kernel(permute_kernel, grid, block, d_q.get(), d_k.get(), d_v.get(), d_inp.get(), B, T, NH,
                HS);
  launch_kernel(unpermute_kernel, grid, block, d_q.get(), d_out.get(), B, T, NH, HS);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> q = to_host(d_q, n + 64), k = to_host(d_k, n + 64),
                           v = to_host(d_v, n + 64), out = to_host(d_out, n + 64);
  for (int b = 0; b < B; b++) {
    for (int t = 0; t < T; t++) {
      for (int h = 0; h < NH; h++) {
        for (int i = 0; i < HS; i++) {
          const int idx = ((b * NH + h) * T + t) * HS + i;
          ASSERT_EQ(bits(q[idx]), bits(proj_at(projection, s, b, t, 0, h, i)));
          ASSERT_EQ(bits(k[idx]), bits(proj_at(projection, s, b, t, 1, h, i)));
          ASSERT_EQ(bits(v[idx]), bits(proj_at(projection, s, b, t, 2, h, i)));
          // The queries gathered back: the query part of projection row (b, t).
          ASSERT_EQ(bits(out[(b * T + t) * C + h * HS + i]), bits(q[idx]));
        }
      }
    }
  }
  for (const std::vector<float>* x : {&q, &k, &v, &out}) EXPECT_TRUE(guard_intact(*x, n));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Permute, testing::Values(32u, 256u), NumberedCase{"block"});

}  // namespace
