// The threads of a block run one after another on their worker, in the process's thread order.
//
// A thread runs on the worker's own stack until it ends. Only when the thread at position 0
// reaches its first __syncthreads do the other threads become fibers (Boost.Context): each
// runs up to the same barrier and switches back, and so on at every later barrier. Kernels
// without barriers therefore pay no fiber switch at all.
#include "block.h"

#include <standin/launch.h>

#include <cstdio>
#include <new>
#include <string>

#include "errors.h"
#include "faults.h"

namespace standin {
namespace {

// Unwinds a CUDA thread whose kernel failed (a __trap or a barrier fault).
struct KernelAbort {};

thread_local Block* current_block = nullptr;

uint3 thread_index(unsigned linear, const dim3& block) {
  return uint3{linear % block.x, (linear / block.x) % block.y, linear / (block.x * block.y)};
}

// The thread at `position` of the running block, as the error descriptions name it.
std::string where(const Block& b, const char* what, unsigned position) {
  const uint3 t = b.index[position];
  char text[256];
  std::snprintf(text, sizeof text,
                "unspecified launch failure: %s in block (%u,%u,%u), thread (%u,%u,%u)", what,
                blockIdx.x, blockIdx.y, blockIdx.z, t.x, t.y, t.z);
  return text;
}

[[noreturn]] void divergence(Block& b, unsigned position, const char* what) {
  raise_kernel_error(cudaErrorLaunchFailure, where(b, what, position));
  b.current = 0;
  throw KernelAbort{};
}

unsigned next_in_ring(const Block& b, unsigned j) { return j + 1 < b.nthreads ? j + 1 : 0; }

// The stack lines that resuming position j touches first (the saved registers, the barrier's
// frame, the kernel's frame above it), fetched while the thread before it still runs: with
// many threads they have left the cache since the last round.
void prefetch_thread(const Block& b, unsigned j) {
  const char* frame = b.slots[j].frame;
  if (frame == nullptr) return;
  for (int offset = -256; offset < 256; offset += 64) __builtin_prefetch(frame + offset, 1, 3);
}

// Position j of the ring takes over from its predecessor.
void arrive(Block& b, unsigned j, boost::context::fiber&& predecessor) {
  b.slots[j - 1].self = std::move(predecessor);
  b.current = j;
  threadIdx = b.slots[j].idx;
}

// The stack that position j runs on.
StackBounds stack_of(const Block& b, unsigned j) {
  return j == 0 ? b.worker_stack : StackBounds{b.stack_low[j], stack_bytes};
}

// The body of the fiber at position j; it returns the fiber to switch to when it ends.
boost::context::fiber run_fiber(Block& b, unsigned j, boost::context::fiber&& predecessor) {
  const StackBounds from = entered_fiber();
  if (j == 1) b.worker_stack = from;  // position 0 always starts the ring
  if (b.closing) {
    switch_for_good(from);
    return std::move(predecessor);
  }
  arrive(b, j, std::move(predecessor));
  try {
    b.job->run(b.job->ctx);
  } catch (const KernelAbort&) {
    b.slots[j].done = true;
    b.aborted = true;
    switch_for_good(b.worker_stack);
    return std::move(b.slots[0].self);
  } catch (const boost::context::detail::forced_unwind&) {
    // Destroyed while it waits at a barrier: once unwound, it returns to position 0.
    switch_for_good(b.worker_stack);
    throw;
  }
  b.slots[j].done = true;
  ++b.exits;
  const unsigned next = next_in_ring(b, j);
  switch_for_good(stack_of(b, next));
  return std::move(b.slots[next].self);
}

// Fails the launch as out of resources, naming what could not be had.
[[noreturn]] void out_of_room(Block& b, const char* what) {
  raise_kernel_error(cudaErrorLaunchOutOfResources,
                     std::string("too many resources requested for launch: no room for ") + what +
                         " of kernel " + (b.job->name != nullptr ? b.job->name : "(unnamed)"));
  throw KernelAbort{};
}

void start_fibers(Block& b) {
  if (!reserve_stacks(b.stacks, b.nthreads - 1)) {
    char what[96];
    std::snprintf(what, sizeof what, "the fiber stacks (%u of %zu KiB, each above a guard page)",
                  b.nthreads - 1, stack_bytes / 1024);
    out_of_room(b, what);
  }
  try {
    b.slots.resize(b.nthreads);
    b.stack_low.resize(b.nthreads);
  } catch (const std::bad_alloc&) {
    out_of_room(b, "the state of a block's fibers");
  }
  for (unsigned j = 1; j < b.nthreads; ++j) {
    Slot& s = b.slots[j];
    s = Slot{};
    s.idx = b.index[j];
    s.self = boost::context::fiber(std::allocator_arg, PooledStack{&b.stacks, &b.stack_low[j]},
                                   [&b, j](boost::context::fiber&& predecessor) {
                                     return run_fiber(b, j, std::move(predecessor));
                                   });
  }
  threadIdx = b.index[0];
}

// Ends the fibers left when a block is over. One that waits at a barrier is destroyed, which
// unwinds its stack; one that never ran is run, to return at once, so that every switch to and
// from a fiber passes through run_fiber. Slot 0 is empty while position 0 runs.
void close_fibers(Block& b) {
  b.closing = true;
  for (unsigned j = 1; j < b.nthreads; ++j) {
    Slot& s = b.slots[j];
    if (!s.self) continue;
    const SwitchTo to(stack_of(b, j));
    if (s.frame == nullptr)
      s.self = std::move(s.self).resume();
    else
      s.self = boost::context::fiber{};
  }
  b.closing = false;
  for (Slot& s : b.slots) s = Slot{};
}

// Position 0 lets every other thread run once around the ring.
void run_ring(Block& b) {
  b.arrivals = 0;
  b.exits = 0;
  if (b.nthreads == 1) return;
  prefetch_thread(b, next_in_ring(b, 1));
  boost::context::fiber last;
  {
    const SwitchTo to(stack_of(b, 1));
    last = std::move(b.slots[1].self).resume();
  }
  b.current = 0;
  threadIdx = b.index[0];
  if (b.aborted) throw KernelAbort{};
  b.slots[b.nthreads - 1].self = std::move(last);
}

// The first position of the ring that did not do what position 0 did. Each round of the ring
// runs every thread once, to its next barrier or its end, and a round in which one ends while
// others wait is a fault; so a thread that has not ended has passed as many barriers as
// position 0, and its end alone tells it apart.
unsigned odd_one_out(const Block& b, bool ended) {
  for (unsigned j = 1; j < b.nthreads; ++j)
    if (b.slots[j].done != ended) return j;
  return 0;
}

void run_block(Block& b) {
  b.fibers = false;
  b.aborted = false;
  if (b.job->shared != nullptr) poison_shared_memory(*b.job->shared);
  try {
    for (unsigned i = 0; i < b.nthreads; ++i) {
      b.current = i;
      threadIdx = b.index[i];
      b.job->run(b.job->ctx);
      if (b.fibers) {
        // Position 0 has ended after one or more barriers: the others must end without another.
        run_ring(b);
        if (b.arrivals != 0) {
          const uint3 first = b.index[0];
          char what[96];
          std::snprintf(what, sizeof what,
                        "thread waits at a barrier that thread (%u,%u,%u) never reaches", first.x,
                        first.y, first.z);
          divergence(b, odd_one_out(b, true), what);
        }
        break;
      }
    }
  } catch (const KernelAbort&) {
    b.job->aborted = true;
  }
  if (b.fibers) close_fibers(b);
}

// The thread order of the block shape, kept while launches keep the shape.
void take_shape(Block& b, const dim3& block) {
  b.nthreads = block.x * block.y * block.z;
  if (b.shape.x == block.x && b.shape.y == block.y && b.shape.z == block.z) return;
  b.shape = block;
  const std::vector<unsigned> order = thread_order(block);
  b.index.resize(b.nthreads);
  for (unsigned p = 0; p < b.nthreads; ++p) b.index[p] = thread_index(order[p], block);
}

}  // namespace

bool ready_for(const Job& job, Block& b) {
  const uint64_t threads = uint64_t{job.block.x} * job.block.y * job.block.z;
  return threads <= 1 || reserve_stacks(b.stacks, static_cast<unsigned>(threads - 1));
}

void run_blocks(Job& job, Block& b) {
  prepare_kernel_thread();
  b.job = &job;
  try {
    take_shape(b, job.block);
  } catch (const std::bad_alloc&) {
    raise_kernel_error(cudaErrorMemoryAllocation,
                       "out of memory: no room for a block's thread order");
    job.aborted.store(true, std::memory_order_relaxed);
    return;
  }
  Block* outer = current_block;
  current_block = &b;
  const RunningKernel outer_kernel = running_kernel;
  running_kernel = RunningKernel{job.name, &b.stacks};
  blockDim = uint3{job.block.x, job.block.y, job.block.z};
  gridDim = uint3{job.grid.x, job.grid.y, job.grid.z};
  const uint64_t gx = job.grid.x, gy = job.grid.y;
  // Claims shrink with the blocks left (guided scheduling): large claims cost few atomic
  // operations early on, and the last claims of single blocks leave no core with a long tail
  // while the others wait.
  uint64_t first = job.next_block.load(std::memory_order_relaxed);
  for (;;) {
    if (job.aborted.load(std::memory_order_relaxed) || first >= job.total_blocks) break;
    const uint64_t last = first + std::max<uint64_t>(1, (job.total_blocks - first) / job.parts);
    if (!job.next_block.compare_exchange_weak(first, last, std::memory_order_relaxed)) continue;
    for (uint64_t n = first; n < last && !job.aborted.load(std::memory_order_relaxed); ++n) {
      blockIdx.x = static_cast<unsigned>(n % gx);
      blockIdx.y = static_cast<unsigned>((n / gx) % gy);
      blockIdx.z = static_cast<unsigned>(n / (gx * gy));
      run_block(b);
    }
    first = job.next_block.load(std::memory_order_relaxed);
  }
  running_kernel = outer_kernel;
  current_block = outer;
}

}  // namespace standin

using standin::Block;
using standin::current_block;

void __syncthreads() {
  Block& b = *current_block;
  const unsigned j = b.current;
  if (j != 0) {
    if (!b.fibers) standin::divergence(b, j, "thread reaches a barrier that earlier threads left");
    // A thread of the ring: count the barrier and pass control on.
    ++b.arrivals;
    const unsigned next = standin::next_in_ring(b, j);
    standin::prefetch_thread(b, standin::next_in_ring(b, next));
    b.slots[j].frame = static_cast<const char*>(__builtin_frame_address(0));
    boost::context::fiber predecessor;
    {
      const standin::SwitchTo to(standin::stack_of(b, next));
      predecessor = std::move(b.slots[next].self).resume();
    }
    standin::arrive(b, j, std::move(predecessor));
    return;
  }
  if (!b.fibers) {
    standin::start_fibers(b);
    b.fibers = true;
  }
  standin::run_ring(b);
  if (b.exits != 0)
    standin::divergence(b, standin::odd_one_out(b, false),
                        "thread left the kernel while others wait at a barrier");
  if (b.arrivals != b.nthreads - 1)
    standin::divergence(b, standin::odd_one_out(b, false),
                        "threads of a block reach different numbers of barriers");
}

void __trap() {
  Block& b = *current_block;
  standin::raise_kernel_error(cudaErrorLaunchFailure, standin::where(b, "__trap()", b.current));
  throw standin::KernelAbort{};
}
