// The worker threads, one per core the process may use but the launching thread's, that run a
// launch's blocks.
#pragma once

#include "block.h"

namespace standin {

// Runs every block of `job` (its `parts` set here, from the threads that run it), on the
// calling thread (with `host_block` as its state) and on the workers that join; returns when
// all have finished. Safe from any host thread: launches take turns. A block that throws (no
// memory for its threads) fails the launch with a sticky error.
void run_on_all_cores(Job& job, Block& host_block);

// How many threads run blocks: the workers and the launching thread.
unsigned cores_in_use();

}  // namespace standin
