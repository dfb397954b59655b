// The thread order: parsed once from the environment, a permutation per block shape.
#include "thread_order.h"

#include <standin/launch.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>

namespace standin {
namespace {

constexpr const char* variable = "CORVANE_STANDIN_THREAD_ORDER";

enum class Kind { forward, reverse, shuffle };

struct Setting {
  Kind kind = Kind::forward;
  uint64_t seed = 0;
};

[[noreturn]] void refuse(const char* value) {
  std::fprintf(stderr,
               "corvane: %s=\"%s\" is not a thread order; accepted: forward, reverse, "
               "shuffle:SEED (SEED a decimal integer below 2^64)\n",
               variable, value);
  std::exit(1);
}

// Unset means forward. A value that does not match in full is refused, so a typo cannot silently
// run in the default order.
Setting parse(const char* value) {
  Setting s;
  if (value == nullptr || std::strcmp(value, "forward") == 0) return s;
  if (std::strcmp(value, "reverse") == 0) {
    s.kind = Kind::reverse;
    return s;
  }
  constexpr char prefix[] = "shuffle:";
  const char* digits = value + sizeof prefix - 1;
  // The digit test is needed because strtoull itself skips blanks and takes a sign: shuffle:-1
  // would otherwise pass as 2^64 - 1.
  if (std::strncmp(value, prefix, sizeof prefix - 1) != 0 || *digits < '0' || *digits > '9')
    refuse(value);
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so a stale value would get a good seed
  // refused.
  errno = 0;
  const unsigned long long seed = std::strtoull(digits, &end, 10);
  if (errno != 0 || *end != '\0') refuse(value);
  s.kind = Kind::shuffle;
  s.seed = seed;
  return s;
}

// Parsed on the first call only; later changes to the environment have no effect.
const Setting& setting() {
  static const Setting s = parse(std::getenv(variable));
  return s;
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

}  // namespace

void read_thread_order() { (void)setting(); }

// A 2 x 2 x 1 block in reverse gives 3, 2, 1, 0. The unsigned product relies on the block limits
// that launch checks first.
std::vector<unsigned> thread_order(dim3 block) {
  const Setting& s = setting();
  std::vector<unsigned> order(block.x * block.y * block.z);
  std::iota(order.begin(), order.end(), 0u);
  switch (s.kind) {
    case Kind::forward:
      break;
    case Kind::reverse:
      std::reverse(order.begin(), order.end());
      break;
    case Kind::shuffle: {
      // Fisher-Yates from the seed and the block shape: reproducible from run to run.
      uint64_t state = s.seed ^ (uint64_t{block.x} << 42 | uint64_t{block.y} << 21 | block.z);
      // Each step settles position i - 1 with one of the first i entries, possibly the one already
      // there.
      for (size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[splitmix64(state) % i]);
      break;
    }
  }
  return order;
}

}  // namespace standin
