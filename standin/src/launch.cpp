// Kernel launches on the stand-in: the limits of an sm_86 device, then the blocks spread over
// all cores.
#include <standin/launch.h>

#include <cstdint>
#include <unordered_map>

#include "block.h"
#include "device_memory.h"
#include "errors.h"
#include "kernel_names.h"
#include "shared_memory.h"
#include "thread_order.h"
#include "workers.h"

namespace standin {
namespace {

constexpr unsigned max_threads_per_block = 1024;
constexpr dim3 max_block(1024, 1024, 64);
constexpr dim3 max_grid(2147483647u, 65535, 65535);
constexpr size_t max_static_shared = 48 * 1024;

std::unordered_map<const void*, size_t>& shared_registry() {
  static std::unordered_map<const void*, size_t> registry;
  return registry;
}

bool exceeds(const dim3& d, const dim3& limit) {
  return d.x == 0 || d.y == 0 || d.z == 0 || d.x > limit.x || d.y > limit.y || d.z > limit.z;
}

}  // namespace

bool register_static_shared(const void* kernel, size_t bytes) {
  shared_registry()[kernel] = bytes;
  return true;
}

size_t static_shared_bytes(const void* kernel) {
  const auto& registry = shared_registry();
  auto it = registry.find(kernel);
  return it == registry.end() ? 0 : it->second;
}

void launch(dim3 grid, dim3 block, size_t static_shared, void (*run)(const void*), const void* ctx,
            const void* kernel) {
  if (sticky_error() != cudaSuccess) return;
  if (exceeds(grid, max_grid) || exceeds(block, max_block) ||
      uint64_t{block.x} * block.y * block.z > max_threads_per_block) {
    fail(cudaErrorInvalidConfiguration);
    return;
  }
  if (static_shared > max_static_shared) {
    fail(cudaErrorLaunchOutOfResources);
    return;
  }
  read_thread_order();
  Job job;
  job.grid = grid;
  job.block = block;
  job.run = run;
  job.ctx = ctx;
  job.name = kernel != nullptr ? kernel_name(kernel) : nullptr;
  job.shared =
      static_shared > 0 && kernel != nullptr ? &shared_arrays(kernel, static_shared) : nullptr;
  job.total_blocks = uint64_t{grid.x} * grid.y * grid.z;
  job.parts = 8 * cores_in_use();
  static thread_local Block host_block;
  const DeviceAccess access;  // kernels reach every device block; the host none once it ends
  run_on_all_cores(job, host_block);
}

}  // namespace standin
