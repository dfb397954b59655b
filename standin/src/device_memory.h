// The stand-in's device memory: blocks that host code cannot touch. Each block is a mapping of
// its own that stays PROT_NONE except while the stand-in itself reads or writes it (a launch,
// a copy, a fill), and ends where a PROT_NONE guard page begins, so a host dereference of a
// device pointer, or an overrun past a block, faults with a message naming the block.
#pragma once

#include <cstddef>

namespace standin {

// The smaller of the cuda build's device (24 GiB) and the machine's physical memory: a request
// beyond what the machine holds is refused as out of memory rather than left to the OOM killer.
size_t device_capacity();

// A new block of `size` (> 0) bytes, 256-byte aligned; null when the device is full or no
// mapping could be had.
void* allocate_device(size_t size);

// Releases the block that starts at `p`; false when no block starts there.
bool free_device(void* p);

// While one lives, device memory is open to the stand-in's own code: every block for a launch,
// or only the blocks that the given addresses fall in for a copy or a fill (host addresses
// are left as they are). A launch made while the same thread holds one (a large copy split
// over the cores) opens nothing more: its work touches only what the copy opened.
class DeviceAccess {
 public:
  DeviceAccess();
  DeviceAccess(const void* a, const void* b);
  ~DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

 private:
  bool all_ = false;
  const void* blocks_[2] = {nullptr, nullptr};  // starts of the blocks opened, if any
};

}  // namespace standin
