// The SIGSEGV and SIGBUS handler (see faults.h). Everything it calls is async-signal-safe:
// atomic loads, write(2), sigaction(2), raise(3), pause(2), sched_yield(2).
#include "faults.h"

#include <cuda_runtime.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "stacks.h"

namespace standin {

__thread RunningKernel running_kernel;

namespace {

// ---- the device blocks, published under a sequence lock -----------------------------------

struct Entry {
  std::atomic<uintptr_t> base{0}, size{0}, begin{0}, mapping_end{0};
};

// An odd sequence number marks a change under way. Arrays that the table outgrows are kept:
// a handler may still be reading one.
std::atomic<unsigned> sequence{0};
std::atomic<Entry*> entries{nullptr};
std::atomic<size_t> count{0};
size_t capacity = 0;

void begin_change() {
  sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void end_change() {
  sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void store(Entry& e, uintptr_t base, uintptr_t size, uintptr_t begin, uintptr_t mapping_end) {
  e.base.store(base, std::memory_order_relaxed);
  e.size.store(size, std::memory_order_relaxed);
  e.begin.store(begin, std::memory_order_relaxed);
  e.mapping_end.store(mapping_end, std::memory_order_relaxed);
}

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct Block {
  bool found = false;
  uintptr_t base = 0, size = 0, begin = 0, mapping_end = 0;
};

// How far `a` lies from the bytes of `b` (0 inside them).
uintptr_t distance(const Block& b, uintptr_t a) {
  if (a < b.base) return b.base - a;
  return a < b.base + b.size ? 0 : a - (b.base + b.size);
}

// The block whose mapping (guard page included) holds `a`, and the block nearest to `a`; false
// when the table kept changing while it was read.
bool find_blocks(uintptr_t a, Block& holding, Block& nearest) {
  for (int tries = 0; tries < 1000; ++tries) {
    const unsigned before = sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) {
      sched_yield();
      continue;
    }
    holding = Block{};
    nearest = Block{};
    const Entry* table = entries.load(std::memory_order_relaxed);
    const size_t n = count.load(std::memory_order_relaxed);
    for (size_t k = 0; k < n; ++k) {
      Block b;
      b.found = true;
      b.base = table[k].base.load(std::memory_order_relaxed);
      b.size = table[k].size.load(std::memory_order_relaxed);
      b.begin = table[k].begin.load(std::memory_order_relaxed);
      b.mapping_end = table[k].mapping_end.load(std::memory_order_relaxed);
      if (a >= b.begin && a < b.mapping_end) holding = b;
      if (!nearest.found || distance(b, a) < distance(nearest, a)) nearest = b;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

// ---- one line of text, built without the C library -----------------------------------------

class Line {
 public:
  Line& operator<<(const char* s) {
    while (*s != '\0' && n_ < sizeof text_) text_[n_++] = *s++;
    return *this;
  }
  Line& dec(uint64_t v) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0 && n_ < sizeof text_) text_[n_++] = digits[--k];
    return *this;
  }
  // As printf's %p writes a pointer that is not null.
  Line& hex(uintptr_t v) {
    *this << "0x";
    char digits[24];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v % 16];
      v /= 16;
    } while (v != 0);
    while (k > 0 && n_ < sizeof text_) text_[n_++] = digits[--k];
    return *this;
  }
  Line& index(const uint3& i) {
    *this << "(";
    dec(i.x) << ",";
    dec(i.y) << ",";
    return dec(i.z) << ")";
  }
  // Ends the line (a cut one too) and writes it to standard error.
  void write_out() {
    if (n_ == sizeof text_) --n_;
    text_[n_++] = '\n';
    for (size_t at = 0; at < n_;) {
      const ssize_t w = write(STDERR_FILENO, text_ + at, n_ - at);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
  }

 private:
  char text_[1024];
  size_t n_ = 0;
};

// Where `a` lies from block `b`, as the messages end.
void relation(Line& line, const Block& b, uintptr_t a) {
  if (a < b.base) {
    line.dec(b.base - a) << " bytes before";
  } else if (a < b.base + b.size) {
    line << "byte ";
    line.dec(a - b.base) << " of";
  } else {
    line.dec(a - (b.base + b.size)) << " bytes past the end of";
  }
  line << " the device block at ";
  line.hex(b.base) << " (";
  line.dec(b.size) << " bytes)";
}

// ---- the calling thread ---------------------------------------------------------------------

__thread bool prepared = false;
__thread uintptr_t own_stack_low = 0;  // the lowest address of the thread's own stack
__thread size_t own_stack_bytes = 0;
// In static thread-local storage, so that no thread that runs kernels lacks one for want of
// memory: it comes with the thread.
constexpr size_t signal_stack_bytes = 64 * 1024;
alignas(64) __thread char signal_stack[signal_stack_bytes];

// A fault from this far below the lowest address of a thread's own stack up to its lowest page
// is an overflow of it: its guard page, or for the process's first thread, whose stack grows
// on demand up to a limit that the threads library only estimates, the gap below that limit.
constexpr uintptr_t own_stack_reach = 64 * 1024;
constexpr uintptr_t own_stack_slack = 4096;

bool overflows_own_stack(uintptr_t a) {
  return own_stack_bytes != 0 && a < own_stack_low + own_stack_slack &&
         a + own_stack_reach >= own_stack_low;
}

struct sigaction previous_segv, previous_bus;
std::atomic<bool> reporting{false};

// Ends the process as the signal would without this handler.
void end_as_unhandled(int sig, const siginfo_t* info) {
  signal(sig, SIG_DFL);
  // A fault happens again when the handler returns; a signal sent by a process does not.
  if (info->si_code <= 0) raise(sig);
}

// One line, once: a second thread that faults meanwhile waits for the end of the process.
void report(Line& line, int sig, const siginfo_t* info) {
  if (reporting.exchange(true))
    for (;;) pause();
  line.write_out();
  end_as_unhandled(sig, info);
}

void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction& p = sig == SIGBUS ? previous_bus : previous_segv;
  if (p.sa_flags & SA_SIGINFO)
    p.sa_sigaction(sig, info, context);
  else if (p.sa_handler == SIG_DFL || p.sa_handler == SIG_IGN)
    end_as_unhandled(sig, info);
  else
    p.sa_handler(sig);
}

void on_fault(int sig, siginfo_t* info, void* context) {
  const uintptr_t a = address(info->si_addr);
  const RunningKernel kernel = running_kernel;
  Line line;
  Block holding, nearest;
  const bool known = find_blocks(a, holding, nearest);
  if (kernel.name != nullptr) {
    const bool fiber = kernel.stacks != nullptr && in_guard_page(*kernel.stacks, info->si_addr);
    if (fiber || overflows_own_stack(a)) {
      line << "corvane stand-in: stack overflow in kernel " << kernel.name << " in block ";
      line.index(blockIdx) << ", thread ";
      line.index(threadIdx) << " at ";
      line.hex(a) << ": the stack it runs on holds ";
      line.dec((fiber ? stack_bytes : own_stack_bytes) / 1024) << " KiB";
    } else {
      line << "corvane stand-in: kernel " << kernel.name << " faulted at ";
      line.hex(a) << " in block ";
      line.index(blockIdx) << ", thread ";
      line.index(threadIdx) << ": ";
      if (nearest.found)
        relation(line, nearest, a);
      else
        line << (known ? "no device block is allocated" : "the device blocks kept changing");
    }
    report(line, sig, info);
    return;
  }
  if (!known || !holding.found) {
    pass_on(sig, info, context);
    return;
  }
  if (a >= holding.base && a < holding.base + holding.size) {
    line << "corvane stand-in: host code touched device memory at ";
    line.hex(a) << ", ";
    relation(line, holding, a);
    line << "; the host reaches device memory only through cudaMemcpy, cudaMemset and symbol "
            "copies";
  } else {
    line << "corvane stand-in: access to ";
    line.hex(a) << ", ";
    relation(line, holding, a);
  }
  report(line, sig, info);
}

}  // namespace

void install_fault_handler() {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
    return true;
  }();
  (void)installed;
}

void prepare_kernel_thread() {
  if (prepared) return;
  prepared = true;
  install_fault_handler();
  // A stack that another part of the process gave the thread (a sanitizer's) is kept.
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 &&
      ((current.ss_flags & SS_DISABLE) != 0 || current.ss_size < 16 * 1024)) {
    stack_t ours = {};
    ours.ss_sp = signal_stack;
    ours.ss_size = signal_stack_bytes;
    sigaltstack(&ours, nullptr);
  }
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t bytes = 0;
    if (pthread_attr_getstack(&attr, &low, &bytes) == 0) {
      own_stack_low = address(low);
      own_stack_bytes = bytes;
    }
    pthread_attr_destroy(&attr);
  }
}

void track_device_block(const TrackedBlock& block) {
  Entry* table = entries.load(std::memory_order_relaxed);
  const size_t n = count.load(std::memory_order_relaxed);
  Entry* grown = nullptr;
  if (n == capacity) {
    const size_t more = capacity == 0 ? 64 : 2 * capacity;
    grown = new (std::nothrow) Entry[more];
    if (grown == nullptr) return;  // the block goes unnamed in messages; nothing else changes
    for (size_t k = 0; k < n; ++k)
      store(grown[k], table[k].base.load(std::memory_order_relaxed),
            table[k].size.load(std::memory_order_relaxed),
            table[k].begin.load(std::memory_order_relaxed),
            table[k].mapping_end.load(std::memory_order_relaxed));
    capacity = more;
    table = grown;
  }
  begin_change();
  if (grown != nullptr) entries.store(grown, std::memory_order_relaxed);
  store(table[n], address(block.base), block.size, address(block.begin),
        address(block.mapping_end));
  count.store(n + 1, std::memory_order_relaxed);
  end_change();
}

void untrack_device_block(const void* base) {
  Entry* table = entries.load(std::memory_order_relaxed);
  const size_t n = count.load(std::memory_order_relaxed);
  for (size_t k = 0; k < n; ++k) {
    if (table[k].base.load(std::memory_order_relaxed) != address(base)) continue;
    const Entry& last = table[n - 1];
    begin_change();
    store(table[k], last.base.load(std::memory_order_relaxed),
          last.size.load(std::memory_order_relaxed), last.begin.load(std::memory_order_relaxed),
          last.mapping_end.load(std::memory_order_relaxed));
    count.store(n - 1, std::memory_order_relaxed);
    end_change();
    return;
  }
}

}  // namespace standin
