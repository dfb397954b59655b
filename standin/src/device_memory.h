// The stand-in's device memory: blocks that host code cannot touch. Each block is a mapping of
// its own that stays PROT_NONE except while the stand-in itself reads or writes it (a launch,
// a copy, a fill), and ends where a PROT_NONE guard page begins, so a host dereference of a
// device pointer, or an overrun past a block, faults with a message naming the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace standin {

// What every 32-bit word of a new block holds (cuda_runtime.h, cudaMalloc).
constexpr uint32_t device_poison = 0x7FC0FEED;

// A new block of `size` (> 0) bytes, 256-byte aligned, not yet filled; null when the device
// is full (standin/memory.h, device_capacity), when the data size limit could not hold it
// open beside the process's other data, or when no mapping could be had.
void* allocate_device(size_t size);

// Releases the block that starts at `p`; false when no block starts there.
bool free_device(void* p);

// What a kernel may be given as a pointer: null, an address in a device block from its first
// byte to one past its last, or one in the storage of the __constant__ variables.
bool reaches_device(const void* p);

// While one lives, device memory is open to the stand-in's own code: every block for a launch,
// or only the blocks that the given addresses fall in for a copy or a fill (host addresses
// are left as they are). A launch made while the same thread holds one (a large copy split
// over the cores) opens nothing more: its work touches only what the copy opened.
// Where the system refuses to open a block (no memory mapping left under vm.max_map_count, or
// the data size limit reached), that is a sticky cudaErrorMemoryAllocation whose description
// names the limit, and granted() is false: the caller must then touch nothing.
class DeviceAccess {
 public:
  DeviceAccess();
  DeviceAccess(const void* a, const void* b);
  ~DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

  bool granted() const { return granted_; }

 private:
  bool all_ = false;
  bool granted_ = true;
  const void* blocks_[2] = {nullptr, nullptr};  // starts of the blocks opened, if any
};

}  // namespace standin
