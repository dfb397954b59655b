// The mapping of a pool of fiber stacks and its guard pages (see stacks.h).
#include "stacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Guard markers: a guard page without a mapping of its own (Linux 6.13 and later).
#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

namespace standin {
namespace {

constexpr unsigned max_fibers = 1023;  // every thread of a 1,024-thread block but position 0

// Guard markers keep the whole region one mapping. Where the kernel has none, each guard page
// becomes a PROT_NONE mapping, two mappings per stack, which the system's limit on mappings
// per process may refuse.
bool install_guards(char* region, size_t slot, unsigned count, size_t page) {
  const bool markers = madvise(region, page, MADV_GUARD_INSTALL) == 0;
  for (unsigned k = markers ? 1 : 0; k < count; ++k) {
    char* guard = region + size_t{k} * slot;
    if ((markers ? madvise(guard, page, MADV_GUARD_INSTALL) : mprotect(guard, page, PROT_NONE)) !=
        0)
      return false;
  }
  return true;
}

// Fibers abandoned mid-frame (a block that faulted, or was closed at a barrier) leave their
// frames' redzones poisoned in the sanitizer's shadow; a later mapping at the same address
// (a device block) must not inherit them.
void unmap_region(char* region, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(region, bytes);
#endif
  munmap(region, bytes);
}

}  // namespace

bool reserve_stacks(StackPool& pool, unsigned count) {
  if (count <= pool.capacity) return true;
  // Room grows in powers of two, so that a few block shapes map a few times at most.
  unsigned capacity = 1;
  while (capacity < count) capacity *= 2;
  capacity = std::max(count, std::min(capacity, max_fibers));
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t slot = page + stack_bytes;
  const size_t bytes = slot * capacity;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  char* const region = static_cast<char*>(m);
  bool ready = install_guards(region, slot, capacity, page);
  if (ready) {
    try {
      pool.free.reserve(capacity);
    } catch (const std::bad_alloc&) {
      ready = false;
    }
  }
  if (!ready) {
    unmap_region(region, bytes);
    return false;
  }
  if (pool.region != nullptr) unmap_region(pool.region, pool.slot * pool.capacity);
  pool.free.clear();
  for (unsigned k = capacity; k-- > 0;) {
    boost::context::stack_context sc;
    sc.size = stack_bytes;
    sc.sp = region + size_t{k + 1} * slot;
    pool.free.push_back(sc);
  }
  pool.region = region;
  pool.slot = slot;
  pool.capacity = capacity;
  return true;
}

}  // namespace standin
