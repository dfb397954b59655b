// The bits of a float, for comparisons that tell -0 from +0 and one NaN from another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

inline uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline float from_bits(uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

inline std::vector<uint32_t> bits(const std::vector<float>& xs) {
  std::vector<uint32_t> out(xs.size());
  std::transform(xs.begin(), xs.end(), out.begin(), [](float x) { return bits(x); });
  return out;
}
