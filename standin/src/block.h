// One launch as the workers see it, and the running of its blocks.
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <cstdint>
#include <vector>

#include "fiber_switch.h"
#include "shared_memory.h"
#include "stacks.h"

namespace standin {

struct Job {
  dim3 grid, block;
  void (*run)(const void*);
  const void* ctx;
  const char* name;            // the kernel's, for messages; null for the stand-in's own copies
  const SharedArrays* shared;  // the kernel's __shared__ arrays, poisoned per block, or null
  uint64_t total_blocks;
  uint64_t parts;  // a claim takes this share of the blocks not yet claimed
  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> aborted{false};
};

// Once the thread at position 0 waits at a barrier, the other threads run as a ring of fibers:
// each runs up to the barrier (or its end) and switches straight to the next, the last one back
// to position 0, so a barrier costs one switch per thread. A thread resumed by its predecessor
// in the ring stores the predecessor's continuation in the predecessor's slot. Slots, like every
// per-thread array here, are indexed by position in the thread order.
struct Slot {
  uint3 idx{0, 0, 0};  // the thread's threadIdx, beside what each switch touches anyway
  bool done = false;
  boost::context::fiber self;   // position j while it waits; slot 0: position 0 while the ring runs
  const char* frame = nullptr;  // where position j's stack was in use when it last waited
};

// A worker's state for the block it runs; kept from block to block.
struct Block {
  Job* job = nullptr;
  unsigned nthreads = 0;
  dim3 shape{0, 0, 0};       // the block shape that `index` is for
  std::vector<uint3> index;  // the threadIdx of the thread at each position of the order
  unsigned current = 0;      // position of the running thread
  bool fibers = false;       // the other threads are fibers
  unsigned arrivals = 0;     // barriers reached by the ring in its current round
  unsigned exits = 0;        // threads of the ring that ended in its current round
  bool aborted = false;      // a thread of the ring failed and came straight back to position 0
  bool closing = false;      // the block is over: a fiber that never ran returns at once
  std::vector<Slot> slots;
  std::vector<const char*> stack_low;  // the bottom of each position's fiber stack
  StackBounds worker_stack;            // position 0's, as the sanitizer reports it to fiber 1
  StackPool stacks;
};

// Runs blocks of `job` on the calling thread, claiming them until none is left.
void run_blocks(Job& job, Block& b);

// Makes room in `b` for the fiber stacks that a block of `job` needs if it reaches a barrier;
// false when the system refuses it. A worker without that room stays out of the job, which the
// others finish: once a block has started, its threads cannot move to another worker.
bool ready_for(const Job& job, Block& b);

}  // namespace standin
