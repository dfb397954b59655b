// Error state of the stand-in's one device: each host thread's last error of the API, cleared
// when read, and the sticky error of a kernel that failed while it ran, which every later call
// returns.
#pragma once

#include <cuda_runtime.h>

#include <string>

namespace standin {

// Every API call starts here: a sticky error makes the call fail with it and do nothing.
cudaError_t sticky_error();

// Records `error` as the calling thread's last error (unless it is success) and returns it.
cudaError_t fail(cudaError_t error);

// Called from kernel threads: the first failure of a launch wins; `description` becomes the
// text that cudaGetErrorString gives for it. It is copied into storage of its own, so that a
// failure for want of memory is still described (a long text is cut).
void raise_kernel_error(cudaError_t error, const char* description);
inline void raise_kernel_error(cudaError_t error, const std::string& description) {
  raise_kernel_error(error, description.c_str());
}

}  // namespace standin
