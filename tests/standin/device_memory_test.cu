// Device memory is not host memory: host code that dereferences a device pointer, or reaches
// past the end of a device block, ends the process with SIGSEGV and a message naming the block,
// as a GPU's host would fault; the stand-in's own copies, fills and launches still reach every
// block. A new block holds a poison rather than zeros; the device holds what the machine can
// back, and limits of the process end in errors, never in a signal. (Faults in kernels:
// fault_test.cu.)
#include <gtest/gtest.h>
#include <signal.h>
#include <standin/memory.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels/launch.h"
#include "tests/support/child_process.h"
#include "tests/support/process_status.h"

namespace {

constexpr size_t block_floats = 64;  // 256 bytes: the block ends where its guard page starts
constexpr size_t large_bytes = size_t{5} << 20;  // copies and fills of this size are split

std::string touched(const void* at, const void* block, size_t size) {
  char text[400];
  std::snprintf(text, sizeof text,
                "corvane stand-in: host code touched device memory at %p, byte %zu of the "
                "device block at %p (%zu bytes); the host reaches device memory only through "
                "cudaMemcpy, cudaMemset and symbol copies\n",
                at,
                static_cast<size_t>(static_cast<const char*>(at) - static_cast<const char*>(block)),
                block, size);
  return text;
}

std::string outside(const void* at, const char* where, size_t distance, const void* block,
                    size_t size) {
  char text[400];
  std::snprintf(text, sizeof text,
                "corvane stand-in: access to %p, %zu bytes %s the device block at %p "
                "(%zu bytes)\n",
                at, distance, where, block, size);
  return text;
}

__global__ void scale_kernel(float* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] *= 2.0f;
}

__global__ void read_kernel(const float* p, size_t i, float* out) { *out = p[i]; }

float host_read(const float* p) { return *static_cast<const volatile float*>(p); }

// What the stand-in did with the block just before the host touches it: whatever it was, the
// block is closed to the host again afterwards.
struct Before {
  const char* name;
  void (*run)(float* block, size_t bytes);
};

const Before befores[] = {
    {"nothing", [](float*, size_t) {}},
    {"a_launch",
     [](float* d, size_t) { launch_kernel(scale_kernel, dim3(1), dim3(1), d, block_floats); }},
    {"a_copy_in",
     [](float* d, size_t bytes) {
       std::vector<char> host(bytes, 1);
       ASSERT_EQ(cudaMemcpy(d, host.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
     }},
    {"a_copy_out",
     [](float* d, size_t bytes) {
       std::vector<char> host(bytes);
       ASSERT_EQ(cudaMemcpy(host.data(), d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
     }},
    {"a_memset", [](float* d, size_t bytes) { ASSERT_EQ(cudaMemset(d, 0, bytes), cudaSuccess); }},
    {"a_copy_to_a_symbol",
     [](float* d, size_t) {
       static float table[4];
       ASSERT_EQ(cudaMemcpyToSymbolAsync(table, d, sizeof table, 0, cudaMemcpyDeviceToDevice, 0),
                 cudaSuccess);
     }},
};

struct HostTouch {
  const char* name;
  size_t bytes;  // of the block
  size_t at;     // float index touched
  bool write;
};

void PrintTo(const Before& b, std::ostream* os) { *os << b.name; }
void PrintTo(const HostTouch& t, std::ostream* os) { *os << t.name; }

class HostTouchesDeviceMemory : public testing::TestWithParam<std::tuple<HostTouch, Before>> {};

TEST_P(HostTouchesDeviceMemory, FaultsWithTheBlockNamed) {
  const HostTouch& t = std::get<0>(GetParam());
  const Before& before = std::get<1>(GetParam());
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, t.bytes), cudaSuccess);
  const ChildRun run = run_in_child([&] {
    before.run(d, t.bytes);
    if (t.write)
      *static_cast<volatile float*>(d + t.at) = 1.0f;
    else
      std::printf("%g\n", host_read(d + t.at));
  });
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, touched(d + t.at, d, t.bytes));
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Touches, HostTouchesDeviceMemory,
    testing::Combine(testing::Values(HostTouch{"read_first", 4 * block_floats, 0, false},
                                     HostTouch{"write_last", 4 * block_floats, block_floats - 1,
                                               true},
                                     HostTouch{"read_large", large_bytes, 300000, false},
                                     HostTouch{"write_large", large_bytes, 1, true}),
                     testing::ValuesIn(befores)),
    [](const testing::TestParamInfo<std::tuple<HostTouch, Before>>& info) {
      return std::string(std::get<0>(info.param).name) + "_after_" + std::get<1>(info.param).name;
    });

TEST(DeviceBlockFence, CopyPastTheEndAndHostReadBeforeTheStartFault) {
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, block_floats * sizeof(float)), cudaSuccess);
  std::vector<float> host(2 * block_floats);
  const ChildRun copy = run_in_child([&] {
    (void)cudaMemcpy(host.data(), d, host.size() * sizeof(float), cudaMemcpyDeviceToHost);
  });
  EXPECT_EQ(copy.signal, SIGSEGV);
  // Where in the guard page the copy first faults is the C library's choice.
  const std::string prefix = "corvane stand-in: access to ";
  char suffix[200];
  std::snprintf(suffix, sizeof suffix,
                " bytes past the end of the device block at %p (256 bytes)\n",
                static_cast<void*>(d));
  EXPECT_EQ(copy.err.compare(0, prefix.size(), prefix), 0) << copy.err;
  ASSERT_GT(copy.err.size(), std::strlen(suffix));
  EXPECT_EQ(copy.err.substr(copy.err.size() - std::strlen(suffix)), suffix) << copy.err;
  const ChildRun before = run_in_child([&] { std::printf("%g\n", host_read(d - 1)); });
  EXPECT_EQ(before.signal, SIGSEGV);
  EXPECT_EQ(before.err, outside(d - 1, "before", sizeof(float), d, 256));
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// Other faults are none of the stand-in's business: they reach the handler that was there
// before, here the default one, silently.
TEST(DeviceBlockFence, OtherFaultsAreLeftAlone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer the handler before is the sanitizer's, which reports";
#endif
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(float)), cudaSuccess);
  const ChildRun run = run_in_child([] {
    static float* volatile null = nullptr;
    std::printf("%g\n", host_read(null));
  });
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// ---- a new block holds the poison, not zeros ----------------------------------------------

const uint8_t poison_bytes[4] = {0xED, 0xFE, 0xC0, 0x7F};  // 0x7FC0FEED, little-endian

class FreshBlock : public testing::TestWithParam<size_t> {};

// After a block of the same size was zeroed and freed, so that memory handed back would show.
TEST_P(FreshBlock, HoldsThePoisonInEveryByte) {
  const size_t bytes = GetParam();
  void* old = nullptr;
  ASSERT_EQ(cudaMalloc(&old, bytes), cudaSuccess);
  ASSERT_EQ(cudaMemset(old, 0, bytes), cudaSuccess);
  ASSERT_EQ(cudaFree(old), cudaSuccess);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
  std::vector<uint8_t> host(bytes);
  ASSERT_EQ(cudaMemcpy(host.data(), d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t k = 0; k < bytes; ++k) ASSERT_EQ(host[k], poison_bytes[k % 4]) << "byte " << k;
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// Small blocks, sizes that end within a word, and blocks filled in parallel pieces.
INSTANTIATE_TEST_SUITE_P(Sizes, FreshBlock,
                         testing::Values(size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{256},
                                         size_t{4099}, large_bytes, large_bytes + 3),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return "bytes_" + std::to_string(info.param);
                         });

TEST(FreshBlock, AKernelReadsAQuietNaN) {
  float* d = nullptr;
  float* out = nullptr;
  ASSERT_EQ(cudaMalloc(&d, block_floats * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemset(out, 0, sizeof(float)), cudaSuccess);
  launch_kernel(read_kernel, dim3(1), dim3(1), static_cast<const float*>(d), block_floats - 1, out);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  float x = 0.0f;
  ASSERT_EQ(cudaMemcpy(&x, out, sizeof x, cudaMemcpyDeviceToHost), cudaSuccess);
  uint32_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  EXPECT_EQ(bits, 0x7FC0FEEDu);
  EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// ---- what the machine can back -------------------------------------------------------------

TEST(DeviceCapacity, OneBytePastWhatIsLeftIsOutOfMemory) {
  const size_t capacity = standin::device_capacity();
  EXPECT_LE(capacity, size_t{24} << 30);
  EXPECT_LE(capacity, static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<size_t>(sysconf(_SC_PAGE_SIZE)));
  void* held = nullptr;
  ASSERT_EQ(cudaMalloc(&held, 4096), cudaSuccess);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&p, capacity - standin::device_usage().bytes + 1),
            cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFree(held), cudaSuccess);
}

struct CapacityCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // under the root: path, text
  size_t expected;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class BackedCapacity : public testing::TestWithParam<CapacityCase> {};

constexpr size_t device_bytes = size_t{1} << 30;

TEST_P(BackedCapacity, IsTheSmallestOfTheDeviceTheAvailableMemoryAndTheCgroupLimits) {
  const std::string root = std::string(CORVANE_TEST_BINARY_DIR) + "/capacity_" + GetParam().name;
  std::filesystem::remove_all(root);
  for (const auto& [path, text] : GetParam().files) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::string placed = text;  // "@" stands for the root, as mount points are absolute
    for (size_t at; (at = placed.find('@')) != std::string::npos;) placed.replace(at, 1, root);
    std::ofstream(root + path) << placed;
  }
  EXPECT_EQ(standin::backed_capacity(device_bytes, root), GetParam().expected);
}

const std::string meminfo = "/proc/meminfo", cgroups = "/proc/self/cgroup",
                  mounts = "/proc/self/mountinfo";
const std::string v2_mount = "30 1 0:26 / @/sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const std::string v1_memory_mount =
    "31 1 0:27 / @/sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
const std::string available_2g =
    "MemTotal:  4000000 kB\nMemFree:  100 kB\nMemAvailable:  2000000 kB\n";

INSTANTIATE_TEST_SUITE_P(
    Machines, BackedCapacity,
    testing::Values(
        CapacityCase{
            "available_memory",
            {{meminfo, "MemTotal:  4000000 kB\nMemAvailable:  500000 kB\n"}, {cgroups, "0::/\n"}},
            512000000},
        CapacityCase{
            "device_smaller", {{meminfo, available_2g}, {cgroups, "0::/\n"}}, device_bytes},
        CapacityCase{"total_without_available",
                     {{meminfo, "MemTotal:  700000 kB\nMemFree:  1 kB\n"}},
                     716800000},
        CapacityCase{"nothing_known", {}, device_bytes},
        CapacityCase{"v2_limit_of_an_ancestor",
                     {{meminfo, available_2g},
                      {cgroups, "0::/a/b\n"},
                      {mounts, v2_mount},
                      {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
                      {"/sys/fs/cgroup/a/memory.max", "300000000\n"}},
                     300000000},
        CapacityCase{"v2_limit_of_the_group_itself",
                     {{meminfo, available_2g},
                      {cgroups, "0::/a/b\n"},
                      {mounts, v2_mount},
                      {"/sys/fs/cgroup/a/b/memory.max", "200000000\n"},
                      {"/sys/fs/cgroup/a/memory.max", "300000000\n"}},
                     200000000},
        CapacityCase{"v2_in_a_hybrid_layout",
                     {{meminfo, available_2g},
                      {cgroups, "1:cpu:/\n0::/s\n"},
                      {mounts,
                       "30 1 0:26 / @/sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
                       "31 1 0:27 / @/sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
                      {"/sys/fs/cgroup/unified/s/memory.max", "250000000\n"}},
                     250000000},
        CapacityCase{"v1_unlimited_group_under_a_limited_root",
                     {{meminfo, available_2g},
                      {cgroups, "5:pids:/x\n4:memory:/x\n"},
                      {mounts, v1_memory_mount},
                      {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "9223372036854771712\n"},
                      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "400000000\n"}},
                     400000000},
        CapacityCase{
            "v1_memory_among_other_controllers",
            {{meminfo, available_2g},
             {cgroups, "3:cpu,memory:/y\n"},
             {mounts, "31 1 0:27 / @/sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n"},
             {"/sys/fs/cgroup/memory/y/memory.limit_in_bytes", "123456789\n"}},
            123456789},
        CapacityCase{"v1_limits_of_other_controllers_are_not_memory",
                     {{meminfo, available_2g},
                      {cgroups, "3:cpu:/z\n"},
                      {mounts, "31 1 0:27 / @/sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n" +
                                   v1_memory_mount},
                      {"/sys/fs/cgroup/memory/z/memory.limit_in_bytes", "1000\n"}},
                     device_bytes}),
    [](const testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

// ---- limits of the process: refused, never a signal ----------------------------------------

__global__ void nothing_kernel() {}

// Under a data size limit 64 MiB above what the process uses: a block the limit cannot hold
// beside the others is out of memory when it is asked for; one that host data later leaves no
// room to open stops the stand-in with a sticky error that names the limit.
TEST(DataSizeLimit, ABlockItCannotHoldIsRefusedOneItCannotOpenIsSticky) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory counts towards the data size limit";
#else
  constexpr size_t mib = size_t{1} << 20;
  const ChildRun run = run_for_result([] {
    launch_kernel(nothing_kernel, dim3(64), dim3(1));  // the workers' stacks are data too
    const rlim_t limit = process_status_bytes("VmData") + 64 * mib;
    const rlimit data{limit, limit};
    setrlimit(RLIMIT_DATA, &data);
    void* a = nullptr;
    void* b = nullptr;
    std::string r = std::to_string(cudaMalloc(&a, 32 * mib));
    r += " " + std::to_string(cudaMalloc(&b, 40 * mib));
    r += " " + std::to_string(cudaGetLastError());
    r += " " + std::to_string(cudaGetLastError());
    r += " " + std::to_string(cudaMemset(a, 0, 32 * mib));
    void* host =
        mmap(nullptr, 40 * mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    r += host == MAP_FAILED ? " no host mapping" : "";
    r += " " + std::to_string(cudaMemset(a, 0, 32 * mib));
    r += " " + std::to_string(cudaGetLastError());
    r += " " + std::to_string(cudaMalloc(&b, 16));
    char block[40];
    std::snprintf(block, sizeof block, "%p", a);
    return r + ": " + block + " " + std::to_string(limit >> 10) + " " +
           cudaGetErrorString(cudaErrorMemoryAllocation);
  });
  ASSERT_TRUE(run.returned) << run.err;
  const size_t colon = run.result.find(": ");
  ASSERT_NE(colon, std::string::npos) << run.result;
  std::istringstream fields(run.result.substr(colon + 2));
  std::string block, limit_kib;
  fields >> block >> limit_kib;
  EXPECT_EQ(run.result.substr(0, colon), "0 2 2 0 0 2 2 2");
  EXPECT_EQ(run.result.substr(colon + 2 + block.size() + 1 + limit_kib.size() + 1),
            "out of memory: the device block at " + block +
                " (33554432 bytes) cannot be opened: the data size limit (ulimit -d, " + limit_kib +
                " KiB) cannot hold it beside the process's other data");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
#endif
}

// What opens a block for the stand-in's own use.
struct Opener {
  const char* name;
  cudaError_t (*open)(float* block);  // the status it reports
};

void PrintTo(const Opener& o, std::ostream* os) { *os << o.name; }

const Opener openers[] = {
    {"a_memset", [](float* d) { return cudaMemset(d, 0, 4096); }},
    {"a_copy_in",
     [](float* d) {
       static char host[4096];
       return cudaMemcpy(d, host, sizeof host, cudaMemcpyHostToDevice);
     }},
    {"a_launch",
     [](float* d) {
       launch_kernel(scale_kernel, dim3(1), dim3(1), d, size_t{1024});
       return cudaDeviceSynchronize();
     }},
};

class MappingLimit : public testing::TestWithParam<Opener> {};

// With every memory mapping the system allows in use, opening a block, which splits its
// mapping from its guard page's, is refused: nothing touches the block, and the error is
// sticky and names vm.max_map_count.
TEST_P(MappingLimit, ABlockThatCannotBeOpenedIsAStickyErrorNamingTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator needs memory mappings of its own";
#endif
  std::string max_map_count;
  std::ifstream("/proc/sys/vm/max_map_count") >> max_map_count;
  const Opener& opener = GetParam();
  const ChildRun run = run_for_result([&] {
    launch_kernel(nothing_kernel, dim3(64), dim3(1));  // the workers start while they can
    float* d = nullptr;
    if (cudaMalloc(&d, 4096) != cudaSuccess) return std::string("no block");
    const long page = sysconf(_SC_PAGE_SIZE);
    for (int k = 0;; ++k) {
      const int prot = k % 2 == 0 ? PROT_READ : PROT_NONE;  // no two neighbours merge
      if (mmap(nullptr, static_cast<size_t>(page), prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
          MAP_FAILED)
        break;
    }
    std::string r = std::to_string(opener.open(d));
    r += " " + std::to_string(cudaGetLastError());
    r += " " + std::to_string(cudaMemcpy(d, &r, 1, cudaMemcpyHostToDevice));
    char block[40];
    std::snprintf(block, sizeof block, "%p", static_cast<void*>(d));
    return r + ": " + block + " " + cudaGetErrorString(cudaErrorMemoryAllocation);
  });
  ASSERT_TRUE(run.returned) << run.err;
  const size_t colon = run.result.find(": ");
  ASSERT_NE(colon, std::string::npos) << run.result;
  const std::string block =
      run.result.substr(colon + 2, run.result.find(' ', colon + 2) - colon - 2);
  EXPECT_EQ(run.result, "2 2 2: " + block + " out of memory: the device block at " + block +
                            " (4096 bytes) cannot be opened: the process has no memory mapping "
                            "left (vm.max_map_count " +
                            max_map_count + ")");
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Openers, MappingLimit, testing::ValuesIn(openers),
                         [](const testing::TestParamInfo<Opener>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
