// Runtime API of the stand-in: one device, its memory, copies, errors, symbol copies.
#include <cuda_runtime.h>
#include <standin/launch.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "device_memory.h"
#include "errors.h"

namespace standin {
namespace {

// The last error is each host thread's own, as in the CUDA runtime: one thread's refused
// launch is not another's to read or clear. A sticky error is the device's, so every thread's.
thread_local cudaError_t last = cudaSuccess;
std::mutex error_mutex;  // guards the sticky error's description
std::atomic<cudaError_t> sticky{cudaSuccess};
char sticky_description[1024] = "";

// Large copies and fills run in 2 MiB pieces on every core: most of their time is the first
// touch of fresh pages (a model's parameters, its activations), which the kernel zeroes one
// page at a time, and one core streams memory far below the machine's bandwidth.
constexpr size_t parallel_piece = size_t{2} << 20;

struct CopyOrSet {
  char* dst;
  const char* src;   // null: fill with `pattern`
  uint32_t pattern;  // four bytes, little-endian, repeated from dst on
  size_t count;
};

// `n` bytes from `p` on, which lies a multiple of 4 bytes after the start of the fill.
void fill(char* p, uint32_t pattern, size_t n) {
  const uint32_t byte = pattern & 0xFF;
  if (pattern == byte * 0x01010101u) {
    std::memset(p, static_cast<int>(byte), n);
    return;
  }
  const uint64_t two = pattern * uint64_t{0x100000001};
  size_t k = 0;
  for (; k + sizeof two <= n; k += sizeof two) std::memcpy(p + k, &two, sizeof two);
  for (; k < n; ++k) p[k] = static_cast<char>(pattern >> (8 * (k % 4)));
}

void copy_or_set_piece(const void* ctx) {
  const CopyOrSet& f = *static_cast<const CopyOrSet*>(ctx);
  const size_t offset = size_t{blockIdx.x} * parallel_piece;
  const size_t n = std::min(parallel_piece, f.count - offset);
  if (f.src != nullptr)
    std::memcpy(f.dst + offset, f.src + offset, n);
  else
    fill(f.dst + offset, f.pattern, n);
}

// Copies `count` bytes from `src` to `dst`, or fills them with `pattern` when `src` is null.
// False, with nothing touched, when the device blocks could not be opened (a sticky error).
bool copy_or_set(void* dst, const void* src, uint32_t pattern, size_t count) {
  const DeviceAccess access(dst, src);
  if (!access.granted()) return false;
  const char* d = static_cast<const char*>(dst);
  const char* s = static_cast<const char*>(src);
  const bool overlap = s != nullptr && d < s + count && s < d + count;
  if (count < 2 * parallel_piece || overlap) {
    if (s != nullptr)
      std::memmove(dst, src, count);
    else
      fill(static_cast<char*>(dst), pattern, count);
    return true;
  }
  const CopyOrSet f{static_cast<char*>(dst), s, pattern, count};
  launch(dim3(static_cast<unsigned>((count + parallel_piece - 1) / parallel_piece)), dim3(1), 0,
         copy_or_set_piece, &f);
  return true;
}

}  // namespace

cudaError_t sticky_error() { return sticky.load(std::memory_order_acquire); }

cudaError_t fail(cudaError_t error) {
  if (error != cudaSuccess) last = error;
  return error;
}

void raise_kernel_error(cudaError_t error, const char* description) {
  std::lock_guard<std::mutex> lock(error_mutex);
  if (sticky.load(std::memory_order_relaxed) != cudaSuccess) return;
  std::snprintf(sticky_description, sizeof sticky_description, "%s", description);
  sticky.store(error, std::memory_order_release);
}

cudaError_t copy_to_symbol(void* symbol, size_t symbol_size, const void* src, size_t count,
                           size_t offset, cudaMemcpyKind kind) {
  if (cudaError_t e = sticky_error()) return e;
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice)
    return fail(cudaErrorInvalidMemcpyDirection);
  if (offset > symbol_size || count > symbol_size - offset) return fail(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  const DeviceAccess access(src, nullptr);
  if (!access.granted()) return sticky_error();
  std::memcpy(static_cast<char*>(symbol) + offset, src, count);
  return cudaSuccess;
}

}  // namespace standin

using standin::fail;
using standin::sticky_error;

// One set per host thread, so blocks running at the same time on different threads keep their own
// coordinates.
__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread uint3 blockDim;
__thread uint3 gridDim;

const char* cudaGetErrorString(cudaError_t error) {
  {
    std::lock_guard<std::mutex> lock(standin::error_mutex);
    if (error != cudaSuccess && error == standin::sticky.load()) return standin::sticky_description;
  }
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorInvalidSymbol:
      return "invalid device symbol";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources:
      return "too many resources requested for launch";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
  }
  return "unrecognized error code";
}

cudaError_t cudaSetDevice(int device) {
  if (cudaError_t e = sticky_error()) return e;
  return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice);
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (cudaError_t e = sticky_error()) return e;
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (size == 0) return cudaSuccess;
  void* block = standin::allocate_device(size);
  if (block == nullptr) return fail(cudaErrorMemoryAllocation);
  if (!standin::copy_or_set(block, nullptr, standin::device_poison, size)) {
    standin::free_device(block);
    return sticky_error();
  }
  *devPtr = block;
  return cudaSuccess;
}

// Null is accepted; an address inside a block but not at its start is an invalid value.
cudaError_t cudaFree(void* devPtr) {
  if (cudaError_t e = sticky_error()) return e;
  if (devPtr == nullptr) return cudaSuccess;
  return standin::free_device(devPtr) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  if (cudaError_t e = sticky_error()) return e;
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  *ptr = nullptr;
  if (size == 0) return cudaSuccess;
  *ptr = std::malloc(size);
  return *ptr != nullptr ? cudaSuccess : fail(cudaErrorMemoryAllocation);
}

cudaError_t cudaFreeHost(void* ptr) {
  if (cudaError_t e = sticky_error()) return e;
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (cudaError_t e = sticky_error()) return e;
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice)
    return fail(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  return standin::copy_or_set(dst, src, 0, count) ? cudaSuccess : sticky_error();
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (cudaError_t e = sticky_error()) return e;
  if (count == 0) return cudaSuccess;
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  const uint32_t byte = static_cast<unsigned char>(value);
  return standin::copy_or_set(devPtr, nullptr, byte * 0x01010101u, count) ? cudaSuccess
                                                                          : sticky_error();
}

cudaError_t cudaGetLastError() {
  if (cudaError_t e = sticky_error()) return e;
  const cudaError_t e = standin::last;
  standin::last = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  if (cudaError_t e = sticky_error()) return e;
  return standin::last;
}

cudaError_t cudaDeviceSynchronize() { return sticky_error(); }
