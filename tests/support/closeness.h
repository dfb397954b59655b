// Comparisons of computed floats with a reference that a NaN cannot pass. Keeping the largest
// error with std::max drops a NaN (every comparison with it is false), so a kernel that writes
// NaN would pass; here a NaN or an infinity where the reference is finite is a mismatch, and
// the first mismatch is reported with its index.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// True when `got` matches `want` within `bound`: a finite reference needs a finite value at
// most `bound` away; a NaN reference needs NaN, an infinite one the same infinity.
bool close_to(double got, double want, double bound);

// Collects element comparisons: the first mismatch, how many there were, the largest error.
class Closeness {
 public:
  // `what` names the buffer in the messages, e.g. "att".
  explicit Closeness(std::string what) : what_(std::move(what)) {}

  // Element `index` of the buffer, allowed to be at most `bound` from the reference.
  void add(size_t index, double got, double want, double bound);

  // Success when every element added so far matched; otherwise the first mismatch by index.
  testing::AssertionResult result() const;

 private:
  std::string what_;
  size_t count_ = 0, mismatches_ = 0;
  size_t first_index_ = 0;
  double first_got_ = 0.0, first_want_ = 0.0, first_bound_ = 0.0;
  double max_error_ = 0.0;  // over the matching elements
};

// Every element of `got` against the same element of `want`, within abs + rel * |want|.
template <class Ref>
testing::AssertionResult all_close(const std::string& what, const std::vector<float>& got,
                                   const std::vector<Ref>& want, double abs, double rel = 0.0) {
  if (got.size() != want.size()) {
    return testing::AssertionFailure()
           << what << ": " << got.size() << " elements, reference " << want.size();
  }
  Closeness c(what);
  for (size_t i = 0; i < got.size(); i++) {
    const double w = static_cast<double>(want[i]);
    c.add(i, got[i], w, abs + rel * (w < 0 ? -w : w));
  }
  return c.result();
}
