// The comparison that the tolerance tables of the kernel, variant and model suites share.
#include "tests/support/closeness.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Fixes the rule by which a computed value matches its reference, and the text that reports a
// mismatch. A table of single values drives close_to, hand-fed elements then exercise the tally in
// Closeness, and whole vectors go through all_close. Messages are compared in full, so rewording
// one means changing it here too.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct CloseCase {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  double got, want, bound;
  bool close;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseTo : public testing::TestWithParam<CloseCase> {};

TEST_P(CloseTo, DecidesByTheReferenceKind) {
  const CloseCase& c = GetParam();
  EXPECT_EQ(close_to(c.got, c.want, c.bound), c.close);
}

// The infinite bounds show that no bound excuses a value of the wrong kind: 1e308 differs from
// infinity by infinity, which a plain difference test would accept.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseTo,
    testing::Values(CloseCase{"within", 1.25, 1.0, 0.25, true},  // the bound itself is allowed
                    CloseCase{"beyond", 1.5, 1.0, 0.25, false},
                    CloseCase{"below", 0.5, 1.0, 0.25, false},
                    CloseCase{"nan_for_finite", nan, 1.0, inf, false},
                    CloseCase{"infinity_for_finite", inf, 1.0, inf, false},
                    CloseCase{"minus_infinity_for_finite", -inf, 1.0, inf, false},
                    CloseCase{"nan_for_nan", nan, nan, 0.0, true},
                    CloseCase{"finite_for_nan", 1.0, nan, inf, false},
                    CloseCase{"infinity_for_infinity", inf, inf, 0.0, true},
                    CloseCase{"minus_infinity_for_infinity", -inf, inf, inf, false},
                    CloseCase{"finite_for_infinity", 1e308, inf, inf, false}),
    [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// The first mismatch by index, how many there were, and the largest error of the rest; a NaN
// among them does not hide behind a smaller error elsewhere.
TEST(Closeness, NamesTheFirstMismatch) {
  // Elements 7 and 9 mismatch, the latter with error 2 against 1. Of the matching ones, 0 is off
  // by 0.5 and 12 by nothing, hence the 0.5.
  Closeness c("out");
  c.add(0, 1.5, 1.0, 1.0);
  c.add(7, nan, 0.25, 1.0);
  c.add(9, 3.0, 1.0, 1.0);
  c.add(12, 2.0, 2.0, 0.0);
  const testing::AssertionResult r = c.result();
  EXPECT_FALSE(r);
  EXPECT_EQ(std::string(r.message()),
            "out element 7: got nan, reference 0.25, allowed error 1 (2 of 4 elements mismatch; "
            "the largest error of the others is 0.5)");
}

TEST(Closeness, PassesWhenEveryElementMatches) {
  Closeness c("out");
  c.add(0, 1.0, 1.0, 0.0);
  c.add(1, nan, nan, 0.0);
  EXPECT_TRUE(c.result());
}

TEST(AllClose, AllowsAbsolutePlusRelative) {
  const std::vector<float> got{1.0f, -2.5f, 10.5f};
  // Element 1 is off by 0.5 and allowed 0.25 + 0.125 * 2 = 0.5, so it passes only if the negative
  // reference counts by its magnitude.
  EXPECT_TRUE(all_close("x", got, std::vector<double>{1.0, -2.0, 10.0}, 0.25, 0.125));
  const testing::AssertionResult r =
      all_close("x", got, std::vector<double>{1.0, -2.0, 11.0}, 0.25, 0.0);
  EXPECT_FALSE(r);
  EXPECT_EQ(std::string(r.message()),
            "x element 1: got -2.5, reference -2, allowed error 0.25 (2 of 3 elements mismatch; "
            "the largest error of the others is 0)");
}

TEST(AllClose, RefusesDifferentSizes) {
  // The one shared element matches, so comparing just the common length would pass.
  const testing::AssertionResult r =
      all_close("x", std::vector<float>{1.0f}, std::vector<double>{1.0, 2.0}, 1.0);
  EXPECT_FALSE(r);
  EXPECT_EQ(std::string(r.message()), "x: 1 elements, reference 2");
}

}  // namespace
