// Device blocks as mappings of their own, closed to host code (see device_memory.h).
#include "device_memory.h"

#include <standin/memory.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "faults.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace standin {
namespace {

constexpr size_t device_alignment = 256;
// Blocks of this size and more are laid on transparent huge pages: a model's parameters or
// activations then take a few hundred page faults rather than a few hundred thousand, and
// the kernels that stream through them miss the TLB far less. Such a block ends on a huge
// page boundary, so all of it but its first partial huge page can be huge.
constexpr size_t huge_page = size_t{2} << 20;

struct DeviceBlock {
  char* base;         // what cudaMalloc returned
  size_t size;        // what was asked for
  char* end;          // base + size rounded up to 256 bytes: the guard page starts here
  char* begin;        // the mapping's start, base's page: [begin, end) opens and closes
  char* mapping_end;  // the end of the guard page
  unsigned copies;    // copies or fills holding the block open
};

std::mutex mutex;
std::map<uintptr_t, DeviceBlock> blocks;  // by begin
size_t in_use = 0;
unsigned launches = 0;           // launches running: every block is open
thread_local unsigned held = 0;  // DeviceAccess objects alive on this thread
size_t page = 0;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

char* round_up(char* p, size_t alignment) {
  return reinterpret_cast<char*>((address(p) + alignment - 1) & ~uintptr_t{alignment - 1});
}

// The block whose mapping holds `p` (guard page included), or null. Needs the mutex.
DeviceBlock* block_at(const void* p) {
  auto it = blocks.upper_bound(address(p));
  if (it == blocks.begin()) return nullptr;
  DeviceBlock& b = (--it)->second;
  return address(p) < address(b.mapping_end) ? &b : nullptr;
}

void protect(const DeviceBlock& b, int prot) {
  if (mprotect(b.begin, static_cast<size_t>(b.end - b.begin), prot) != 0) {
    std::fprintf(stderr, "corvane stand-in: mprotect of the device block at %p failed\n",
                 static_cast<void*>(b.base));
    std::abort();
  }
}

bool is_open(const DeviceBlock& b) { return launches > 0 || b.copies > 0; }

void open(DeviceBlock& b) {
  if (!is_open(b)) protect(b, PROT_READ | PROT_WRITE);
  ++b.copies;
}

void close(DeviceBlock& b) {
  --b.copies;
  if (!is_open(b)) protect(b, PROT_NONE);
}

}  // namespace

size_t device_capacity() {
  static const size_t capacity = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long bytes = sysconf(_SC_PAGE_SIZE);
    const size_t physical =
        pages > 0 && bytes > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(bytes) : SIZE_MAX;
    return std::min(size_t{24} << 30, physical);
  }();
  return capacity;
}

void* allocate_device(size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  if (size > device_capacity() - in_use) return nullptr;
  if (page == 0) page = static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
  install_fault_handler();
  const size_t rounded = (size + device_alignment - 1) & ~(device_alignment - 1);
  const bool huge = size >= huge_page;
  const size_t alignment = huge ? huge_page : page;
  // Room for the block, its end moved up to `alignment`, and the guard page after it.
  const size_t length = ((rounded + page - 1) & ~(page - 1)) + alignment + page;
  void* m = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  char* const mapping = static_cast<char*>(m);
  char* const end = round_up(mapping + rounded, alignment);
  char* const base = end - rounded;
  char* const begin = base - (address(base) & (page - 1));
  char* const mapping_end = end + page;
  if (begin > mapping) munmap(mapping, static_cast<size_t>(begin - mapping));
  if (mapping + length > mapping_end)
    munmap(mapping_end, static_cast<size_t>(mapping + length - mapping_end));
  if (huge) madvise(begin, static_cast<size_t>(end - begin), MADV_HUGEPAGE);  // a hint
  const DeviceBlock b{base, size, end, begin, mapping_end, 0};
  if (launches > 0) protect(b, PROT_READ | PROT_WRITE);
#if defined(__SANITIZE_ADDRESS__)
  // The alignment slack, which the guard page does not cover.
  ASAN_POISON_MEMORY_REGION(base + size, rounded - size);
#endif
  blocks.emplace(address(begin), b);
  track_device_block(TrackedBlock{base, size, begin, mapping_end});
  in_use += size;
  return base;
}

DeviceUsage device_usage() {
  std::lock_guard<std::mutex> lock(mutex);
  return DeviceUsage{blocks.size(), in_use};
}

bool free_device(void* p) {
  std::lock_guard<std::mutex> lock(mutex);
  DeviceBlock* b = block_at(p);
  if (b == nullptr || b->base != p) return false;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(b->base + b->size, static_cast<size_t>(b->end - b->base) - b->size);
#endif
  untrack_device_block(p);
  munmap(b->begin, static_cast<size_t>(b->mapping_end - b->begin));
  in_use -= b->size;
  blocks.erase(address(b->begin));
  return true;
}

DeviceAccess::DeviceAccess() {
  if (held++ > 0) return;
  all_ = true;
  std::lock_guard<std::mutex> lock(mutex);
  if (launches++ == 0)
    for (auto& entry : blocks)
      if (entry.second.copies == 0) protect(entry.second, PROT_READ | PROT_WRITE);
}

DeviceAccess::DeviceAccess(const void* a, const void* b) {
  ++held;
  std::lock_guard<std::mutex> lock(mutex);
  DeviceBlock* first = a != nullptr ? block_at(a) : nullptr;
  DeviceBlock* second = b != nullptr ? block_at(b) : nullptr;
  if (second == first) second = nullptr;
  if (first != nullptr) {
    open(*first);
    blocks_[0] = first->base;
  }
  if (second != nullptr) {
    open(*second);
    blocks_[1] = second->base;
  }
}

DeviceAccess::~DeviceAccess() {
  --held;
  std::lock_guard<std::mutex> lock(mutex);
  if (all_ && --launches == 0)
    for (auto& entry : blocks)
      if (entry.second.copies == 0) protect(entry.second, PROT_NONE);
  for (const void* base : blocks_)
    if (base != nullptr)
      if (DeviceBlock* block = block_at(base)) close(*block);
}

}  // namespace standin
