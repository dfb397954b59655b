// The one way every launcher starts its kernel: grid and block from the launcher, no dynamic
// shared memory, the legacy default stream, no check of the result. Each backend gives
// launch_kernel, STATIC_SHARED_BYTES(bytes, kernel) (the bytes of the kernel's __shared__
// arrays) and UNROLL_ALL (before a loop to unroll completely).
#pragma once

#include <cuda_runtime.h>

#ifdef __CUDACC__

template <typename... P, typename... A>
inline void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, A... args) {
  kernel<<<grid, block, 0, 0>>>(args...);
}

// ptxas enforces the static shared-memory limit when it compiles the kernel.
#define STATIC_SHARED_BYTES(bytes, ...)
#define UNROLL_ALL _Pragma("unroll")

#else

#include <standin/launch.h>

using standin::launch_kernel;

// g++ decides for itself which loops to unroll.
#define UNROLL_ALL

#endif
