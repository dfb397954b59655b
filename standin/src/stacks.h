// Stacks of a block's fiber threads.
//
// Each worker maps room for the stacks of a whole block once, on transparent huge pages: a
// barrier round touches the top of every stack, and 4 KiB pages would cost a TLB miss each.
// Stacks are reused by every later block; the lowest word of each holds a canary, checked
// when the block ends, since huge pages leave no room for guard pages between stacks.
#pragma once

#include <sys/mman.h>

#include <boost/context/stack_context.hpp>
#include <cstdint>
#include <new>
#include <vector>

namespace standin {

constexpr size_t stack_bytes = 16 * 1024;
constexpr size_t region_bytes = stack_bytes * 1024;
constexpr uint64_t canary = 0x5354414e44494e21;  // overwritten only by a stack overflow

struct StackPool {
  char* region = nullptr;
  std::vector<boost::context::stack_context> free;
};

// The stack allocator of one fiber; `low` learns where its stack ends, for the canary check.
struct PooledStack {
  StackPool* pool;
  const char** low;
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
    char* bottom = static_cast<char*>(sc.sp) - sc.size;
    *reinterpret_cast<uint64_t*>(bottom) = canary;
    *low = bottom;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) { pool->free.push_back(sc); }
};

inline bool stack_intact(const char* low) {
  return *reinterpret_cast<const uint64_t*>(low) == canary;
}

}  // namespace standin
