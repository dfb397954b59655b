// The cores a cgroup CPU quota grants, read from a made-up /proc/self and cgroup tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "standin/src/cores.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  const char* name;
  const char* mountinfo;  // "@" stands for the tree's directory
  const char* cgroup;
  std::vector<std::pair<const char*, const char*>> files;  // path under "@", contents
  unsigned cores;
};

std::string placed(std::string text, const std::string& top) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, top);
  return text;
}

class QuotaCores : public testing::TestWithParam<Tree> {};

TEST_P(QuotaCores, AreTheStrictestQuotaRoundedUp) {
  const Tree& t = GetParam();
  char pattern[] = "/tmp/corvane-cores-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string top = pattern;
  fs::create_directories(top + "/proc");
  std::ofstream(top + "/proc/mountinfo") << placed(t.mountinfo, top);
  std::ofstream(top + "/proc/cgroup") << t.cgroup;
  for (const auto& [path, contents] : t.files) {
    const fs::path file = top + "/" + path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << contents;
  }
  EXPECT_EQ(standin::quota_cores(top + "/proc"), t.cores);
  fs::remove_all(top);
}

constexpr const char* v2_mount = "30 1 0:26 / @/cg rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* v1_mount =
    "31 1 0:27 / @/cpu rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";

INSTANTIATE_TEST_SUITE_P(
    Cgroups, QuotaCores,
    testing::Values(
        Tree{"v2_without_a_quota", v2_mount, "0::/a\n", {{"cg/a/cpu.max", "max 100000\n"}}, 0},
        Tree{"v2_quota_rounds_up", v2_mount, "0::/a\n", {{"cg/a/cpu.max", "250000 100000\n"}}, 3},
        Tree{"v2_parent_stricter",
             v2_mount,
             "0::/a/b\n",
             {{"cg/a/cpu.max", "100000 100000\n"}, {"cg/a/b/cpu.max", "max 100000\n"}},
             1},
        Tree{"v2_child_stricter",
             v2_mount,
             "0::/a/b\n",
             {{"cg/a/cpu.max", "800000 100000\n"}, {"cg/a/b/cpu.max", "200000 100000\n"}},
             2},
        Tree{"v1_cpu_with_cpuacct",
             v1_mount,
             "5:cpuset:/\n4:cpu,cpuacct:/x\n",
             {{"cpu/x/cpu.cfs_quota_us", "50000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
             1},
        Tree{"v1_without_a_quota",
             v1_mount,
             "4:cpu,cpuacct:/x\n",
             {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
             0},
        Tree{"v1_container_sees_its_own_cgroup_at_the_mount",
             "31 1 0:27 /docker/c1 @/cpu rw - cgroup cgroup rw,cpu\n",
             "4:cpu:/docker/c1\n",
             {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
             4},
        Tree{"v1_other_controllers_hold_no_quota",
             "32 1 0:28 / @/cpuset rw - cgroup cgroup rw,cpuset\n",
             "3:cpuset:/\n",
             {{"cpuset/cpu.cfs_quota_us", "100000\n"}, {"cpuset/cpu.cfs_period_us", "100000\n"}},
             0},
        Tree{"mount_point_with_a_space",
             "30 1 0:26 / @/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
             "0::/\n",
             {{"my cgroups/cpu.max", "150000 100000\n"}},
             2},
        Tree{"no_cgroup_files", "", "", {}, 0}),
    [](const testing::TestParamInfo<Tree>& info) { return std::string(info.param.name); });

}  // namespace
