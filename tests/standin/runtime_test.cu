// The stand-in's runtime calls: device selection, memory, copies, symbols, cuBLAS handles.
#include <cublas_v2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(Device, OnlyDeviceZeroExists) {
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(DeviceMemory, AllocationsAreAlignedTo256Bytes) {
  for (size_t size : {size_t{1}, size_t{3}, size_t{255}, size_t{257}, size_t{4096}}) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, size), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, size), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 256, 0u) << size;
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
  }
}

TEST(DeviceMemory, MoreThanTheDeviceHoldsIsOutOfMemory) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&p, (size_t{24} << 30) + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p, SIZE_MAX), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST(DeviceMemory, ZeroBytesAndNullSucceed) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess);
  void* h = nullptr;
  EXPECT_EQ(cudaMallocHost(&h, 0), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(DeviceMemory, FreeingWhatWasNotAllocatedIsInvalid) {
  int x = 0;
  EXPECT_EQ(cudaFree(&x), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(Copies, AllFourKindsAndMemset) {
  float* d = nullptr;
  float* pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2 * 8 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 8 * sizeof(float)), cudaSuccess);
  std::vector<float> src{1, 2, 3, 4, 5, 6, 7, 8}, back(8, 0.0f), copy(8, 0.0f);
  EXPECT_EQ(cudaMemcpy(d, src.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d + 8, d, 32, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(pinned, d + 8, 32, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(back.data(), pinned, 32, cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(back, src);
  EXPECT_EQ(cudaMemset(d, 0, 32), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(copy.data(), d, 32, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(copy, std::vector<float>(8, 0.0f));
  EXPECT_EQ(cudaMemcpy(copy.data(), d, 32, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// Large copies and fills are split into pieces spread over the cores: every byte up to an
// odd end must arrive, nothing past it may be touched, and overlapping copies still move.
TEST(Copies, LargeCopiesAndFillsReachEveryByteAndNoMore) {
  const size_t n = (size_t{5} << 20) + 12345;  // two whole pieces and a ragged third
  std::vector<unsigned char> src(n), back(n + 64, 0xAB);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n + 64), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0x5A, n + 64), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, src.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d, n + 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(back.data(), src.data(), n), 0);
  for (size_t i = n; i < n + 64; ++i) ASSERT_EQ(back[i], 0x5A) << i;

  ASSERT_EQ(cudaMemset(d + 1, 0x11, n - 1), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d, n + 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[0], src[0]);
  for (size_t i = 1; i < n; ++i) ASSERT_EQ(back[i], 0x11) << i;
  EXPECT_EQ(back[n], 0x5A);

  // Overlapping device-to-device copy: the source as it was before the copy.
  ASSERT_EQ(cudaMemcpy(d, src.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d + 64, d, n, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d, n + 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(back.data() + 64, src.data(), n), 0);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

__constant__ float d_table[8];

TEST(ConstantMemory, CopiesAtTheOffsetAndRefusesPastTheEnd) {
  const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const float src[3] = {7, 8, 9};
  ASSERT_EQ(cudaMemcpyToSymbolAsync(d_table, ones, sizeof ones, 0, cudaMemcpyHostToDevice, 0),
            cudaSuccess);
  EXPECT_EQ(cudaMemcpyToSymbolAsync(d_table, src, 3 * sizeof(float), 2 * sizeof(float),
                                    cudaMemcpyDeviceToDevice, 0),
            cudaSuccess);
  const float expected[8] = {1, 1, 7, 8, 9, 1, 1, 1};
  EXPECT_EQ(std::memcmp(d_table, expected, sizeof expected), 0);
  // Up to the last byte is fine; one float further is refused and copies nothing.
  EXPECT_EQ(cudaMemcpyToSymbolAsync(d_table, src, 3 * sizeof(float), 5 * sizeof(float),
                                    cudaMemcpyDeviceToDevice, 0),
            cudaSuccess);
  const float at_end[8] = {1, 1, 7, 8, 9, 7, 8, 9};
  EXPECT_EQ(std::memcmp(d_table, at_end, sizeof at_end), 0);
  const float twos[3] = {2, 2, 2};
  EXPECT_EQ(cudaMemcpyToSymbolAsync(d_table, twos, 3 * sizeof(float), 6 * sizeof(float),
                                    cudaMemcpyDeviceToDevice, 0),
            cudaErrorInvalidValue);
  EXPECT_EQ(
      cudaMemcpyToSymbolAsync(d_table, twos, 9 * sizeof(float), 0, cudaMemcpyDeviceToDevice, 0),
      cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyToSymbolAsync(d_table, twos, 0, SIZE_MAX, cudaMemcpyDeviceToDevice, 0),
            cudaErrorInvalidValue);
  EXPECT_EQ(std::memcmp(d_table, at_end, sizeof at_end), 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Cublas, HandleLifecycle) {
  cublasHandle_t h = nullptr;
  ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cublasSetMathMode(h, CUBLAS_DEFAULT_MATH), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasDestroy_v2(h), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSetMathMode(nullptr, CUBLAS_DEFAULT_MATH), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDestroy_v2(nullptr), CUBLAS_STATUS_NOT_INITIALIZED);
}

}  // namespace
