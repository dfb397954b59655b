/*
 * Each add judges one element with close_to and folds it into running totals, so result needs none
 * of the compared values again.
 */
#include "tests/support/closeness.h"

#include <algorithm>
#include <cmath>

bool close_to(double got, double want, double bound) {
  if (std::isnan(want)) return std::isnan(got);
  // Equal infinities subtract to NaN, which would fail the bound test below, so they are compared
  // directly, sign included.
  if (std::isinf(want)) return got == want;
  return std::isfinite(got) && std::fabs(got - want) <= bound;
}

void Closeness::add(size_t index, double got, double want, double bound) {
  count_++;
  if (close_to(got, want, bound)) {
    if (std::isfinite(want)) max_error_ = std::max(max_error_, std::fabs(got - want));
    return;
  }
  // First means first added, not lowest index; later mismatches only raise the count.
  if (mismatches_++ == 0) {
    first_index_ = index;
    first_got_ = got;
    first_want_ = want;
    first_bound_ = bound;
  }
}

testing::AssertionResult Closeness::result() const {
  // Also succeeds when nothing was added.
  if (mismatches_ == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << what_ << " element " << first_index_ << ": got " << first_got_ << ", reference "
         << first_want_ << ", allowed error " << first_bound_ << " (" << mismatches_ << " of "
         << count_ << " elements mismatch; the largest error of the others is " << max_error_
         << ")";
}
