// The directory helpers: find_max_step over "DONE_" markers, create_dir_if_not_exists with its
// messages, mode and exit status.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own fresh directory, so markers left by one case can't be counted by
// another.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the template is a mutable std::string,
    // and dir_ is assigned only after the call has filled in the real name.
    std::string tmpl = testing::TempDir() + "corvane-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// One directory listing and its answer: files and subdirs are created as entries, and expected is
// the step find_max_step must give.
struct StepCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> subdirs;
  int expected;
};

// The answer starts at -1, so "DONE_-4" alone leaves -1, while "DONE_" with no number counts as
// step 0 and beats it. Numbers compare by value, not as text: DONE_12 wins over DONE_7, and "007"
// is 7. Blanks or a plus sign before the digits are accepted and characters after them are
// ignored, but the prefix must match exactly and stand at the start of the name.
const StepCase kStepCases[] = {
    {"Empty", {}, {}, -1},
    {"NoMarkers", {"model.bin", "log.txt"}, {"checkpoints"}, -1},
    {"LargestOfThree", {"DONE_3", "DONE_12", "DONE_7"}, {}, 12},
    {"LeadingZeros", {"DONE_007", "DONE_5"}, {}, 7},
    {"CharactersAfterTheDigits", {"DONE_5.log"}, {}, 5},
    {"PrefixAlone", {"DONE_"}, {}, 0},
    {"NoNumberAfterThePrefix", {"DONE_abc"}, {}, 0},
    {"WhiteSpaceBeforeTheNumber", {"DONE_  42", "DONE_\t9"}, {}, 42},
    {"PlusSign", {"DONE_+8"}, {}, 8},
    {"OnlyANegativeMarker", {"DONE_-4"}, {}, -1},
    {"NegativeAndPositive", {"DONE_-4", "DONE_2"}, {}, 2},
    {"NegativeAndPrefixAlone", {"DONE_-4", "DONE_"}, {}, 0},
    {"PrefixNotAtTheStartOrInOtherCase",
     {"xDONE_9", "done_9", "Done_9", "DONE9", "DONE-9"},
     {},
     -1},
    {"SubdirectoryMarker", {"DONE_3"}, {"DONE_20"}, 20},
    {"LargestInt", {"DONE_2147483647", "DONE_1"}, {}, 2147483647},
};

// WithParamInterface adds only the parameter, because TempDir already derives from testing::Test
// and TestWithParam would bring in a second copy of that base.
class FindMaxStep : public TempDir, public testing::WithParamInterface<StepCase> {};

TEST_P(FindMaxStep, GivesTheLargestMarkerStepQuietly) {
  const StepCase& c = GetParam();
  for (const std::string& f : c.files) std::ofstream(dir_ + "/" + f) << "x";
  for (const std::string& d : c.subdirs) fs::create_directory(dir_ + "/" + d);
  const std::string dir = dir_;
  // The number travels back as text, separate from the captured output, so the test can also
  // demand that the search prints nothing.
  const ChildRun run =
      run_for_result([&dir] { return std::to_string(find_max_step(dir.c_str())); });
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.result, std::to_string(c.expected));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// each case's name field must follow that rule.
INSTANTIATE_TEST_SUITE_P(Directories, FindMaxStep, testing::ValuesIn(kStepCases),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TempDir, FindMaxStepOfWhatCannotBeListedIsMinusOne) {
  // This one file plays two parts: passed as a path it is something that is not a directory, and
  // listed inside dir it is the marker that gives 5.
  std::ofstream(dir_ + "/DONE_5") << "a regular file";
  const std::string dir = dir_;
  const ChildRun run = run_for_result([&dir] {
    std::string r = std::to_string(find_max_step(nullptr));
    r += " " + std::to_string(find_max_step((dir + "/missing").c_str()));
    r += " " + std::to_string(find_max_step((dir + "/DONE_5").c_str()));
    r += " " + std::to_string(find_max_step(dir.c_str()));  // the directory itself still lists
    return r;
  });
  EXPECT_EQ(run.result, "-1 -1 -1 5");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(TempDir, FindMaxStepClosesTheDirectory) {
  std::ofstream(dir_ + "/DONE_1") << "x";
  const std::string dir = dir_;
  // Far more calls than the process may hold descriptors: a leak would run out of them.
  const ChildRun run = run_for_result([&dir] {
    // Both the soft and the hard limit are lowered inside the child, so the test process keeps its
    // own descriptors.
    const rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    int sum = 0;
    // Each good call adds 1. A directory that can't be opened gives -1, so even one failed call
    // would pull the total below 1000.
    for (int i = 0; i < 1000; ++i) sum += find_max_step(dir.c_str());
    return std::to_string(sum);
  });
  EXPECT_EQ(run.result, "1000");
}

struct ModeCase {
  const char* name;
  mode_t umask;
  mode_t mode;
};

// Each mode is 0700 with the umask bits removed: 0700 & ~0270 is 0500. The zero mask matters most,
// since nothing is filtered there and the result shows the mode the function itself asks for.
const ModeCase kModeCases[] = {
    {"NoMask", 0, 0700},
    {"GroupAndOthersMasked", 077, 0700},
    {"OwnerWriteMasked", 0270, 0500},
};

class CreateDirMode : public TempDir, public testing::WithParamInterface<ModeCase> {};

TEST_P(CreateDirMode, CreatesTheDirectoryForTheOwnerOnly) {
  const ModeCase& c = GetParam();
  const std::string path = dir_ + "/out";
  const ChildRun run = run_for_result([&path, &c] {
    // The umask belongs to the whole process, so it is changed in the child, where it can't affect
    // later tests.
    umask(c.umask);
    create_dir_if_not_exists(path.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string("missing");
    return std::string(S_ISDIR(st.st_mode) ? "dir " : "not-dir ") +
           std::to_string(st.st_mode & 07777);
  });
  EXPECT_TRUE(run.returned) << run.status;
  // Both sides print the mode in decimal, so 0700 appears as 448 and 0500 as 320. The 07777 mask
  // drops the file type but keeps the set-id and sticky bits, which must be clear too.
  EXPECT_EQ(run.result, "dir " + std::to_string(c.mode));
  EXPECT_EQ(run.out_writes,
            std::vector<std::string>({"Utils - Created directory: " + path + "\n"}));
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Directories, CreateDirMode, testing::ValuesIn(kModeCases),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

// The message reports a creation, not a call, so two calls on one path must print it once.
TEST_F(TempDir, CreateDirSecondCallPrintsNothing) {
  const std::string path = dir_ + "/out";
  const ChildRun run = run_in_child([&path] {
    create_dir_if_not_exists(path.c_str());
    create_dir_if_not_exists(path.c_str());
  });
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.out, "Utils - Created directory: " + path + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_directory(path));
}

// Anything already at the path counts as existing, even a regular file, and a null path is
// accepted quietly. Reading the file back shows its content was not truncated.
TEST_F(TempDir, CreateDirLeavesWhatExistsAlone) {
  const std::string file = dir_ + "/results";
  std::ofstream(file) << "kept";
  const std::string dir = dir_;
  const ChildRun run = run_in_child([&file, &dir] {
    create_dir_if_not_exists(file.c_str());
    create_dir_if_not_exists(dir.c_str());
    create_dir_if_not_exists(nullptr);
  });
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_regular_file(file));
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");
}

// Only the last path component is created. With the parent absent the call ends the process
// instead of returning an error, so callers get no chance to recover.
TEST_F(TempDir, CreateDirWithAMissingParentFailsWithStatusOne) {
  const std::string path = dir_ + "/missing/out";
  const ChildRun run = run_in_child([&path] { create_dir_if_not_exists(path.c_str()); });
  EXPECT_FALSE(run.returned);
  // Exited and status together tell a deliberate exit from a death by signal, which would also
  // leave returned false.
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out_writes, std::vector<std::string>(
                                {"Utils - ERROR: could not create directory: " + path + "\n"}));
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// With stdout buffered, the printf text is still in memory when the failure ends the process. Both
// lines must arrive, in this order, so the exit path has to flush stdio first.
TEST_F(TempDir, CreateDirFailureFlushesBufferedOutput) {
  const std::string path = dir_ + "/missing/out";
  const ChildRun run = run_in_child(
      [&path] {
        printf("progress so far\n");
        create_dir_if_not_exists(path.c_str());
      },
      Capture::kBufferedStdout);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "progress so far\nUtils - ERROR: could not create directory: " + path + "\n");
}

}  // namespace
