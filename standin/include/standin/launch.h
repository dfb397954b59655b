// The stand-in's kernel launch: what `kernel<<<grid, block, 0, 0>>>(args...)` does on the GPU.
#pragma once

#include <cuda_runtime.h>

#include <tuple>

namespace standin {

// Runs `run(ctx)` once per CUDA thread of the grid, or refuses the launch (last error set,
// nothing run) when the shape or the kernel's static shared memory exceeds the device limits.
// Returns when every block has finished: the default stream's order comes for free.
void launch(dim3 grid, dim3 block, size_t static_shared_bytes, void (*run)(const void* ctx),
            const void* ctx);

// Static shared memory is a property of the compiled kernel on the GPU. Here a kernel that
// declares __shared__ arrays registers their total once, so the launch can apply the limit.
bool register_static_shared(const void* kernel, size_t bytes);
size_t static_shared_bytes(const void* kernel);

template <typename... P, typename... A>
void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, A... args) {
  struct Call {
    void (*kernel)(P...);
    std::tuple<P...> args;
  };
  const Call call{kernel, std::tuple<P...>(args...)};
  launch(
      grid, block, static_shared_bytes(reinterpret_cast<const void*>(kernel)),
      [](const void* ctx) {
        const Call& c = *static_cast<const Call*>(ctx);
        std::apply(c.kernel, c.args);
      },
      &call);
}

}  // namespace standin
