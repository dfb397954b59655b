// Kernel launches on the stand-in: the limits of an sm_86 device, then the blocks spread over
// all cores.
#include <standin/launch.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "block.h"
#include "device_memory.h"
#include "errors.h"
#include "shared_memory.h"
#include "thread_order.h"
#include "workers.h"

namespace standin {
namespace {

constexpr unsigned max_threads_per_block = 1024;
constexpr dim3 max_block(1024, 1024, 64);
constexpr dim3 max_grid(2147483647u, 65535, 65535);
constexpr size_t max_static_shared = 48 * 1024;

// Being function-local, the map is built on first use, so a registration made while static objects
// are still being initialized finds it ready.
std::unordered_map<const void*, size_t>& shared_registry() {
  static std::unordered_map<const void*, size_t> registry;
  return registry;
}

// A zero side counts as out of range too, so an empty grid or an empty block is refused.
bool exceeds(const dim3& d, const dim3& limit) {
  return d.x == 0 || d.y == 0 || d.z == 0 || d.x > limit.x || d.y > limit.y || d.z > limit.z;
}

// On a GPU the kernel would fault at its first access through `arg`; here nothing runs.
void refuse_pointer(const char* kernel, const PointerArgument& arg) {
  char what[200];
  std::snprintf(what, sizeof what, ", argument %u: %p is ", arg.position, arg.value);
  const std::string where = std::string("kernel ") + kernel + what;
  std::fprintf(stderr,
               "corvane stand-in: %sneither null nor in a device block nor in a __constant__ "
               "variable; the launch is refused\n",
               where.c_str());
  raise_kernel_error(cudaErrorIllegalAddress,
                     "an illegal memory access was encountered: " + where + "not device memory");
}

}  // namespace

bool register_static_shared(const void* kernel, size_t bytes) {
  shared_registry()[kernel] = bytes;
  return true;
}

size_t static_shared_bytes(const void* kernel) {
  const auto& registry = shared_registry();
  auto it = registry.find(kernel);
  return it == registry.end() ? no_statement : it->second;
}

void launch(dim3 grid, dim3 block, size_t stated_shared, void (*run)(const void*), const void* ctx,
            const void* kernel, const PointerArgument* pointers, size_t pointer_count) {
  if (sticky_error() != cudaSuccess) return;
  if (exceeds(grid, max_grid) || exceeds(block, max_block) ||
      uint64_t{block.x} * block.y * block.z > max_threads_per_block) {
    fail(cudaErrorInvalidConfiguration);
    return;
  }
  // A kernel's arrays are found whether or not it states them; a launch without a kernel
  // (the stand-in's own copies) has none.
  const KernelShared* shared = kernel != nullptr ? &kernel_shared(kernel, stated_shared) : nullptr;
  if (shared != nullptr && shared->bytes > max_static_shared) {
    fail(cudaErrorLaunchOutOfResources);
    return;
  }
  // Only a kernel has pointer arguments; the stand-in's own copies pass none.
  const char* name = shared != nullptr ? shared->name.c_str() : nullptr;
  for (size_t k = 0; k < pointer_count; ++k) {
    if (!reaches_device(pointers[k].value)) {
      refuse_pointer(name != nullptr ? name : "(unnamed)", pointers[k]);
      return;
    }
  }
  read_thread_order();
  Job job;
  job.grid = grid;
  job.block = block;
  job.run = run;
  job.ctx = ctx;
  job.name = name;
  job.shared = shared != nullptr && !shared->arrays.empty() ? &shared->arrays : nullptr;
  job.total_blocks = uint64_t{grid.x} * grid.y * grid.z;
  static thread_local Block host_block;
  const DeviceAccess access;      // kernels reach every device block; the host none once it ends
  if (!access.granted()) return;  // a sticky error names what the system refused
  run_on_all_cores(job, host_block);
}

}  // namespace standin
