// The one way every launcher starts its kernel: grid and block from the launcher, no dynamic
// shared memory, the legacy default stream, no check of the result.
#pragma once

#include <cuda_runtime.h>

#ifdef __CUDACC__

template <typename... P, typename... A>
inline void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, A... args) {
  kernel<<<grid, block, 0, 0>>>(args...);
}

// ptxas enforces the static shared-memory limit when it compiles the kernel.
#define STATIC_SHARED_BYTES(bytes, ...)

#else

#include <standin/launch.h>

using standin::launch_kernel;

#define STANDIN_CONCAT2(a, b) a##b
#define STANDIN_CONCAT(a, b) STANDIN_CONCAT2(a, b)
// Declares how many bytes of __shared__ arrays the kernel (the variadic argument, so that a
// template instance with commas fits) holds, for the launch limit of the cpu build.
#define STATIC_SHARED_BYTES(bytes, ...)                                                    \
  [[maybe_unused]] static const bool STANDIN_CONCAT(static_shared_registered_, __LINE__) = \
      ::standin::register_static_shared(reinterpret_cast<const void*>(&__VA_ARGS__), (bytes))

#endif
