// Kernel launches on the stand-in: the limits of an sm_86 device, blocks spread over all
// cores, and the threads of a block run one after another on their worker.
//
// A thread runs on the worker's own stack until it ends. Only when thread 0 of a block
// reaches its first __syncthreads do the other threads become fibers (Boost.Context): each
// runs up to the same barrier and switches back, and so on at every later barrier. Kernels
// without barriers therefore pay no fiber switch at all.
#include <standin/launch.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device_memory.h"
#include "errors.h"

namespace standin {
namespace {

constexpr unsigned max_threads_per_block = 1024;
constexpr dim3 max_block(1024, 1024, 64);
constexpr dim3 max_grid(2147483647u, 65535, 65535);
constexpr size_t max_static_shared = 48 * 1024;

// Unwinds a CUDA thread whose kernel failed (a __trap or a barrier fault).
struct KernelAbort {};

std::unordered_map<const void*, size_t>& shared_registry() {
  static std::unordered_map<const void*, size_t> registry;
  return registry;
}

struct Job {
  dim3 grid, block;
  void (*run)(const void*);
  const void* ctx;
  uint64_t total_blocks;
  uint64_t parts;  // a claim takes this share of the blocks not yet claimed
  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> aborted{false};
};

// ---- fiber stacks ------------------------------------------------------------------------
// Each worker maps room for the stacks of a whole block once, on transparent huge pages: a
// barrier round touches the top of every stack, and 4 KiB pages would cost a TLB miss each.
// Stacks are reused by every later block; the lowest word of each holds a canary, checked
// when the block ends, since huge pages leave no room for guard pages between stacks.
constexpr size_t stack_bytes = 16 * 1024;
constexpr size_t region_bytes = stack_bytes * 1024;
constexpr uint64_t canary = 0x5354414e44494e21;  // overwritten only by a stack overflow

struct StackPool {
  char* region = nullptr;
  std::vector<boost::context::stack_context> free;
};

struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() {
    if (pool->region == nullptr) {
      constexpr size_t huge = size_t{2} << 20;
      void* p = mmap(nullptr, region_bytes + huge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + huge - 1) &
                                              ~(uintptr_t{huge} - 1));
      madvise(aligned, region_bytes, MADV_HUGEPAGE);
      pool->region = aligned;
      for (size_t k = region_bytes / stack_bytes; k-- > 0;) {
        boost::context::stack_context sc;
        sc.size = stack_bytes;
        sc.sp = aligned + (k + 1) * stack_bytes;
        pool->free.push_back(sc);
      }
    }
    boost::context::stack_context sc = pool->free.back();
    pool->free.pop_back();
    *reinterpret_cast<uint64_t*>(static_cast<char*>(sc.sp) - sc.size) = canary;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) { pool->free.push_back(sc); }
};

bool stack_intact(const boost::context::stack_context& sc) {
  return *reinterpret_cast<const uint64_t*>(static_cast<const char*>(sc.sp) - sc.size) == canary;
}

// ---- one block ---------------------------------------------------------------------------
// Once thread 0 waits at a barrier, the other threads run as a ring of fibers: each runs up to
// the barrier (or its end) and switches straight to the next, the last one back to thread 0,
// so a barrier costs one switch per thread. A thread resumed by its predecessor in the ring
// stores the predecessor's continuation in the predecessor's slot.
struct Slot {
  uint3 idx{0, 0, 0};
  bool done = false;
  boost::context::fiber self;   // thread j while it waits; slot 0: thread 0 while the ring runs
  const char* frame = nullptr;  // where thread j's stack was in use when it last waited
};

struct Block {
  Job* job = nullptr;
  unsigned nthreads = 0;
  unsigned current = 0;   // linear index of the running thread
  bool fibers = false;    // the other threads are fibers
  unsigned arrivals = 0;  // barriers reached by the ring in its current round
  unsigned exits = 0;     // threads of the ring that ended in its current round
  bool aborted = false;   // a thread of the ring failed and came straight back to thread 0
  std::vector<Slot> slots;
  StackPool stacks;
};

thread_local Block* current_block = nullptr;

void set_thread(unsigned linear) {
  const unsigned bx = blockDim.x, by = blockDim.y;
  threadIdx.x = linear % bx;
  threadIdx.y = (linear / bx) % by;
  threadIdx.z = linear / (bx * by);
}

std::string where(const char* what, unsigned linear) {
  set_thread(linear);
  char text[256];
  std::snprintf(text, sizeof text,
                "unspecified launch failure: %s in block (%u,%u,%u), thread (%u,%u,%u)", what,
                blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z);
  return text;
}

[[noreturn]] void divergence(Block& b, unsigned linear, const char* what) {
  raise_kernel_error(cudaErrorLaunchFailure, where(what, linear));
  b.current = 0;
  throw KernelAbort{};
}

unsigned next_in_ring(const Block& b, unsigned j) { return j + 1 < b.nthreads ? j + 1 : 0; }

// The stack lines that resuming thread j touches first (the saved registers, the barrier's
// frame, the kernel's frame above it), fetched while the thread before it still runs: with
// many threads they have left the cache since the last round.
void prefetch_thread(const Block& b, unsigned j) {
  const char* frame = b.slots[j].frame;
  if (frame == nullptr) return;
  for (int offset = -256; offset < 256; offset += 64) __builtin_prefetch(frame + offset, 1, 3);
}

// Thread j of the ring takes over from its predecessor.
void arrive(Block& b, unsigned j, boost::context::fiber&& predecessor) {
  b.slots[j - 1].self = std::move(predecessor);
  b.current = j;
  threadIdx = b.slots[j].idx;
}

void start_fibers(Block& b) {
  b.slots.resize(b.nthreads);
  for (unsigned j = 1; j < b.nthreads; ++j) {
    Slot& s = b.slots[j];
    s = Slot{};
    set_thread(j);
    s.idx = threadIdx;
    s.self = boost::context::fiber(std::allocator_arg, PooledStack{&b.stacks},
                                   [&b, j](boost::context::fiber&& predecessor) {
                                     arrive(b, j, std::move(predecessor));
                                     try {
                                       b.job->run(b.job->ctx);
                                     } catch (const KernelAbort&) {
                                       b.slots[j].done = true;
                                       b.aborted = true;
                                       return std::move(b.slots[0].self);
                                     }
                                     b.slots[j].done = true;
                                     ++b.exits;
                                     return std::move(b.slots[next_in_ring(b, j)].self);
                                   });
  }
  threadIdx = uint3{0, 0, 0};
}

// Thread 0 lets every other thread run once around the ring.
void run_ring(Block& b) {
  b.arrivals = 0;
  b.exits = 0;
  if (b.nthreads == 1) return;
  prefetch_thread(b, next_in_ring(b, 1));
  boost::context::fiber last = std::move(b.slots[1].self).resume();
  b.current = 0;
  threadIdx = uint3{0, 0, 0};
  if (b.aborted) throw KernelAbort{};
  b.slots[b.nthreads - 1].self = std::move(last);
}

// The first thread of the ring that did not do what thread 0 did. Each round of the ring runs
// every thread once, to its next barrier or its end, and a round in which one ends while
// others wait is a fault; so a thread that has not ended has passed as many barriers as
// thread 0, and its end alone tells it apart.
unsigned odd_one_out(const Block& b, bool ended) {
  for (unsigned j = 1; j < b.nthreads; ++j)
    if (b.slots[j].done != ended) return j;
  return 0;
}

void run_block(Block& b) {
  b.fibers = false;
  b.aborted = false;
  const unsigned bx = blockDim.x, by = blockDim.y;
  uint3 t{0, 0, 0};
  try {
    for (unsigned i = 0; i < b.nthreads; ++i) {
      b.current = i;
      threadIdx = t;
      b.job->run(b.job->ctx);
      if (++t.x == bx) {
        t.x = 0;
        if (++t.y == by) {
          t.y = 0;
          ++t.z;
        }
      }
      if (b.fibers) {
        // Thread 0 has ended after one or more barriers: the others must end without another.
        run_ring(b);
        if (b.arrivals != 0)
          divergence(b, odd_one_out(b, true),
                     "thread waits at a barrier that thread 0 never reaches");
        break;
      }
    }
  } catch (const KernelAbort&) {
    b.job->aborted = true;
  }
  if (b.fibers) {
    // Destroying a suspended fiber unwinds its stack. Slot 0 is empty while thread 0 runs.
    for (Slot& s : b.slots) s = Slot{};
    // The block's stacks are back on top of the free list.
    const auto& free = b.stacks.free;
    for (size_t k = free.size() - (b.nthreads - 1); k < free.size(); ++k)
      if (!stack_intact(free[k])) {
        raise_kernel_error(cudaErrorLaunchFailure,
                           where("stack overflow of a thread (16 KiB each)", 0));
        b.job->aborted = true;
        break;
      }
  }
}

void run_blocks(Job& job, Block& b) {
  Block* outer = current_block;
  current_block = &b;
  b.job = &job;
  b.nthreads = job.block.x * job.block.y * job.block.z;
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
  current_block = outer;
}

// ---- workers -----------------------------------------------------------------------------
// A launch opens its job to the workers and closes it once the launching thread finds every
// block claimed; it then waits only for the workers that joined. A worker that wakes after the
// close stays out, so a launch never waits for a worker that the machine has not scheduled.
struct Pool {
  std::mutex mutex;
  std::condition_variable wake, finished;
  uint64_t generation = 0;
  Job* job = nullptr;   // the open job, if any
  unsigned active = 0;  // workers inside the open or the closing job
  std::vector<std::thread> threads;

  explicit Pool(unsigned workers) {
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
    for (std::thread& t : threads) t.detach();
  }

  void work() {
    Block block;
    uint64_t seen = 0;
    for (;;) {
      Job* j;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return generation != seen; });
        seen = generation;
        j = job;
        if (j == nullptr) continue;  // woke after the launch was closed
        ++active;
      }
      run_blocks(*j, block);
      std::lock_guard<std::mutex> lock(mutex);
      if (--active == 0) finished.notify_one();
    }
  }

  void run(Job& j, Block& host_block) {
    const bool spread = j.total_blocks > 1 && !threads.empty();
    if (spread) {
      std::lock_guard<std::mutex> lock(mutex);
      job = &j;
      ++generation;
      wake.notify_all();
    }
    run_blocks(j, host_block);
    if (spread) {
      std::unique_lock<std::mutex> lock(mutex);
      job = nullptr;
      finished.wait(lock, [&] { return active == 0; });
    }
  }
};

Pool* pool = nullptr;
unsigned pool_workers = 0;

// A forked child has only the forking thread: it starts a pool of its own when it launches.
void forget_pool_in_child() { pool = nullptr; }

Pool& the_pool() {
  if (pool == nullptr) {
    static bool registered = (pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);
    (void)registered;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    pool_workers = cores - 1;
    pool = new Pool(pool_workers);  // lives as long as the process; workers never join
  }
  return *pool;
}

bool exceeds(const dim3& d, const dim3& limit) {
  return d.x == 0 || d.y == 0 || d.z == 0 || d.x > limit.x || d.y > limit.y || d.z > limit.z;
}

}  // namespace

bool register_static_shared(const void* kernel, size_t bytes) {
  shared_registry()[kernel] = bytes;
  return true;
}

size_t static_shared_bytes(const void* kernel) {
  const auto& registry = shared_registry();
  auto it = registry.find(kernel);
  return it == registry.end() ? 0 : it->second;
}

void launch(dim3 grid, dim3 block, size_t static_shared, void (*run)(const void*),
            const void* ctx) {
  if (sticky_error() != cudaSuccess) return;
  if (exceeds(grid, max_grid) || exceeds(block, max_block) ||
      uint64_t{block.x} * block.y * block.z > max_threads_per_block) {
    fail(cudaErrorInvalidConfiguration);
    return;
  }
  if (static_shared > max_static_shared) {
    fail(cudaErrorLaunchOutOfResources);
    return;
  }
  Pool& p = the_pool();
  Job job;
  job.grid = grid;
  job.block = block;
  job.run = run;
  job.ctx = ctx;
  job.total_blocks = uint64_t{grid.x} * grid.y * grid.z;
  job.parts = 8 * (pool_workers + 1);
  static thread_local Block host_block;
  const DeviceAccess access;  // kernels reach every device block; the host none once it ends
  p.run(job, host_block);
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
    boost::context::fiber predecessor = std::move(b.slots[next].self).resume();
    standin::arrive(b, j, std::move(predecessor));
    return;
  }
  if (!b.fibers) {
    b.fibers = true;
    standin::start_fibers(b);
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
  Block& b = *standin::current_block;
  standin::raise_kernel_error(cudaErrorLaunchFailure, standin::where("__trap()", b.current));
  throw standin::KernelAbort{};
}
