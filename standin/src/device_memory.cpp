// Device blocks as mappings of their own, closed to host code (see device_memory.h).
#include "device_memory.h"

#include <standin/memory.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "errors.h"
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
size_t opened_by_a_launch = 0;   // every block's [begin, end): what a launch makes writable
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

// The data size limit in bytes, or SIZE_MAX when there is none.
size_t data_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

// What the data size limit counts now (VmData): the process's writable private mappings,
// device blocks only while they are open.
size_t data_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 7, "VmData:") == 0)
      return static_cast<size_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) * 1024;
  return 0;
}

// The system refused to change a block's protection: it has no mapping left for the split
// that needs (vm.max_map_count), or the data size limit cannot hold the block open. Rather
// than touch a closed block, the stand-in stops: a sticky error that names the limit.
void refused(const DeviceBlock& b, int error, const char* change) {
  const size_t bytes = static_cast<size_t>(b.end - b.begin);
  const size_t limit = data_limit();
  std::string cause;
  if (limit != SIZE_MAX && data_in_use() + bytes > limit) {
    cause = "the data size limit (ulimit -d, " + std::to_string(limit >> 10) +
            " KiB) cannot hold it beside the process's other data";
  } else if (error == ENOMEM) {
    std::string count = "unknown";
    std::ifstream("/proc/sys/vm/max_map_count") >> count;
    cause = "the process has no memory mapping left (vm.max_map_count " + count + ")";
  } else {
    cause = std::strerror(error);
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "out of memory: the device block at %p (%zu bytes) cannot be %s: ",
                static_cast<void*>(b.base), b.size, change);
  raise_kernel_error(cudaErrorMemoryAllocation, text + cause);
}

bool protect(const DeviceBlock& b, int prot) {
  if (mprotect(b.begin, static_cast<size_t>(b.end - b.begin), prot) == 0) return true;
  refused(b, errno, prot == PROT_NONE ? "closed" : "opened");
  return false;
}

bool is_open(const DeviceBlock& b) { return launches > 0 || b.copies > 0; }

// False when the block could not be opened; it counts as held either way, for close().
bool open(DeviceBlock& b) {
  const bool opened = is_open(b) || protect(b, PROT_READ | PROT_WRITE);
  ++b.copies;
  return opened;
}

void close(DeviceBlock& b) {
  --b.copies;
  if (!is_open(b)) protect(b, PROT_NONE);
}

}  // namespace

size_t device_capacity() {
  static const size_t capacity = backed_capacity(size_t{24} << 30, "");
  return capacity;
}

namespace {
// Taken when the program starts, before it has used any of the memory it finds available.
[[maybe_unused]] const size_t capacity_at_start = device_capacity();
}  // namespace

void* allocate_device(size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  if (size > device_capacity() - in_use) return nullptr;
  if (page == 0) page = static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
  const size_t rounded = (size + device_alignment - 1) & ~(device_alignment - 1);
  // A launch opens every block at once, and each open block counts towards the data size
  // limit: a block that the limit cannot hold beside the others is refused here, not there.
  // It opens less than a page more than it holds: its mapping starts at its base's page.
  const size_t limit = data_limit();
  if (limit != SIZE_MAX) {
    const size_t data = data_in_use(), opens = rounded + page;
    if (data > limit || opened_by_a_launch > limit - data ||
        opens > limit - data - opened_by_a_launch)
      return nullptr;
  }
  install_fault_handler();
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
  if (launches > 0 && !protect(b, PROT_READ | PROT_WRITE)) {
    munmap(begin, static_cast<size_t>(mapping_end - begin));
    return nullptr;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The alignment slack, which the guard page does not cover.
  ASAN_POISON_MEMORY_REGION(base + size, rounded - size);
#endif
  blocks.emplace(address(begin), b);
  track_device_block(TrackedBlock{base, size, begin, mapping_end});
  in_use += size;
  opened_by_a_launch += static_cast<size_t>(end - begin);
  return base;
}

// cuda_runtime.h places every __constant__ variable in this section; the linker gives its
// bounds, which are null in a program that has none.
extern "C" char __start_standin_constant[] __attribute__((weak));
extern "C" char __stop_standin_constant[] __attribute__((weak));

bool reaches_device(const void* p) {
  if (p == nullptr) return true;
  const uintptr_t a = address(p);
  if (a >= address(__start_standin_constant) && a <= address(__stop_standin_constant) &&
      __start_standin_constant != nullptr)
    return true;
  std::lock_guard<std::mutex> lock(mutex);
  const DeviceBlock* b = block_at(p);
  return b != nullptr && a >= address(b->base) && a <= address(b->base + b->size);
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
  opened_by_a_launch -= static_cast<size_t>(b->end - b->begin);
  blocks.erase(address(b->begin));
  return true;
}

DeviceAccess::DeviceAccess() {
  if (held++ > 0) return;
  all_ = true;
  std::lock_guard<std::mutex> lock(mutex);
  if (launches++ == 0)
    for (auto& entry : blocks)
      if (entry.second.copies == 0 && !protect(entry.second, PROT_READ | PROT_WRITE)) {
        granted_ = false;
        break;  // the destructor closes what was opened
      }
}

DeviceAccess::DeviceAccess(const void* a, const void* b) {
  ++held;
  std::lock_guard<std::mutex> lock(mutex);
  DeviceBlock* first = a != nullptr ? block_at(a) : nullptr;
  DeviceBlock* second = b != nullptr ? block_at(b) : nullptr;
  if (second == first) second = nullptr;
  if (first != nullptr) {
    granted_ = open(*first);
    blocks_[0] = first->base;
  }
  if (second != nullptr && granted_) {
    granted_ = open(*second);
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
