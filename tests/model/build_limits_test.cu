// A build whose layer normalisation and attention have fixed limits (constant-memory layer
// normalisation, fused attention) refuses a model outside them when it loads.
#include <gtest/gtest.h>

#include <string>

#include "gpt2.h"
#include "kernels/attention.h"
#include "kernels/layernorm.h"
#include "tests/model/model_support.h"

namespace {

struct LimitCase {
  const char* name;
  HeaderDims dims;
  const char* message;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RefuseModel : public testing::TestWithParam<LimitCase> {};

// The file holds no parameters: the refusal comes before the parameter block.
TEST_P(RefuseModel, OutsideTheBuildLimits) {
  const std::string path = write_checkpoint("model", GetParam().dims, {});
  GPT2 model;
  const Outcome o =
      run_expecting_exit([&] { gpt2_build_from_checkpoint(&model, path.c_str()); }, 1);
  EXPECT_EQ(o.err, GetParam().message);
  EXPECT_EQ(o.out, "");
}

// Header order: maxT, V, L, NH, C, Vp.
INSTANTIATE_TEST_SUITE_P(
    Limits, RefuseModel,
    testing::Values(LimitCase{"channels_above_768",
                              {8, 10, 1, 13, 832, 16},
                              "GPT2 - Model not supported by this build: channels 832 is above "
                              "layernorm_max_channels 768\n"},
                    LimitCase{"head_size_32",
                              {8, 10, 1, 4, 128, 16},
                              "GPT2 - Model not supported by this build: head size 32 (channels / "
                              "num_heads) is not attention_required_head_size 64\n"},
                    LimitCase{"head_size_65",
                              {8, 10, 1, 2, 130, 16},
                              "GPT2 - Model not supported by this build: head size 65 (channels / "
                              "num_heads) is not attention_required_head_size 64\n"},
                    LimitCase{"padded_vocab_past_the_matmul_grid",
                              {8, 10, 1, 1, 64, 524281},
                              "GPT2 - Model not supported by this build: padded_vocab_size 524281 "
                              "is above matmul_max_out_channels 524280\n"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// At the limits the linked kernels state: 768 channels in twelve heads of 64.
TEST(AcceptModel, AtTheBuildLimits) {
  const HeaderDims dims{2, 8, 1, 12, 768, 8};
  ASSERT_EQ(layernorm_max_channels, dims.C);
  ASSERT_EQ(attention_required_head_size, dims.C / dims.NH);
  const std::string path = write_checkpoint("model", dims, numbered_params(parameter_count(dims)));
  GPT2 model;
  gpt2_build_from_checkpoint(&model, path.c_str());
  EXPECT_EQ(model.num_parameters, parameter_count(dims));
  gpt2_free(&model);
}

}  // namespace
