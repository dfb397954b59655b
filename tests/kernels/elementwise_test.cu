// The embedding, the residual add and GELU through their launchers on device buffers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/encoder.h"
#include "kernels/gelu.h"
#include "kernels/residual.h"
#include "tests/support/device_buffer.h"
#include "tests/support/param_name.h"

namespace {

constexpr float gelu_s = 0x1.988452p-1f;          // bits 0x3F4C4229
constexpr float gelu_s_nearest = 0x1.988454p-1f;  // bits 0x3F4C422A, the wrong constant

// GELU in the kernel's order; `s` and `fused` build the faulty forms the search looks for.
float gelu_reference(float x, float s = gelu_s, bool fused = true) {
  const float a = 0x1.6e4e26p-5f * x;
  const float c = a * x;
  float u;
  if (fused) {
    u = fmaf(c, x, x);
  } else {
    const float cube = c * x;
    u = cube + x;
  }
  const float v = s * u;
  const float th = tanhf(v);
  return (0.5f * x) * (1.0f + th);
}

std::vector<float> run_gelu(const std::vector<float>& in) {
  const auto d_in = to_device(in);
  const auto d_out = to_device(guarded(in.size()));
  gelu_forward(d_out.get(), d_in.get(), static_cast<int>(in.size()));
  return to_host(d_out, in.size() + 64);
}

// ---- element counts ----------------------------------------------------------------------

class ElementCount : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

TEST_P(ElementCount, ResidualWritesTheNSumsAndNothingElse) {
  const int N = GetParam();
  const std::vector<float> a = random_floats(N, 1), b = random_floats(N, 2, -100.0f, 100.0f);
  const auto d_a = to_device(a), d_b = to_device(b);
  const auto d_out = to_device(guarded(N));
  residual_forward(d_out.get(), d_a.get(), d_b.get(), N);
  EXPECT_EQ(cudaGetLastError(), N == 0 ? cudaErrorInvalidConfiguration : cudaSuccess);
  const std::vector<float> out = to_host(d_out, N + 64);
  for (int i = 0; i < N; i++) ASSERT_EQ(bits(out[i]), bits(a[i] + b[i])) << "i = " << i;
  EXPECT_TRUE(guard_intact(out, N));
}

TEST_P(ElementCount, GeluWritesTheNValuesAndNothingElse) {
  const int N = GetParam();
  const std::vector<float> in = random_floats(N, 3, -8.0f, 8.0f);
  const std::vector<float> out = run_gelu(in);
  EXPECT_EQ(cudaGetLastError(), N == 0 ? cudaErrorInvalidConfiguration : cudaSuccess);
  for (int i = 0; i < N; i++) ASSERT_EQ(bits(out[i]), bits(gelu_reference(in[i]))) << in[i];
  EXPECT_TRUE(guard_intact(out, N));
}

// 0 is refused (grid extent 0); 33 leaves 31 idle threads in the second block.
INSTANTIATE_TEST_SUITE_P(Counts, ElementCount, testing::Values(0, 1, 31, 32, 33, 1000),
                         NumberedCase{"N"});

// ---- GELU values -------------------------------------------------------------------------

struct GeluCase {
  const char* name;
  float x;
  uint32_t expected;  // ignored when expect_nan
  bool expect_nan;
};

class GeluSpecial : public testing::TestWithParam<GeluCase> {};

TEST_P(GeluSpecial, GivesExactBits) {
  const GeluCase& c = GetParam();
  const float out = run_gelu({c.x})[0];
  if (c.expect_nan) {
    EXPECT_TRUE(std::isnan(out)) << out;
  } else {
    EXPECT_EQ(bits(out), c.expected) << out;
  }
}

constexpr float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, GeluSpecial,
    testing::Values(GeluCase{"six", 6.0f, 0x40C00000u, false},  // tanhf gives 1
                    GeluCase{"minus_six_is_negative_zero", -6.0f, 0x80000000u, false},
                    GeluCase{"zero", 0.0f, 0x00000000u, false},
                    GeluCase{"negative_zero", -0.0f, 0x80000000u, false},
                    GeluCase{"plus_infinity", inf, 0x7F800000u, false},
                    // (0.5f * x) * 2 stays finite where x * 2 would overflow
                    GeluCase{"max_float", FLT_MAX, 0x7F7FFFFFu, false},
                    GeluCase{"minus_infinity_is_nan", -inf, 0, true},
                    GeluCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0, true}),
    [](const testing::TestParamInfo<GeluCase>& info) { return std::string(info.param.name); });

// Inputs for which the nearest float to sqrt(2/pi), or a cube rounded before adding x, changes
// the last bit: the kernel must give the correct formula's bits on every one of them.
TEST(Gelu, ConstantAndFusedStepDecideTheLastBit) {
  const std::vector<float> candidates = random_floats(4096, 4, -5.0f, 5.0f);
  std::vector<float> wrong_constant, unfused;
  for (float x : candidates) {
    const uint32_t good = bits(gelu_reference(x));
    if (bits(gelu_reference(x, gelu_s_nearest)) != good) wrong_constant.push_back(x);
    if (bits(gelu_reference(x, gelu_s, false)) != good) unfused.push_back(x);
  }
  ASSERT_FALSE(wrong_constant.empty());
  ASSERT_FALSE(unfused.empty());
  for (const std::vector<float>* inputs : {&wrong_constant, &unfused}) {
    const std::vector<float> out = run_gelu(*inputs);
    for (size_t i = 0; i < inputs->size(); i++) {
      const float x = (*inputs)[i];
      ASSERT_EQ(bits(out[i]), bits(gelu_reference(x))) << std::hexfloat << x;
    }
  }
}

// ---- encoder -----------------------------------------------------------------------------

struct EncoderShape {
  int B, T, C;
};

class Encoder : public testing::TestWithParam<EncoderShape> {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Token rows repeat (7-row table), so positions with the same id get the same wte row plus
// their own wpe row.
TEST_P(Encoder, WritesEveryRowOnceAndNothingElse) {
  const auto [B, T, C] = GetParam();
  const int rows = 7;
  std::vector<int> ids(B * T);
  for (int j = 0; j < B * T; j++) ids[j] = (j * 5 + j / 3) % rows;
  const std::vector<float> wte = random_floats(rows * C, 5);
  const std::vector<float> wpe = random_floats((T + 2) * C, 6);
  const auto d_ids = to_device(ids);
  const auto d_wte = to_device(wte), d_wpe = to_device(wpe);
  const auto d_out = to_device(guarded(B * T * C));
  encoder_forward(d_out.get(), d_ids.get(), d_wte.get(), d_wpe.get(), B, T, C);
  EXPECT_EQ(cudaGetLastError(), B == 0 || T == 0 ? cudaErrorInvalidConfiguration : cudaSuccess);
  const std::vector<float> out = to_host(d_out, B * T * C + 64);
  for (int b = 0; b < B; b++) {
    for (int t = 0; t < T; t++) {
      for (int i = 0; i < C; i++) {
        const float expected = wte[ids[b * T + t] * C + i] + wpe[t * C + i];
        ASSERT_EQ(bits(out[(b * T + t) * C + i]), bits(expected)) << b << " " << t << " " << i;
      }
    }
  }
  EXPECT_TRUE(guard_intact(out, B * T * C));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Encoder,
                         testing::Values(EncoderShape{4, 64, 768},  // grid (1, 4, 1)
                                         EncoderShape{3, 17, 5}, EncoderShape{17, 2, 3},
                                         EncoderShape{1, 1, 1},
                                         EncoderShape{2, 3, 0},  // runs, writes nothing
                                         EncoderShape{0, 4, 8}, EncoderShape{4, 0, 8}),
                         [](const testing::TestParamInfo<EncoderShape>& info) {
                           const EncoderShape& s = info.param;
                           return "B" + std::to_string(s.B) + "_T" + std::to_string(s.T) + "_C" +
                                  std::to_string(s.C);
                         });

}  // namespace
