// Stacks of a block's fiber threads.
//
// Each worker maps room for the stacks of its largest block so far, each stack above a guard
// page of its own, and reuses them for every later block. A frame that runs past the end of
// its stack faults in that guard page, whatever its size, rather than writing the stack below:
// everything the stand-in runs is compiled with -fstack-clash-protection, which touches every
// page of a frame larger than one page as the frame is made. The fault handler (faults.h)
// tells a fault in a guard page from any other.
#pragma once

#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <vector>

namespace standin {

constexpr size_t stack_bytes = 16 * 1024;

struct StackPool {
  char* region = nullptr;  // the stacks, each above its guard page; the lowest guard first
  size_t slot = 0;         // a guard page and the stack above it
  unsigned capacity = 0;   // stacks in the region
  std::vector<boost::context::stack_context> free;
};

// Makes room for `count` stacks in a pool whose stacks are all free; false, with the pool as
// it was, when the system refuses the mapping or its guard pages.
bool reserve_stacks(StackPool& pool, unsigned count);

// True when `p` lies in a guard page of the pool. Reads plain fields only: signal-safe.
inline bool in_guard_page(const StackPool& pool, const void* p) {
  const char* c = static_cast<const char*>(p);
  if (pool.region == nullptr || c < pool.region || c >= pool.region + pool.slot * pool.capacity)
    return false;
  return static_cast<size_t>(c - pool.region) % pool.slot < pool.slot - stack_bytes;
}

// The stack allocator of one fiber, from a pool that reserve_stacks has readied; `low` learns
// where its stack ends.
struct PooledStack {
  StackPool* pool;
  const char** low;
  boost::context::stack_context allocate() {
    boost::context::stack_context sc = pool->free.back();
    pool->free.pop_back();
    *low = static_cast<char*>(sc.sp) - sc.size;
    return sc;
  }
  // The pool reserved room for every stack, so this never allocates.
  void deallocate(boost::context::stack_context& sc) { pool->free.push_back(sc); }
};

}  // namespace standin
