// The order in which a block's threads run between barriers, as CORVANE_STANDIN_THREAD_ORDER
// chooses it, and the races it exposes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/launch.h"
#include "tests/support/device_buffer.h"

namespace {

// Each thread notes its linear index when it runs, once before a barrier and once after it.
std::atomic<unsigned> ran{0};

__global__ void note_order(unsigned* seen) {
  const unsigned tid = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  seen[ran.fetch_add(1)] = tid;
  __syncthreads();
  seen[ran.fetch_add(1)] = tid;
}

std::vector<unsigned> run_order(dim3 block) {
  const unsigned n = block.x * block.y * block.z;
  const DevicePtr<unsigned> seen = to_device(std::vector<unsigned>(2 * n, ~0u));
  ran = 0;
  launch_kernel(note_order, dim3(1), block, seen.get());
  return to_host(seen, 2 * n);
}

TEST(ThreadOrder, ThreadsRunInTheOrderOfTheSettingBeforeAndAfterABarrier) {
  const dim3 block(5, 3, 2);
  const std::vector<unsigned> order = standin::thread_order(block);
  std::vector<unsigned> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (unsigned k = 0; k < sorted.size(); ++k) ASSERT_EQ(sorted[k], k);  // a permutation
  std::vector<unsigned> twice = order;
  twice.insert(twice.end(), order.begin(), order.end());
  EXPECT_EQ(run_order(block), twice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// In a process of its own: runs a block of 8 threads with `setting` and prints the order seen.
void print_order(const char* setting) {
  setenv("CORVANE_STANDIN_THREAD_ORDER", setting, 1);
  std::string text;
  for (unsigned t : run_order(dim3(4, 2, 1))) text += std::to_string(t) + " ";
  std::fprintf(stderr, "order: %s\n", text.c_str());
  std::exit(0);
}

struct Setting {
  const char* name;
  const char* value;
  const char* order;  // twice: before the barrier and after it
};

class ThreadOrderSetting : public testing::TestWithParam<Setting> {};

TEST_P(ThreadOrderSetting, ChoosesTheOrderOfEveryBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(print_order(GetParam().value), testing::ExitedWithCode(0),
              std::string("^order: ") + GetParam().order + "\n$");
}

// The shuffles are fixed permutations of their seeds: the same in every run.
INSTANTIATE_TEST_SUITE_P(
    Values, ThreadOrderSetting,
    testing::Values(Setting{"forward", "forward", "0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7 "},
                    Setting{"reverse", "reverse", "7 6 5 4 3 2 1 0 7 6 5 4 3 2 1 0 "},
                    Setting{"shuffle_7", "shuffle:7", "0 5 6 2 4 7 1 3 0 5 6 2 4 7 1 3 "},
                    Setting{"shuffle_8", "shuffle:8", "0 4 2 7 5 6 3 1 0 4 2 7 5 6 3 1 "}),
    [](const testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

__global__ void count_kernel(int* out) { out[threadIdx.x] = 1; }

void launch_with(const char* setting) {
  setenv("CORVANE_STANDIN_THREAD_ORDER", setting, 1);
  const DevicePtr<int> out = to_device(std::vector<int>(4, 0));
  launch_kernel(count_kernel, dim3(1), dim3(4), out.get());
  std::exit(0);
}

class RefusedThreadOrder : public testing::TestWithParam<const char*> {};

TEST_P(RefusedThreadOrder, EndsTheProcessNamingTheVariableAndTheAcceptedForms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(launch_with(GetParam()), testing::ExitedWithCode(1),
              std::string("^corvane: CORVANE_STANDIN_THREAD_ORDER=\"") + GetParam() +
                  "\" is not a thread order; accepted: forward, reverse, shuffle:SEED \\(SEED a "
                  "decimal integer below 2\\^64\\)\n$");
}

INSTANTIATE_TEST_SUITE_P(Values, RefusedThreadOrder,
                         testing::Values("", "Forward", "reverse ", "shuffle",
                                         "shuffle:", "shuffle:x", "shuffle:7x", "shuffle:-1",
                                         "shuffle: 7", "shuffle:18446744073709551616"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return "case_" + std::to_string(info.index);
                         });

// Thread t reads what thread t - 1 wrote. Without the barrier this is a race that index order
// hides: the writer has always run first.
template <bool barrier>
__global__ void neighbour_read(float* out) {
  __shared__ float s[128];
  const int t = static_cast<int>(threadIdx.x);
  s[t] = static_cast<float>(t + 1);
  if (barrier) __syncthreads();
  if (t > 0) out[t - 1] = s[t - 1];
}
STATIC_SHARED_BYTES(sizeof(float) * 128, neighbour_read<false>);
STATIC_SHARED_BYTES(sizeof(float) * 128, neighbour_read<true>);

// In a process of its own: counts the wrong outputs of 127 threads, and how many of them are
// the bits of the shared-memory poison.
void count_wrong(const char* setting, void (*kernel)(float*)) {
  setenv("CORVANE_STANDIN_THREAD_ORDER", setting, 1);
  const DevicePtr<float> d = to_device(std::vector<float>(126, 0.0f));
  launch_kernel(kernel, dim3(1), dim3(127), d.get());
  const std::vector<float> out = to_host(d, 126);
  int wrong = 0, poison = 0;
  for (int t = 0; t < 126; ++t) {
    uint32_t bits;
    std::memcpy(&bits, &out[t], sizeof bits);
    wrong += out[t] != static_cast<float>(t + 1);
    poison += bits == 0x7FC0DEAD;
  }
  std::fprintf(stderr, "wrong=%d poison=%d error=%d\n", wrong, poison, cudaGetLastError());
  std::exit(0);
}

struct Race {
  const char* name;
  const char* setting;
  void (*kernel)(float*);
  const char* report;
};

class NeighbourRead : public testing::TestWithParam<Race> {};

TEST_P(NeighbourRead, ShowsTheMissingBarrierOnlyOutOfIndexOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(count_wrong(GetParam().setting, GetParam().kernel), testing::ExitedWithCode(0),
              std::string("^") + GetParam().report + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Orders, NeighbourRead,
                         testing::Values(Race{"forward_hides_the_race", "forward",
                                              neighbour_read<false>, "wrong=0 poison=0 error=0"},
                                         Race{"reverse_shows_it", "reverse", neighbour_read<false>,
                                              "wrong=126 poison=126 error=0"},
                                         Race{"reverse_with_the_barrier", "reverse",
                                              neighbour_read<true>, "wrong=0 poison=0 error=0"},
                                         Race{"shuffle_with_the_barrier", "shuffle:7",
                                              neighbour_read<true>, "wrong=0 poison=0 error=0"}),
                         [](const testing::TestParamInfo<Race>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
