// A launch opens its job to the workers and closes it once the launching thread finds every
// block claimed; it then waits only for the workers that joined. A worker that wakes after the
// close stays out, so a launch never waits for a worker that the machine has not scheduled.
#include "workers.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace standin {
namespace {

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

}  // namespace

void run_on_all_cores(Job& job, Block& host_block) { the_pool().run(job, host_block); }

unsigned cores_in_use() { return (the_pool(), pool_workers + 1); }

}  // namespace standin
