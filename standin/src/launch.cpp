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
  uint64_t chunk;
  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> aborted{false};
};

// ---- fiber stacks ------------------------------------------------------------------------
// Stacks are mapped once per worker, with a guard page below each, and reused by every block
// that worker runs afterwards.
constexpr size_t stack_bytes = 64 * 1024;

struct StackPool {
  std::vector<boost::context::stack_context> free;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
};

struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() {
    if (!pool->free.empty()) {
      boost::context::stack_context sc = pool->free.back();
      pool->free.pop_back();
      return sc;
    }
    const size_t total = stack_bytes + pool->page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mprotect(base, pool->page, PROT_NONE);
    boost::context::stack_context sc;
    sc.size = stack_bytes;
    sc.sp = static_cast<char*>(base) + total;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) { pool->free.push_back(sc); }
};

// ---- one block ---------------------------------------------------------------------------
struct Slot {
  uint3 idx{0, 0, 0};
  boost::context::fiber self;    // the suspended thread, while it waits at a barrier
  boost::context::fiber caller;  // thread 0's side, while this thread runs
  unsigned barriers = 0;
  bool done = false;
  bool aborted = false;
};

struct Block {
  Job* job = nullptr;
  unsigned nthreads = 0;
  unsigned current = 0;   // linear index of the running thread
  unsigned rounds = 0;    // barriers passed by thread 0
  bool fibers = false;    // the other threads are fibers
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

// Runs thread i until its next barrier or its end; on thread 0's side.
void resume(Block& b, unsigned i) {
  Slot& s = b.slots[i];
  b.current = i;
  threadIdx = s.idx;
  s.self = std::move(s.self).resume();
  b.current = 0;
  threadIdx = uint3{0, 0, 0};
  if (s.aborted) throw KernelAbort{};
}

void start_fibers(Block& b) {
  b.slots.resize(b.nthreads);
  for (unsigned i = 1; i < b.nthreads; ++i) {
    Slot& s = b.slots[i];
    s = Slot{};
    set_thread(i);
    s.idx = threadIdx;
    s.self = boost::context::fiber(std::allocator_arg, PooledStack{&b.stacks},
                                   [&b, i](boost::context::fiber&& caller) {
                                     Slot& me = b.slots[i];
                                     me.caller = std::move(caller);
                                     try {
                                       b.job->run(b.job->ctx);
                                     } catch (const KernelAbort&) {
                                       me.aborted = true;
                                     }
                                     me.done = true;
                                     return std::move(me.caller);
                                   });
  }
}

// Thread 0 has reached barrier number b.rounds: every other thread must reach it too.
void gather(Block& b) {
  for (unsigned i = 1; i < b.nthreads; ++i) {
    Slot& s = b.slots[i];
    if (!s.done) resume(b, i);
    if (s.done) divergence(b, i, "thread left the kernel while others wait at a barrier");
  }
}

void run_block(Block& b) {
  b.fibers = false;
  b.rounds = 0;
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
        b.current = 0;
        for (unsigned j = 1; j < b.nthreads; ++j) {
          resume(b, j);
          if (!b.slots[j].done)
            divergence(b, j, "thread waits at a barrier that thread 0 never reaches");
        }
        break;
      }
    }
  } catch (const KernelAbort&) {
    b.job->aborted = true;
  }
  if (b.fibers) {
    // Destroying a suspended fiber unwinds its stack.
    for (Slot& s : b.slots) s = Slot{};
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
  for (;;) {
    if (job.aborted.load(std::memory_order_relaxed)) break;
    const uint64_t first = job.next_block.fetch_add(job.chunk, std::memory_order_relaxed);
    if (first >= job.total_blocks) break;
    const uint64_t last = std::min(first + job.chunk, job.total_blocks);
    for (uint64_t n = first; n < last && !job.aborted.load(std::memory_order_relaxed); ++n) {
      blockIdx.x = static_cast<unsigned>(n % gx);
      blockIdx.y = static_cast<unsigned>((n / gx) % gy);
      blockIdx.z = static_cast<unsigned>(n / (gx * gy));
      run_block(b);
    }
  }
  current_block = outer;
}

// ---- workers -----------------------------------------------------------------------------
struct Pool {
  std::mutex mutex;
  std::condition_variable wake, finished;
  uint64_t generation = 0;
  Job* job = nullptr;
  unsigned busy = 0;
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
      }
      run_blocks(*j, block);
      std::lock_guard<std::mutex> lock(mutex);
      if (--busy == 0) finished.notify_one();
    }
  }

  void run(Job& j, Block& host_block) {
    const bool spread = j.total_blocks > 1 && !threads.empty();
    if (spread) {
      std::lock_guard<std::mutex> lock(mutex);
      job = &j;
      busy = static_cast<unsigned>(threads.size());
      ++generation;
      wake.notify_all();
    }
    run_blocks(j, host_block);
    if (spread) {
      std::unique_lock<std::mutex> lock(mutex);
      finished.wait(lock, [&] { return busy == 0; });
      job = nullptr;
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
  job.chunk = std::max<uint64_t>(1, job.total_blocks / (8 * (pool_workers + 1)));
  static thread_local Block host_block;
  p.run(job, host_block);
}

}  // namespace standin

using standin::Block;
using standin::current_block;

void __syncthreads() {
  Block& b = *current_block;
  if (b.current != 0) {
    if (!b.fibers)
      standin::divergence(b, b.current, "thread reaches a barrier that earlier threads left");
    // A fiber: count the barrier and hand control back to thread 0.
    standin::Slot& s = b.slots[b.current];
    ++s.barriers;
    s.caller = std::move(s.caller).resume();
    return;
  }
  if (!b.fibers) {
    b.fibers = true;
    standin::start_fibers(b);
  }
  ++b.rounds;
  standin::gather(b);
  for (unsigned i = 1; i < b.nthreads; ++i)
    if (b.slots[i].barriers != b.rounds)
      standin::divergence(b, i, "threads of a block reach different numbers of barriers");
}

void __trap() {
  Block& b = *standin::current_block;
  standin::raise_kernel_error(cudaErrorLaunchFailure, standin::where("__trap()", b.current));
  throw standin::KernelAbort{};
}
