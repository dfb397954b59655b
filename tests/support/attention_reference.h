// The attention tests' view of the (B, T, 3, NH, HS) projection and their float64 reference of
// one query position.
#pragma once

#include <vector>

struct AttentionDims {
  int B, T, C, NH;
};

// Projection element (b, t, part, h, i) of the (B, T, 3, NH, HS) layout; part 0, 1, 2 are the
// query, key and value.
float proj_at(const std::vector<float>& p, const AttentionDims& d, int b, int t, int part, int h,
              int i);

// Query position t of head h in batch row b, in float64: the causal softmax of the scores
// scaled by 1/sqrt(HS), and the value rows weighted by it.
struct AttentionRow {
  std::vector<double> prob;  // t + 1 probabilities, for key positions 0 to t
  std::vector<double> out;   // HS values
};

AttentionRow attention_reference(const std::vector<float>& projection, const AttentionDims& d,
                                 int b, int h, int t);
