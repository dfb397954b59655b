// Launches both twin kernels of a program linked with link-time optimisation; the stand-in
// cannot tell their arrays apart, and must say so before either runs.
#include <cstdio>

#include "kernels/launch.h"

void launch_twin_a(float* out);
void launch_twin_b(float* out);

int main() {
  float* out = nullptr;
  if (cudaMalloc(&out, 64 * sizeof(float)) != cudaSuccess) return 2;
  launch_twin_a(out);
  launch_twin_b(out);
  std::printf("both launched: %s\n", cudaGetErrorString(cudaDeviceSynchronize()));
  return 0;
}
