// Names the cases of a suite whose parameter is a number: a prefix, then the value ("minus"
// for a sign, as test names allow only letters, digits and underscores), e.g. N1000. A name
// built from the value stays the same from one build to the next, so CTest's names do too.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct NumberedCase {
  const char* prefix;

  template <class T>
  std::string operator()(const testing::TestParamInfo<T>& info) const {
    const long long value = static_cast<long long>(info.param);
    return prefix + (value < 0 ? "minus" + std::to_string(-value) : std::to_string(value));
  }
};
