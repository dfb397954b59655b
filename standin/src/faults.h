// What a SIGSEGV or SIGBUS says. While a thread runs kernels, a fault names the kernel, its
// block and thread, the address and the device block it lies in or is nearest to, or says
// "stack overflow" when it lies in a guard page of the thread's stack. In host code, a fault
// in a device block or its guard page names the block; any other goes to the handler that was
// there before. Either way the process then ends as by an unhandled signal. The handler only
// reads what was prepared before the fault (names at launch, a table of the device blocks),
// writes one line with write(2) and allocates nothing.
#pragma once

#include <cstddef>

namespace standin {

struct StackPool;

// What the handler knows of the kernel that a thread runs; set while it runs a launch's blocks.
struct RunningKernel {
  const char* name = nullptr;         // null while the thread runs host code
  const StackPool* stacks = nullptr;  // the fiber stacks of its blocks
};
extern __thread RunningKernel running_kernel;

// Readies the calling thread to run kernels, once per thread: the handler is installed, the
// thread gets an alternate signal stack (a fault on an overrun stack cannot run the handler on
// that stack) and the handler learns where the thread's own stack ends.
void prepare_kernel_thread();

// Installs the handler for the process, once.
void install_fault_handler();

// A device block as the handler sees it.
struct TrackedBlock {
  const char* base;         // what cudaMalloc returned
  size_t size;              // what was asked for
  const char* begin;        // the start of its mapping
  const char* mapping_end;  // the end of its guard page
};

// The device blocks the handler knows. Callers serialise these (device memory's lock); the
// handler reads the table without a lock, retrying while a change is under way.
void track_device_block(const TrackedBlock& block);
void untrack_device_block(const void* base);

}  // namespace standin
