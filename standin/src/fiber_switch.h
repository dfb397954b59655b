// What AddressSanitizer is told of each switch between a block's stacks.
//
// It does not see Boost.Context's assembly switches by itself and would keep taking the stack
// it last knew for the running one: an exception thrown on a fiber, before which it unpoisons
// the frames to be unwound, would be refused with a warning, and the stale redzones left
// behind would later read as overflows. Told of each switch, it follows the fibers and keeps
// the redzones of frames that wait across a barrier, which a switch through swapcontext would
// clear. In the plain build all of this is empty and compiles to nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace standin {

// A stack as the sanitizer names it: its lowest address and its size.
struct StackBounds {
  const void* bottom = nullptr;
  size_t size = 0;
};

#if defined(__SANITIZE_ADDRESS__)

// A switch away from the running stack to `to`, which comes back: the scope holds the resume
// call, and its end (also when the resume throws) runs on this stack again.
class SwitchTo {
 public:
  explicit SwitchTo(const StackBounds& to) {
    __sanitizer_start_switch_fiber(&fake_stack_, to.bottom, to.size);
  }
  ~SwitchTo() { __sanitizer_finish_switch_fiber(fake_stack_, nullptr, nullptr); }
  SwitchTo(const SwitchTo&) = delete;
  SwitchTo& operator=(const SwitchTo&) = delete;

 private:
  void* fake_stack_ = nullptr;
};

// The last switch of a fiber that ends: its fake stack goes with it.
inline void switch_for_good(const StackBounds& to) {
  __sanitizer_start_switch_fiber(nullptr, to.bottom, to.size);
}

// The first thing a new fiber does; returns the stack that switched to it.
inline StackBounds entered_fiber() {
  StackBounds from;
  __sanitizer_finish_switch_fiber(nullptr, &from.bottom, &from.size);
  return from;
}

#else

class SwitchTo {
 public:
  explicit SwitchTo(const StackBounds&) {}
};
inline void switch_for_good(const StackBounds&) {}
inline StackBounds entered_fiber() { return {}; }

#endif

}  // namespace standin
