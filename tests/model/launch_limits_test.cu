// The baseline matrix multiply's launch limits: the logits' grid z extent, ceil(Vp / 8), bounds
// Vp; B * T is not bounded beyond the 32-bit sizes.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kernels/matmul.h"
#include "tests/model/launch_limits.h"

namespace {

TEST(MatmulLaunchLimits, PaddedVocabularyPastTheGridIsRefusedAtLoad) {
  const Outcome o = load_refused({8, 10, 1, 1, 1, 524281});
  EXPECT_EQ(o.err,
            "GPT2 - Model not supported by this build: padded_vocab_size 524281 is above "
            "matmul_max_out_channels 524280\n");
  EXPECT_EQ(o.out, "");
}

TEST(MatmulLaunchLimits, PaddedVocabularyAtTheGridWritesEveryLogit) {
  ASSERT_EQ(matmul_max_out_channels, 524280);
  expect_every_logit_written(524280);
}

class MatmulRows : public testing::TestWithParam<RowsCase> {};

TEST_P(MatmulRows, AnyBatchWithin32BitSizesPassesTheShapeChecks) {
  ASSERT_EQ(matmul_max_rows, INT_MAX);
  const RowsCase& c = GetParam();
  const Outcome o = forward_with_bad_last_token(c.B, c.T);
  EXPECT_EQ(o.err, bad_last_token_message(c.B, c.T));
  EXPECT_EQ(o.out, "");
}

// Past the tiled build's 2,097,120 rows.
INSTANTIATE_TEST_SUITE_P(Rows, MatmulRows,
                         testing::Values(RowsCase{"one_position", 2097121, 1, true},
                                         RowsCase{"thirteen_positions", 161317, 13, true}),
                         rows_case_name);

}  // namespace
