/*
 * Computes one query row of causal attention in float64 from the float32 projection: scaled scores
 * against key positions 0 to t, their softmax, then the weighted sum of the value rows, with every
 * element read through proj_at.
 */
#include "tests/support/attention_reference.h"

#include <algorithm>
#include <cmath>

float proj_at(const std::vector<float>& p, const AttentionDims& d, int b, int t, int part, int h,
              int i) {
  const int HS = d.C / d.NH;
  return p[((b * d.T + t) * 3 + part) * d.C + h * HS + i];
}

AttentionRow attention_reference(const std::vector<float>& projection, const AttentionDims& d,
                                 int b, int h, int t) {
  const int HS = d.C / d.NH;
  const double scale = 1.0 / std::sqrt(static_cast<double>(HS));
  std::vector<double> p(t + 1);
  double m = -INFINITY, sum = 0.0;
  for (int t2 = 0; t2 <= t; t2++) {
    double dot = 0.0;
    for (int i = 0; i < HS; i++) {
      dot += static_cast<double>(proj_at(projection, d, b, t, 0, h, i)) *
             proj_at(projection, d, b, t2, 1, h, i);
    }
    p[t2] = dot * scale;
    m = std::max(m, p[t2]);
  }
  // Taking the largest score m off first makes the largest exponential exactly 1, so exp cannot
  // overflow and the sum is at least 1.
  for (double& x : p) sum += (x = std::exp(x - m));
  AttentionRow row{std::vector<double>(t + 1), std::vector<double>(HS)};
  for (int t2 = 0; t2 <= t; t2++) row.prob[t2] = p[t2] / sum;
  for (int i = 0; i < HS; i++) {
    double y = 0.0;
    for (int t2 = 0; t2 <= t; t2++) y += row.prob[t2] * proj_at(projection, d, b, t2, 2, h, i);
    row.out[i] = y;
  }
  return row;
}
