// out = inp . weight^T + bias with 32 x 32 tiles of both operands staged in shared memory:
// one thread per output element, a block of 32 x 32 threads per 32 x 32 output tile.
#include <climits>

#include "kernels/launch.h"
#include "kernels/matmul.h"

namespace {

// Fixed at compile time: the kernel never reads the block shape.
constexpr int tile = 32;
// The two tiles; a block of sm_86 may hold 48 KiB of static shared memory.
constexpr size_t shared_bytes = 2 * tile * tile * sizeof(float);
static_assert(shared_bytes <= 48 * 1024, "the tiles exceed the static shared memory of a block");

}  // namespace

// The grid's y extent is ceil(B * T / 32), at most 65,535. Its x extent is (OC + 31) / 32 in
// signed arithmetic, so OC + 31 must stay an int.
const int matmul_max_out_channels = INT_MAX - (tile - 1);
const int matmul_max_rows = tile * 65535;

namespace {

// Input before output and OC before C, unlike the launcher.
__global__ void matmul_kernel(const float* __restrict__ inp, float* __restrict__ out,
                              const float* __restrict__ weight, const float* __restrict__ bias,
                              int B, int T, int OC, int C) {
  __shared__ float A_smem_tile[tile][tile];  // [row in tile][position along C]
  __shared__ float B_smem_tile[tile][tile];  // [position along C][column in tile]: transposed

  const int tx = static_cast<int>(threadIdx.x);
  const int ty = static_cast<int>(threadIdx.y);
  const int row = static_cast<int>(tile * blockIdx.y) + ty;
  const int col = static_cast<int>(tile * blockIdx.x) + tx;
  const int BT = B * T;

  float acc = 0.0f;
  // Every thread runs every step, in range or not, so all of them meet at every barrier.
  if (C >= 1) {
    const unsigned uC = static_cast<unsigned>(C);
    const int steps = (C + tile - 1) / tile;
    for (int s = 0; s < steps; s++) {
      // The positions along C and the input and weight offsets are unsigned.
      const unsigned ka = static_cast<unsigned>(tile * s + tx);
      const unsigned kb = static_cast<unsigned>(tile * s + ty);
      A_smem_tile[ty][tx] =
          (row < BT && ka < uC) ? inp[static_cast<unsigned>(row) * uC + ka] : 0.0f;
      B_smem_tile[ty][tx] =
          (col < OC && kb < uC) ? weight[static_cast<unsigned>(col) * uC + kb] : 0.0f;
      __syncthreads();
      // Zero-filled positions of a partial last step add exact zeros.
      UNROLL_ALL
      for (int k = 0; k < tile; k++) {
        acc = fmaf(A_smem_tile[ty][k], B_smem_tile[k][tx], acc);
      }
      __syncthreads();  // the next step's stores come after every read of this one
    }
  }
  if (row < BT && col < OC) {
    // The bias is added after the whole inner product.
    if (bias != nullptr) {
      acc = acc + bias[col];
    }
    out[row * OC + col] = acc;
  }
}
STATIC_SHARED_BYTES(shared_bytes, matmul_kernel);

}  // namespace

void matmul_forward(float* out, const float* inp, const float* weight, const float* bias, int B,
                    int T, int C, int OC) {
  const dim3 block(tile, tile, 1);
  // Signed ceilings: a negative size gives a zero or out-of-range extent, which is refused.
  const dim3 grid(static_cast<unsigned>((OC + tile - 1) / tile),
                  static_cast<unsigned>((B * T + tile - 1) / tile), 1);
  launch_kernel(matmul_kernel, grid, block, inp, out, weight, bias, B, T, OC, C);
}
