// Faults while kernels run: a SIGSEGV or SIGBUS names the kernel, its block and thread, the
// address and the device block nearest to it; an overrun of a kernel thread's stack, by a frame
// of any size, says "stack overflow" and names the kernel; a launch whose fiber stacks cannot
// be mapped fails as a sticky error naming them. Each fatal case runs in a child process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <standin/memory.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernels/launch.h"
#include "tests/support/child_process.h"
#include "tests/support/device_buffer.h"

namespace {

volatile int sink = 0;

// Addresses reach the kernels as integers: they are not pointer arguments to the launch.
__global__ void write_at(uintptr_t address) {
  if (blockIdx.x == 1 && threadIdx.x == 2) *reinterpret_cast<volatile float*>(address) = 1.0f;
}

__global__ void read_at(uintptr_t address) {
  if (blockIdx.x == 1 && threadIdx.x == 2)
    sink = static_cast<int>(*reinterpret_cast<volatile float*>(address));
}

constexpr size_t block_bytes = 256;  // the block ends where its guard page starts
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

std::string hex(uintptr_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<uintmax_t>(v));
  return text;
}

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A page at least `distance` bytes above (or below) `from`, in steps of 1 MiB, where nothing was
// mapped, now held as a PROT_NONE mapping of the test's own so that nothing else is mapped there
// meanwhile.
uintptr_t free_page_near(uintptr_t from, size_t distance, bool above) {
  constexpr uintptr_t step = uintptr_t{1} << 20;
  uintptr_t at = (above ? from + distance : from - distance) & ~uintptr_t{page - 1};
  for (int tries = 0; tries < 4096; ++tries, at = above ? at + step : at - step) {
    void* p = mmap(reinterpret_cast<void*>(at), page, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    return address(p);
  }
  ADD_FAILURE() << "no free page near " << hex(from);
  return 0;
}

// A page of a file that ends before it: reading it raises SIGBUS.
uintptr_t page_past_a_file() {
  char name[] = "/tmp/corvane-fault-XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? 0 : address(p);
}

struct Target {
  uintptr_t address;
  std::string where;  // as the message ends
  int signal;
  uintptr_t held = 0;  // a page the test mapped for the fault, released after it
};

std::string relation(uintptr_t a, const void* block) {
  const uintptr_t base = address(block);
  const std::string the_block = " the device block at " + hex(base) + " (256 bytes)";
  if (a < base) return std::to_string(base - a) + " bytes before" + the_block;
  return std::to_string(a - (base + block_bytes)) + " bytes past the end of" + the_block;
}

struct KernelFault {
  const char* name;
  bool write;
  bool block;  // a device block is allocated
  // Where the fault lands, given the one live device block (null when there is none).
  Target (*target)(const float* block);
};

const KernelFault kernel_faults[] = {
    {"write_one_past_the_end", true, true,
     [](const float* d) {
       const uintptr_t a = address(d) + block_bytes;
       return Target{a, relation(a, d), SIGSEGV};
     }},
    {"read_one_past_the_end", false, true,
     [](const float* d) {
       const uintptr_t a = address(d) + block_bytes;
       return Target{a, relation(a, d), SIGSEGV};
     }},
    {"write_a_mebibyte_past_the_end", true, true,
     [](const float* d) {
       const uintptr_t held = free_page_near(address(d), size_t{1} << 20, true);
       return Target{held + 12, relation(held + 12, d), SIGSEGV, held};
     }},
    {"read_a_mebibyte_before", false, true,
     [](const float* d) {
       const uintptr_t held = free_page_near(address(d), size_t{1} << 20, false);
       return Target{held + 12, relation(held + 12, d), SIGSEGV, held};
     }},
    {"write_with_no_device_block", true, false,
     [](const float*) {
       const uintptr_t held = free_page_near(address(&page), size_t{1} << 30, true);
       return Target{held, "no device block is allocated", SIGSEGV, held};
     }},
    {"read_past_a_mapped_file", false, true,
     [](const float* d) {
       const uintptr_t held = page_past_a_file();
       return Target{held + 8, relation(held + 8, d), SIGBUS, held};
     }},
};

void PrintTo(const KernelFault& f, std::ostream* os) { *os << f.name; }

class FaultInAKernel : public testing::TestWithParam<KernelFault> {};

TEST_P(FaultInAKernel, EndsWithOneLineNamingKernelAddressAndBlock) {
  const KernelFault& f = GetParam();
  float* d = nullptr;
  if (f.block) {
    ASSERT_EQ(cudaMalloc(&d, block_bytes), cudaSuccess);
  }
  const DevicePtr<float> owner(d, cudaFree);
  ASSERT_EQ(standin::device_usage().blocks, f.block ? 1u : 0u) << "the nearest block is d alone";
  const Target t = f.target(d);
  ASSERT_GT(t.address, 4096u);
  const ChildRun run = run_in_child([&] {
    if (f.write)
      launch_kernel(write_at, dim3(2), dim3(4), t.address);
    else
      launch_kernel(read_at, dim3(2), dim3(4), t.address);
  });
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, t.signal);
  EXPECT_EQ(run.out, "");
  const std::string kernel = f.write ? "(anonymous namespace)::write_at(unsigned long)"
                                     : "(anonymous namespace)::read_at(unsigned long)";
  EXPECT_EQ(run.err, "corvane stand-in: kernel " + kernel + " faulted at " + hex(t.address) +
                         " in block (1,0,0), thread (2,0,0): " + t.where + "\n");
  if (t.held != 0) munmap(reinterpret_cast<void*>(t.held), page);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInAKernel, testing::ValuesIn(kernel_faults),
                         [](const testing::TestParamInfo<KernelFault>& info) {
                           return std::string(info.param.name);
                         });

// ---- stack overflow ------------------------------------------------------------------------

// Every thread makes a frame of `Bytes` before the barrier: position 0 makes it on the stack
// of the thread that runs the block, every later one on a fiber stack of 16 KiB.
template <size_t Bytes>
__global__ void big_frame_kernel() {
  volatile char local[Bytes];
  local[0] = 1;
  local[Bytes - 1] = 2;
  __syncthreads();
  sink = local[0] + local[Bytes - 1];
}

// Frames of a few hundred bytes each, one per level, made after the barrier.
__attribute__((noinline)) int descend(int depth, const volatile char* above) {
  volatile char pad[200];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) return pad[0] + above[0];
  return descend(depth - 1, pad) + above[0];  // the caller's frame stays in use
}

__global__ void deep_recursion_kernel(int depth) {
  const volatile char top[1] = {1};
  __syncthreads();
  sink = descend(depth, top);
}

// Only the thread at the last position makes a large frame, after the barrier: the fiber stack
// below its own is in use, by the thread before it, waiting at the barrier.
template <size_t Bytes>
__attribute__((noinline)) int big_frame() {
  volatile char local[Bytes];
  local[0] = 3;
  local[Bytes - 1] = 4;
  return local[0] + local[Bytes - 1];
}

__global__ void last_thread_big_frame_kernel(unsigned last) {
  __syncthreads();
  if (threadIdx.x == last) sink = big_frame<20 * 1024>();
  __syncthreads();
}

// A kernel without barriers runs every thread on the stack of the thread that runs its block.
__global__ void huge_frame_kernel() {
  volatile char local[16 << 20];  // beyond the 8 MiB of a thread's default stack
  local[0] = 1;
  local[(16 << 20) - 1] = 2;
  sink = local[0];
}

struct Overflow {
  const char* name;
  void (*launch)();
  const char* kernel;  // its name in the message
  dim3 block;
  unsigned position;  // of the thread that overruns its stack, in the thread order
  bool fiber;         // that stack is a fiber's, else the launching thread's own
};

const Overflow overflows[] = {
    {"frame_just_over_the_stack", [] { launch_kernel(big_frame_kernel<20 * 1024>, 1, 4); },
     "void (anonymous namespace)::big_frame_kernel<20480ul>()", dim3(4), 1, true},
    {"frame_far_over_the_stack", [] { launch_kernel(big_frame_kernel<256 * 1024>, 1, 4); },
     "void (anonymous namespace)::big_frame_kernel<262144ul>()", dim3(4), 1, true},
    {"many_small_frames", [] { launch_kernel(deep_recursion_kernel, 1, 3, 400); },
     "(anonymous namespace)::deep_recursion_kernel(int)", dim3(3), 1, true},
    {"frame_over_a_stack_in_use_below",
     [] { launch_kernel(last_thread_big_frame_kernel, 1, 8, standin::thread_order(dim3(8))[7]); },
     "(anonymous namespace)::last_thread_big_frame_kernel(unsigned int)", dim3(8), 7, true},
    {"frame_over_the_launching_threads_stack", [] { launch_kernel(huge_frame_kernel, 1, 1); },
     "(anonymous namespace)::huge_frame_kernel()", dim3(1), 0, false},
};

void PrintTo(const Overflow& o, std::ostream* os) { *os << o.name; }

// The size of the calling thread's stack as the threads library reports it, in KiB.
size_t own_stack_kib() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* low = nullptr;
  size_t bytes = 0;
  EXPECT_EQ(pthread_attr_getstack(&attr, &low, &bytes), 0);
  pthread_attr_destroy(&attr);
  return bytes / 1024;
}

// `text` as a regular expression that matches it alone.
std::string literal(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

class StackOverflow : public testing::TestWithParam<Overflow> {};

TEST_P(StackOverflow, EndsWithOneLineNamingTheKernel) {
  const Overflow& o = GetParam();
  const ChildRun run = run_in_child(o.launch);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_EQ(run.out, "");
  const unsigned thread = standin::thread_order(o.block)[o.position];
  const size_t kib = o.fiber ? 16 : own_stack_kib();
  const std::string form =
      literal("corvane stand-in: stack overflow in kernel " + std::string(o.kernel) +
              " in block (0,0,0), thread (" + std::to_string(thread) + ",0,0) at ") +
      "0x[0-9a-f]+" + literal(": the stack it runs on holds " + std::to_string(kib) + " KiB\n");
  EXPECT_TRUE(std::regex_match(run.err, std::regex(form))) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Overflows, StackOverflow, testing::ValuesIn(overflows),
                         [](const testing::TestParamInfo<Overflow>& info) {
                           return std::string(info.param.name);
                         });

// A kernel thread's frame that fits runs on a fiber as it does at position 0.
TEST(Stacks, FramesThatFitRunOnEveryThread) {
  sink = 0;
  launch_kernel(big_frame_kernel<8 * 1024>, 3, 64);
  EXPECT_EQ(sink, 3);
  launch_kernel(deep_recursion_kernel, 3, 64, 20);
  EXPECT_EQ(sink, 1 + 20 * 21 / 2);  // the top frame's 1, and each level's depth above it
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Every thread that runs blocks, the launching one and the workers, has a signal stack.
std::atomic<int> blocks_seen{0}, blocks_with_signal_stack{0};

__global__ void note_signal_stack() {
  if (threadIdx.x != 0) return;
  stack_t current;
  blocks_seen.fetch_add(1);
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
    blocks_with_signal_stack.fetch_add(1);
}

TEST(Stacks, EveryThreadThatRunsBlocksHasASignalStack) {
  blocks_seen = 0;
  blocks_with_signal_stack = 0;
  launch_kernel(note_signal_stack, 4096, 32);
  EXPECT_EQ(blocks_seen.load(), 4096);
  EXPECT_EQ(blocks_with_signal_stack.load(), 4096);
}

// ---- no room for the stacks ----------------------------------------------------------------

__global__ void barrier_kernel() {
  __syncthreads();
  sink = 1;
}

// The address space the process holds now, in bytes.
size_t address_space() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * page;
}

TEST(Stacks, NoRoomForTheFiberStacksIsAStickyErrorNamingThem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
  const ChildRun run = run_for_result([] {
    std::string result;
    // A thread of its own: its fiber stacks are its own, mapped here for the first time.
    std::thread launcher([&] {
      launch_kernel(barrier_kernel, 1, 2);  // the thread is ready; one stack is mapped
      const cudaError_t before = cudaGetLastError();
      // Room for much less than 1,023 stacks of 16 KiB and their guard pages.
      const rlimit limit{address_space() + (size_t{4} << 20), RLIM_INFINITY};
      setrlimit(RLIMIT_AS, &limit);
      sink = 0;
      launch_kernel(barrier_kernel, 1, 1024);
      const int ran = sink;
      const cudaError_t after = cudaGetLastError();
      const cudaError_t again = cudaDeviceSynchronize();
      result = std::to_string(before) + " " + std::to_string(after) + " " + std::to_string(again) +
               " ran=" + std::to_string(ran) + ": " + cudaGetErrorString(after);
    });
    launcher.join();
    return result;
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.result,
            "0 701 701 ran=0: too many resources requested for launch: no room for the fiber "
            "stacks (1023 of 16 KiB, each above a guard page) of kernel (anonymous "
            "namespace)::barrier_kernel()");
}

}  // namespace
