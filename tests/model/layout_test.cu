// Sizes and carving of the parameter and activation blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gpt2.h"
#include "tests/model/model_support.h"

namespace {

// maxT 8, V 10, L 1, NH 2, C 4, Vp 16 in header order.
const HeaderDims small_dims{8, 10, 1, 2, 4, 16};

TEST(ParameterSizes, SmallModelInViewOrder) {
  size_t sizes[NUM_PARAMETER_TENSORS];
  fill_in_parameter_sizes(sizes, config_of(small_dims));
  const std::vector<size_t> expected{64, 32, 4, 4, 48, 12, 16, 4, 4, 4, 64, 16, 64, 4, 4, 4};
  EXPECT_EQ(std::vector<size_t>(sizes, sizes + NUM_PARAMETER_TENSORS), expected);
  size_t total = 0;
  for (size_t s : sizes) total += s;
  EXPECT_EQ(total, 348u);
  EXPECT_EQ(total, parameter_count(small_dims));
}

// Dimensions that tell every factor apart (L 5, C 6, maxT 2, Vp 7), and the largest C whose
// fcw and fcprojw stay below 2^31 elements.
struct SizesCase {
  const char* name;
  HeaderDims dims;
  std::vector<size_t> sizes;
};

void PrintTo(const SizesCase& c, std::ostream* os) { *os << c.name; }

class ParameterSizesOf : public testing::TestWithParam<SizesCase> {};

TEST_P(ParameterSizesOf, EveryTensorInViewOrder) {
  size_t sizes[NUM_PARAMETER_TENSORS];
  fill_in_parameter_sizes(sizes, config_of(GetParam().dims));
  EXPECT_EQ(std::vector<size_t>(sizes, sizes + NUM_PARAMETER_TENSORS), GetParam().sizes);
}

INSTANTIATE_TEST_SUITE_P(
    Dims, ParameterSizesOf,
    testing::Values(SizesCase{"distinct_factors",
                              {2, 7, 5, 1, 6, 7},
                              {42, 12, 30, 30, 540, 90, 180, 30, 30, 30, 720, 120, 720, 30, 6, 6}},
                    SizesCase{"fcw_just_below_2_31",
                              {1, 1, 1, 1, 23170, 1},
                              {23170, 23170, 23170, 23170, 1610546700, 69510, 536848900, 23170,
                               23170, 23170, 2147395600, 92680, 2147395600, 23170, 23170, 23170}}),
    [](const testing::TestParamInfo<SizesCase>& info) { return std::string(info.param.name); });

// Views back to back in field order, on the host and on the device.
class ParameterCarving : public testing::TestWithParam<int> {};

TEST_P(ParameterCarving, ViewsAreContiguousInFieldOrder) {
  size_t sizes[NUM_PARAMETER_TENSORS];
  fill_in_parameter_sizes(sizes, config_of(small_dims));
  ParameterTensors params;
  float* block = malloc_and_point_parameters(&params, sizes, GetParam());
  ASSERT_NE(block, nullptr);
  float* views[NUM_PARAMETER_TENSORS] = {
      params.wte,      params.wpe,      params.ln1w, params.ln1b, params.qkvw, params.qkvb,
      params.attprojw, params.attprojb, params.ln2w, params.ln2b, params.fcw,  params.fcb,
      params.fcprojw,  params.fcprojb,  params.lnfw, params.lnfb};
  size_t offset = 0;
  for (int i = 0; i < NUM_PARAMETER_TENSORS; i++) {
    EXPECT_EQ(views[i], block + offset) << "view " << i;
    offset += sizes[i];
  }
  EXPECT_EQ(params.wpe, params.wte + 16 * 4);
  EXPECT_EQ(params.lnfb + 4, block + 348);
  if (GetParam()) {
    EXPECT_EQ(cudaFree(block), cudaSuccess);
  } else {
    free(block);
  }
}

INSTANTIATE_TEST_SUITE_P(HostAndDevice, ParameterCarving, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param ? "device" : "host");
                         });

TEST(ActivationSizes, SixHundredFloatExampleInViewOrder) {
  // B 2, T 3, C 4, NH 2, L 1, Vp 8.
  const GPT2Config config{8, 5, 8, 1, 2, 4};
  size_t sizes[NUM_ACTIVATION_TENSORS];
  fill_in_activation_sizes(sizes, 2, 3, config);
  const std::vector<size_t> expected{24, 24, 1,  1,  24, 36, 24, 24, 24, 1, 1,
                                     96, 96, 24, 24, 24, 1,  1,  6,  72, 72};
  EXPECT_EQ(std::vector<size_t>(sizes, sizes + NUM_ACTIVATION_TENSORS), expected);
}

TEST(ActivationSizes, ScratchIsTheWidestOfThreeCNhTAndVp) {
  struct Case {
    int B, T, C, NH, Vp;
    size_t output;
  };
  const Case cases[] = {
      {1, 64, 16, 4, 32, 16384},  // NH*T = 256 wins
      {2, 3, 40, 2, 16, 720},     // 3C = 120 wins
      {2, 3, 4, 2, 50, 300},      // Vp = 50 wins
  };
  for (const Case& c : cases) {
    const GPT2Config config{64, c.Vp, c.Vp, 1, c.NH, c.C};
    size_t sizes[NUM_ACTIVATION_TENSORS];
    fill_in_activation_sizes(sizes, c.B, c.T, config);
    EXPECT_EQ(sizes[20], c.output) << "C " << c.C << " NH " << c.NH << " Vp " << c.Vp;
  }
}

TEST(ActivationSizes, LayerStackedSizesAreFormedIn64Bits) {
  // L*B*T*C = 3 * 2^30 and L*B*NH*T*T = 3 * 2^34: beyond 32 bits, per layer well within.
  const GPT2Config config{1024, 64, 64, 48, 16, 1024};
  size_t sizes[NUM_ACTIVATION_TENSORS];
  fill_in_activation_sizes(sizes, 64, 1024, config);
  const size_t lbtc = size_t{48} * 64 * 1024 * 1024;
  EXPECT_EQ(sizes[1], lbtc);                                // ln1
  EXPECT_EQ(sizes[5], size_t{48} * 64 * 16 * 1024 * 1024);  // att
  EXPECT_EQ(sizes[11], 4 * lbtc);                           // fch
  EXPECT_EQ(sizes[19], 3 * lbtc);                           // qkvr
  EXPECT_EQ(sizes[0], size_t{64} * 1024 * 1024);            // encoded: N*C
  EXPECT_EQ(sizes[2], 1u);
  EXPECT_EQ(sizes[18], size_t{64} * 1024);  // losses: N
}

TEST(ActivationCarving, SixHundredFloatBlockOffsetsAndZeros) {
  const GPT2Config config{8, 5, 8, 1, 2, 4};
  size_t sizes[NUM_ACTIVATION_TENSORS];
  fill_in_activation_sizes(sizes, 2, 3, config);
  ActivationTensors acts;
  float* block = malloc_and_point_activations(&acts, sizes);
  ASSERT_NE(block, nullptr);
  const float* views[NUM_ACTIVATION_TENSORS] = {
      acts.encoded,  acts.ln1,       acts.ln1_mean,  acts.ln1_rstd, acts.atty,     acts.att,
      acts.attproj,  acts.residual2, acts.ln2,       acts.ln2_mean, acts.ln2_rstd, acts.fch,
      acts.fch_gelu, acts.fcproj,    acts.residual3, acts.lnf,      acts.lnf_mean, acts.lnf_rstd,
      acts.losses,   acts.qkvr,      acts.output};
  const std::vector<ptrdiff_t> offsets{0,   24,  48,  49,  50,  74,  110, 134, 158, 182, 183,
                                       184, 280, 376, 400, 424, 448, 449, 450, 456, 528};
  for (int i = 0; i < NUM_ACTIVATION_TENSORS; i++) {
    EXPECT_EQ(views[i] - block, offsets[i]) << "view " << i;
  }
  EXPECT_EQ(acts.output + 72, block + 600);
  std::vector<float> host(600, 1.0f);
  ASSERT_EQ(cudaMemcpy(host.data(), block, 600 * sizeof(float), cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (size_t k = 0; k < host.size(); k++) {
    ASSERT_EQ(bits(host[k]), 0u) << "float " << k;
  }
  EXPECT_EQ(cudaFree(block), cudaSuccess);
}

// The block is cleared even where the allocator hands back memory that held other data: a
// larger block is dirtied and released first, so that the new one lands inside it.
TEST(ActivationCarving, ReusedMemoryIsZeroFilled) {
  const size_t sizes[3] = {1000, 1, 23};
  const size_t bytes = 1024 * sizeof(float);
  bool reused = false;
  for (int attempt = 0; attempt < 8 && !reused; attempt++) {
    char* dirty = nullptr;
    ASSERT_EQ(cudaMalloc(&dirty, 2 * bytes), cudaSuccess);
    ASSERT_EQ(cudaMemset(dirty, 0xFF, 2 * bytes), cudaSuccess);
    ASSERT_EQ(cudaFree(dirty), cudaSuccess);
    float *a, *b, *c;
    float** targets[3] = {&a, &b, &c};
    float* block = malloc_and_point(targets, sizes, 3);
    const char* start = reinterpret_cast<const char*>(block);
    reused = start >= dirty && start < dirty + 2 * bytes;
    EXPECT_EQ(a, block);
    EXPECT_EQ(b, block + 1000);
    EXPECT_EQ(c, block + 1001);
    std::vector<uint32_t> host(1024, 1u);
    ASSERT_EQ(cudaMemcpy(host.data(), block, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, std::vector<uint32_t>(1024, 0u));
    ASSERT_EQ(cudaFree(block), cudaSuccess);
  }
  // Without reuse the test could not tell a cleared block from fresh memory.
  EXPECT_TRUE(reused) << "the allocator never handed back the dirtied memory";
}

}  // namespace
