// Checks of CUDA runtime and cuBLAS result codes, and the process-wide cuBLAS handle. A failure
// is one write to standard output, then exit() so that buffered output is flushed.
#include "utils/cuda_utils.h"

#include <stdio.h>
#include <stdlib.h>

cublasHandle_t cublas_handle = nullptr;

void cudaCheck(cudaError_t error, const char* file, int line) {
  if (error != cudaSuccess) {
    printf("[CUDA ERROR] at file %s:%d:\n%s\n", file, line, cudaGetErrorString(error));
    exit(EXIT_FAILURE);
  }
}

void cublasCheck(cublasStatus_t status, const char* file, int line) {
  if (status != CUBLAS_STATUS_SUCCESS) {
    printf("[cuBLAS ERROR]: %d %s %d\n", static_cast<int>(status), file, line);
    exit(EXIT_FAILURE);
  }
}
