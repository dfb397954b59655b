// Checks of CUDA runtime and cuBLAS result codes: on failure each prints its diagnostic to
// standard output, naming the caller's source file and line, and ends the process with
// status 1. Also the process-wide cuBLAS handle.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>

#include "utils/utils.h"

void cudaCheck(cudaError_t error, const char* file, int line);
void cublasCheck(cublasStatus_t status, const char* file, int line);

#define CUDA_CHECK(error) cudaCheck(error, CORVANE_SOURCE_PATH, __LINE__)
#define CUBLAS_CHECK(status) cublasCheck(status, CORVANE_SOURCE_PATH, __LINE__)

// Created, configured and destroyed by the driver; null until then.
extern cublasHandle_t cublas_handle;
