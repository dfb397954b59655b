// A launch opens its job to the workers and closes it once the launching thread finds every
// block claimed; it then waits only for the workers that joined. A worker that wakes after the
// close stays out, so a launch never waits for a worker that the machine has not scheduled.
//
// The workers start with the first launch: one for each core the process may use but the
// launching thread's, or as many as the system lets start, down to none (the launching thread
// then runs every block alone). Launches from several host threads take turns, as kernels on
// the legacy default stream do. A fork waits for the launch that runs, and stops the workers:
// the child has the forking thread alone, and starts workers of its own when it launches, as
// the parent does again.
#include "workers.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "cores.h"
#include "errors.h"

namespace standin {
namespace {

struct Pool;

struct Worker {
  Pool* pool = nullptr;
  pthread_t thread{};
  uint64_t seen = 0;  // the pool's generation when the thread was started: a later one is news
  Block block;        // kept from launch to launch, and for the next thread in this place
};

struct Pool {
  std::mutex turn;  // held by the launch that runs, and across a fork
  std::mutex mutex;
  std::condition_variable wake, finished;
  uint64_t generation = 0;
  Job* job = nullptr;   // the open job, if any
  unsigned active = 0;  // workers inside the open or the closing job
  bool stopping = false;
  bool started = false;  // the workers were started since the last fork
  unsigned running = 0;  // how many of `workers` have a thread
  std::vector<std::unique_ptr<Worker>> workers;
};

// A block that cannot run to its end for want of memory fails the launch, as a kernel fault
// would, rather than the process.
void give_up(Job& j, const char* why) noexcept {
  j.aborted.store(true, std::memory_order_relaxed);
  char text[256];  // no memory is left to be had
  std::snprintf(text, sizeof text, "unspecified launch failure: %s", why);
  raise_kernel_error(cudaErrorLaunchFailure, text);
}

void run_guarded(Job& j, Block& b) {
  try {
    run_blocks(j, b);
  } catch (const std::bad_alloc&) {
    give_up(j, "no host memory left for the threads of a block");
  } catch (const std::exception& e) {
    give_up(j, e.what());
  }
}

void* work(void* arg) {
  Worker& w = *static_cast<Worker*>(arg);
  Pool& p = *w.pool;
  uint64_t seen = w.seen;
  for (;;) {
    Job* j;
    {
      std::unique_lock<std::mutex> lock(p.mutex);
      p.wake.wait(lock, [&] { return p.stopping || p.generation != seen; });
      if (p.stopping) return nullptr;
      seen = p.generation;
      j = p.job;
      if (j == nullptr) continue;  // woke after the launch was closed
      ++p.active;
    }
    if (!ready_for(*j, w.block)) {  // no room for its fiber stacks: the others run the blocks
      std::lock_guard<std::mutex> lock(p.mutex);
      if (--p.active == 0) p.finished.notify_all();
      continue;
    }
    run_guarded(*j, w.block);
    std::lock_guard<std::mutex> lock(p.mutex);
    if (--p.active == 0) p.finished.notify_all();
  }
}

// Holding the turn. Never fails: what cannot be had (the core count, memory for a worker, a
// thread) means fewer workers.
void start_workers(Pool& p) {
  p.started = true;
  size_t wanted = 0;
  try {
    wanted = usable_cores() - 1;
    while (p.workers.size() < wanted) p.workers.push_back(std::make_unique<Worker>());
  } catch (const std::exception&) {
    wanted = std::min(wanted, p.workers.size());
  }
  while (p.running < wanted) {
    Worker& w = *p.workers[p.running];
    w.pool = &p;
    w.seen = p.generation;  // only a launch changes it, and this one holds the turn
    if (pthread_create(&w.thread, nullptr, work, &w) != 0) break;
    ++p.running;
  }
}

// Holding the turn.
void stop_workers(Pool& p) {
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.stopping = true;
    ++p.generation;
    p.wake.notify_all();
  }
  for (unsigned w = 0; w < p.running; ++w) pthread_join(p.workers[w]->thread, nullptr);
  p.running = 0;
  p.stopping = false;
  p.started = false;
}

void run(Pool& p, Job& j, Block& host_block) {
  std::lock_guard<std::mutex> turn(p.turn);
  if (!p.started) start_workers(p);
  j.parts = 8 * (p.running + 1);
  const bool spread = j.total_blocks > 1 && p.running > 0;
  if (spread) {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.job = &j;
    ++p.generation;
    p.wake.notify_all();
  }
  run_guarded(j, host_block);
  if (spread) {
    std::unique_lock<std::mutex> lock(p.mutex);
    p.job = nullptr;
    p.finished.wait(lock, [&] { return p.active == 0; });
  }
}

Pool& the_pool();

void prepare_fork() {
  Pool& p = the_pool();
  p.turn.lock();
  if (p.started) stop_workers(p);
}

void after_fork() { the_pool().turn.unlock(); }

// Made once, on first use from any thread, and never destroyed: workers wait on it until the
// process ends. Its storage is static, so that making it needs no memory that may be short.
Pool& the_pool() {
  alignas(Pool) static unsigned char storage[sizeof(Pool)];
  static Pool* const p = [] {
    Pool* made = new (storage) Pool;
    pthread_atfork(prepare_fork, after_fork, after_fork);
    return made;
  }();
  return *p;
}

}  // namespace

void run_on_all_cores(Job& job, Block& host_block) { run(the_pool(), job, host_block); }

unsigned cores_in_use() {
  Pool& p = the_pool();
  std::lock_guard<std::mutex> turn(p.turn);
  if (!p.started) start_workers(p);
  return p.running + 1;
}

}  // namespace standin
