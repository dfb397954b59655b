// The tiled matrix multiply's launch limits: the grid's y extent, ceil(B * T / 32), bounds the
// batch; its x extent, formed as the signed (OC + 31) / 32, bounds Vp.
#include <gtest/gtest.h>

#include <string>

#include "kernels/matmul.h"
#include "tests/model/launch_limits.h"

namespace {

// One channel keeps wte = Vp * C below 2^31: only the launch limit refuses it.
TEST(TiledMatmulLaunchLimits, PaddedVocabularyPastTheSignedCeilingIsRefusedAtLoad) {
  ASSERT_EQ(matmul_max_out_channels, 2147483616);
  const Outcome o = load_refused({1, 1, 1, 1, 1, 2147483617});
  EXPECT_EQ(o.err,
            "GPT2 - Model not supported by this build: padded_vocab_size 2147483617 is above "
            "matmul_max_out_channels 2147483616\n");
  EXPECT_EQ(o.out, "");
}

// Past the baseline grid's 524,280: the x axis takes it.
TEST(TiledMatmulLaunchLimits, PaddedVocabularyPastTheBaselineGridWritesEveryLogit) {
  expect_every_logit_written(524281);
}

class TiledMatmulRows : public testing::TestWithParam<RowsCase> {};

// Refused before the pass reads a token id; accepted shapes go on to the token-id check.
TEST_P(TiledMatmulRows, AreBoundedByTheGridYExtent) {
  ASSERT_EQ(matmul_max_rows, 2097120);
  const RowsCase& c = GetParam();
  const Outcome o = forward_with_bad_last_token(c.B, c.T);
  if (c.accepted) {
    EXPECT_EQ(o.err, bad_last_token_message(c.B, c.T));
  } else {
    EXPECT_EQ(o.err, "GPT2 - Batch not supported by this build: B*T " + std::to_string(c.B * c.T) +
                         " (B=" + std::to_string(c.B) + ", T=" + std::to_string(c.T) +
                         ") is above matmul_max_rows 2097120\n");
  }
  EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, TiledMatmulRows,
                         testing::Values(RowsCase{"at_the_limit_one_position", 2097120, 1, true},
                                         RowsCase{"at_the_limit_32_positions", 65535, 32, true},
                                         RowsCase{"one_past_one_position", 2097121, 1, false},
                                         RowsCase{"one_past_13_positions", 161317, 13, false},
                                         RowsCase{"one_more_batch_row_of_32", 65536, 32, false}),
                         rows_case_name);

}  // namespace
