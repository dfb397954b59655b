// The sanitize build's fibers run on Boost's ucontext fiber, which announces every stack switch
// to AddressSanitizer. Debian's Boost.Context library is built for its assembly switches only
// and lacks the one thing the ucontext fiber takes from the library: each thread's record of
// the context that is running.
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>

namespace boost {
namespace context {
namespace detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own context, which the first switch away from it saves into.
  thread_local fiber_activation_record thread_context;
  thread_local fiber_activation_record* running = &thread_context;
  return running;
}

}  // namespace detail
}  // namespace context
}  // namespace boost

namespace {

// AddressSanitizer warns at the first swapcontext of a process that it cannot follow such
// switches by itself. The fiber above tells it of each one, so the warning does not apply, yet
// it would land in the standard error that tests compare exactly (once per thread racing to
// it). One switch before main, with standard error sent to /dev/null, uses it up.
ucontext_t caller, callee;
alignas(16) char callee_stack[64 * 1024];

void return_at_once() {}

[[maybe_unused]] const bool warning_used_up = [] {
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) >= 0) {
    getcontext(&callee);
    callee.uc_stack.ss_sp = callee_stack;
    callee.uc_stack.ss_size = sizeof callee_stack;
    callee.uc_link = &caller;
    makecontext(&callee, return_at_once, 0);
    swapcontext(&caller, &callee);
    dup2(saved, STDERR_FILENO);
  }
  if (saved >= 0) close(saved);
  if (null >= 0) close(null);
  return true;
}();

}  // namespace
