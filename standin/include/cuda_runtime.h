// CPU stand-in for the part of the CUDA runtime and device built-ins that corvane uses.
// Every .cu file of the cpu build is compiled as C++ with this header force-included, as
// nvcc does with the real one, so kernels see the same names on both backends.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <cfloat>

// ---- error codes -------------------------------------------------------------------------
// The numeric values are those of the platform, so a printed code means the same thing on
// both backends. The underlying type is fixed, as code may hold any code the platform returns.
enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidSymbol = 13,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchFailure = 719,
};
typedef cudaError_t cudaError;

// Fixed like cudaError_t: a caller may pass any value, and cudaMemcpy refuses the unknown ones.
enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

struct CUstream_st;
typedef CUstream_st* cudaStream_t;

// ---- launch geometry ---------------------------------------------------------------------
struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

// Per CUDA thread, set by the stand-in before it runs (or resumes) a thread. __thread rather
// than thread_local: plain TLS reads, no wrapper calls on the kernels' hot paths.
extern __thread uint3 threadIdx;
extern __thread uint3 blockIdx;
extern __thread uint3 blockDim;
extern __thread uint3 gridDim;

// ---- qualifiers --------------------------------------------------------------------------
#define __global__
#define __device__
#define __host__
// Every __constant__ variable lies in one section, whose bounds the linker gives, so a launch
// can tell a pointer to one from a host address. (A const-qualified __constant__ variable would
// conflict with the others' section type: none is.)
#define __constant__ __attribute__((section("standin_constant")))
#define __forceinline__ inline __attribute__((always_inline))
// One worker runs one block at a time, and all threads of that block run on the worker's own
// OS thread, so a thread-local static is exactly one array per block.
#define __shared__ static thread_local
// __restrict__ is a keyword of g++ already.

// ---- device built-ins --------------------------------------------------------------------
void __syncthreads();
[[noreturn]] void __trap();

// The GPU's rsqrtf is an approximate instruction; the host has none with the same bits, so
// the stand-in takes the correctly rounded quotient of the square root.
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }

// ---- runtime API -------------------------------------------------------------------------
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaSetDevice(int device);
// Like a GPU's, a new block holds no zeros: every 32-bit word of it starts as 0x7FC0FEED, a
// quiet NaN as a float (the shared-memory poison is 0x7FC0DEAD), so a read before the first
// write shows; trailing bytes of a size that is no multiple of 4 hold that word's first bytes,
// little-endian. The device holds the smallest of 24 GiB, the memory available when the
// process started and its cgroup's memory limit; a request beyond what is left, or one that
// the data size limit (ulimit -d) cannot hold beside the process's other data, is
// cudaErrorMemoryAllocation.
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMallocHost(void** ptr, size_t size);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
cudaError_t cudaDeviceSynchronize();

template <class T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
cudaError_t cudaMallocHost(T** ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}

namespace standin {
cudaError_t copy_to_symbol(void* symbol, size_t symbol_size, const void* src, size_t count,
                           size_t offset, cudaMemcpyKind kind);
}

// A __constant__ variable is an ordinary global here; its size bounds the copy.
template <class T>
cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count,
                                    size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                    cudaStream_t stream = 0) {
  (void)stream;  // one stream: the legacy default, run in issue order
  return standin::copy_to_symbol(const_cast<T*>(&symbol), sizeof(T), src, count, offset, kind);
}
