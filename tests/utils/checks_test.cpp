// The seven checked helpers: silence on success; on failure the exact diagnostic, line by line on
// its stream, and exit status 1 through the normal exit (buffered output still flushed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/param_name.h"
#include "utils/cuda_utils.h"
#include "utils/utils.h"

namespace {

using Lines = std::vector<std::string>;

// Under AddressSanitizer a malloc that fails prints the sanitizer's warning on standard error
// before the checked helper's message, so the exact-text cases of a failing malloc cannot hold.
bool sanitizer_warns_first(const char* name) {
#if defined(__SANITIZE_ADDRESS__)
  // rfind with position 0 can match only at the start, so this is a prefix test: it holds for
  // MallocLargestSize and for the macro case Malloc, but not for FopenMissingFile.
  return std::string(name).rfind("Malloc", 0) == 0;
#else
  (void)name;
  return false;
#endif
}
constexpr const char* kSanitizerWarns = "AddressSanitizer prints its own warning when malloc fails";

std::string joined(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += l;
  return all;
}

// A stream over a file with the given bytes, positioned at its start.
FILE* stream_of(const std::string& bytes) {
  // tmpfile opens for update, so the same stream can be written and then read. C requires a
  // repositioning or a flush between the two, which rewind provides while taking the position back
  // to 0.
  FILE* fp = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), fp);
  rewind(fp);
  return fp;
}

// A stream whose reads fail once and then report end of file, so that both of its indicators end
// up set; and one whose close fails.
ssize_t fail_then_end(void* cookie, char*, size_t) {
  // The counter sits behind the cookie: the first call returns -1, which stdio records as an
  // error, and later calls return 0, which it records as end of file.
  int* calls = static_cast<int*>(cookie);
  return (*calls)++ == 0 ? -1 : 0;
}
FILE* error_then_eof_stream() {
  // Static because the stream keeps the counter's address after this function returns. It is never
  // reset, but the triggers run in forked children, so the parent's copy stays 0 and each child
  // starts with the failing read.
  static int calls = 0;
  cookie_io_functions_t io{};
  io.read = fail_then_end;
  FILE* fp = fopencookie(&calls, "r", io);
  fgetc(fp);  // the failed read sets the error indicator
  return fp;
}
int failing_close(void*) { return -1; }
FILE* unclosable_stream() {
  // Only the close callback is set. Its -1 comes back from fclose as EOF although no data was ever
  // written, so this failure does not depend on a flush.
  cookie_io_functions_t io{};
  io.close = failing_close;
  return fopencookie(nullptr, "r", io);
}

// The directory is missing, not only the file: mode "wb" would create a missing file, but it
// cannot create the directory, so this one path fails for reading and for writing.
const char kMissing[] = "/nonexistent-corvane-dir/weights.bin";

struct FatalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; each builds its own
  // stream or buffer when the child calls it.
  void (*trigger)();
  Lines err;  // the diagnostic on standard error, one line per write
};

// The file and line arguments are made up, such as "gpt2" and 17, and must come back both in the
// first line and in the details. Editing this source therefore does not shift the expected text.
const FatalCase kFatalCases[] = {
    {"FopenMissingFile",
     [] { fopen_check(kMissing, "rb", "gpt2", 17); },
     {"Utils - Error: Failed to open file '/nonexistent-corvane-dir/weights.bin' at gpt2:17\n",
      "Error details:\n", "  File: gpt2\n", "  Line: 17\n",
      "  Path: /nonexistent-corvane-dir/weights.bin\n", "  Mode: rb\n"}},
    {"FopenForWritingInMissingDirectory",
     [] { fopen_check(kMissing, "wb", "corvane", 4321); },
     {"Utils - Error: Failed to open file '/nonexistent-corvane-dir/weights.bin' at corvane:4321\n",
      "Error details:\n", "  File: corvane\n", "  Line: 4321\n",
      "  Path: /nonexistent-corvane-dir/weights.bin\n", "  Mode: wb\n"}},
    {"FreadAtEndOfFile",
     [] {
       int buf[2];
       // The file is empty, so the read stops at once with 0 of 2 elements and the end-of-file
       // indicator set.
       fread_check(buf, sizeof(int), 2, stream_of(""), "gpt2", 5);
     },
     {"Utils - Error: Unexpected end of file at gpt2:5\n", "Utils - Error details:\n",
      "  File: gpt2\n", "  Line: 5\n", "  Expected elements: 2\n", "  Read elements: 0\n"}},
    {"FreadMeetsEndOfFile",  // 10 bytes are two whole 4-byte elements and a part of a third
     [] {
       int buf[3];
       fread_check(buf, sizeof(int), 3, stream_of("0123456789"), "corvane", 99);
     },
     {"Utils - Error: Unexpected end of file at corvane:99\n", "Utils - Error details:\n",
      "  File: corvane\n", "  Line: 99\n", "  Expected elements: 3\n", "  Read elements: 2\n"}},
    {"FreadError",  // a directory opens for reading, but reading it fails
     [] {
       char buf[8];
       fread_check(buf, 1, 8, fopen("/", "rb"), "utils/tokenizer", 40);
     },
     {"Utils - Error: File read error at utils/tokenizer:40\n", "Utils - Error details:\n",
      "  File: utils/tokenizer\n", "  Line: 40\n", "  Expected elements: 8\n",
      "  Read elements: 0\n"}},
    {"FreadEndOfFileWinsOverError",
     [] {
       char buf[4];
       // The stream arrives with its error indicator already set, and this read meets the end of
       // file as well. With both set, the expected text shows that end of file is reported first.
       fread_check(buf, 1, 4, error_then_eof_stream(), "gpt2", 6);
     },
     {"Utils - Error: Unexpected end of file at gpt2:6\n", "Utils - Error details:\n",
      "  File: gpt2\n", "  Line: 6\n", "  Expected elements: 4\n", "  Read elements: 0\n"}},
    {"FreadPartialWithoutEitherIndicator",
     // The C library gives 0 elements without touching the stream when size * nmemb wraps to 0.
     [] {
       char buf[1];
       // With a 64-bit size_t the count is 9223372036854775808, or 2^63, and 2 * 2^63 = 2^64 wraps
       // to 0. The result is short of the count with neither indicator set, which leads to the
       // partial-read message.
       fread_check(buf, 2, (SIZE_MAX >> 1) + 1, stream_of("abcd"), "corvane", 7);
     },
     {"Utils - Error: Partial read at corvane:7. Expected 9223372036854775808 elements, read 0\n",
      "Utils - Error details:\n", "  File: corvane\n", "  Line: 7\n",
      "  Expected elements: 9223372036854775808\n", "  Read elements: 0\n"}},
    {"FcloseFlushFails",
     [] {
       FILE* fp = fopen("/dev/full", "w");
       fputc('x', fp);  // buffered; the flush in the close meets a full device
       fclose_check(fp, "gpt2", 8);
     },
     {"Utils - Error: Failed to close file at gpt2:8\n", "Error details:\n", "  File: gpt2\n",
      "  Line: 8\n"}},
    {"FcloseFails",
     [] { fclose_check(unclosable_stream(), "corvane", 1234567); },
     {"Utils - Error: Failed to close file at corvane:1234567\n", "Error details:\n",
      "  File: corvane\n", "  Line: 1234567\n"}},
    {"FseekNegativeOffset",
     [] { fseek_check(stream_of("abc"), -5, SEEK_SET, "gpt2", 9); },
     {"Utils - Error: Failed to seek in file at gpt2:9\n", "Error details:\n", "  Offset: -5\n",
      "  Whence: 0\n", "  File:   gpt2\n", "  Line:   9\n"}},
    {"FseekOnPipe",
     [] {
       int fds[2];
       // abort ends the child by a signal, so a failed setup shows as exited being false and is
       // not mistaken for the expected exit with status 1.
       if (pipe(fds) != 0) abort();
       // A pipe has no file position, so even this valid offset fails; SEEK_CUR appears as whence
       // 1 in the diagnostic.
       fseek_check(fdopen(fds[0], "r"), 3, SEEK_CUR, "corvane", 10);
     },
     {"Utils - Error: Failed to seek in file at corvane:10\n", "Error details:\n", "  Offset: 3\n",
      "  Whence: 1\n", "  File:   corvane\n", "  Line:   10\n"}},
    {"FseekPastLongRangeFromEnd",
     [] { fseek_check(stream_of("abc"), -9223372036854775807L - 1, SEEK_END, "gpt2", 11); },
     {"Utils - Error: Failed to seek in file at gpt2:11\n", "Error details:\n",
      "  Offset: -9223372036854775808\n", "  Whence: 2\n", "  File:   gpt2\n", "  Line:   11\n"}},
    {"MallocLargestSize",
     [] { malloc_check(SIZE_MAX, "gpt2", 12); },
     {"Utils - Error: Memory allocation failed at gpt2:12\n", "Error details:\n", "  File: gpt2\n",
      "  Line: 12\n", "  Size: 18446744073709551615 bytes\n"}},
    {"MallocBeyondAddressRange",
     [] { malloc_check((SIZE_MAX >> 1) + 1, "corvane", 13); },
     {"Utils - Error: Memory allocation failed at corvane:13\n", "Error details:\n",
      "  File: corvane\n", "  Line: 13\n", "  Size: 9223372036854775808 bytes\n"}},
};

class FatalFileAndAllocation : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalFileAndAllocation, PrintsEachLineToStandardErrorAndExitsWithOne) {
  const FatalCase& c = GetParam();
  if (sanitizer_warns_first(c.name)) GTEST_SKIP() << kSanitizerWarns;
  // The default capture is kWrites, so the comparison of err_writes below covers how the text is
  // divided as well as its bytes: two lines merged into one write would fail.
  const ChildRun run = run_in_child(c.trigger);
  // Not returned, yet exited, means that the helper itself ended the process; a helper that came
  // back would let the child finish with status 0.
  EXPECT_FALSE(run.returned);
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err_writes, c.err);
  EXPECT_EQ(run.out, "");
}

TEST_P(FatalFileAndAllocation, FlushesBufferedStandardOutputOnTheWayOut) {
  const FatalCase& c = GetParam();
  if (sanitizer_warns_first(c.name)) GTEST_SKIP() << kSanitizerWarns;
  // The 16 bytes of progress text stay in the child's 64 KiB buffer when the helper fails. They
  // reach the file only if the process leaves through exit, as _exit or abort would drop them.
  const ChildRun run = run_in_child(
      [&c] {
        printf("progress so far\n");
        c.trigger();
      },
      Capture::kBufferedStdout);
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "progress so far\n");
  // err_writes is filled only in kWrites mode, so here the expected lines are joined and compared
  // with the whole stream.
  EXPECT_EQ(run.err, joined(c.err));
}

// The case name becomes the end of the test name, so it must be unique in the table and hold only
// letters, digits and underscores. Its Malloc prefix also decides the sanitizer skip.
INSTANTIATE_TEST_SUITE_P(Checks, FatalFileAndAllocation, testing::ValuesIn(kFatalCases),
                         [](const testing::TestParamInfo<FatalCase>& info) {
                           return std::string(info.param.name);
                         });

// The GPU checks: one write to standard output, exit status 1.

class CudaCheckFailure : public testing::TestWithParam<int> {};

TEST_P(CudaCheckFailure, WritesTheRuntimeDescriptionOnceToStandardOutput) {
  const cudaError_t error = static_cast<cudaError_t>(GetParam());
  const std::string description = cudaGetErrorString(error);
  // With an empty description the message below would also match a check that printed no
  // description at all.
  ASSERT_FALSE(description.empty());
  // The description is asked of the runtime, so this expectation follows whatever wording
  // cudaGetErrorString gives.
  const std::string message = "[CUDA ERROR] at file gpt2:321:\n" + description + "\n";
  const ChildRun run = run_in_child([error] { cudaCheck(error, "gpt2", 321); });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 1);
  // One element means one write: a heading and a description printed by separate calls would show
  // up as two and fail.
  EXPECT_EQ(run.out_writes, Lines({message}));
  EXPECT_EQ(run.err, "");
  // The second run buffers standard output, where the earlier text and the message share one
  // buffer: both must be flushed, in that order.
  const ChildRun buffered = run_in_child(
      [error] {
        printf("progress so far\n");
        cudaCheck(error, "gpt2", 321);
      },
      Capture::kBufferedStdout);
  EXPECT_EQ(buffered.status, 1);
  EXPECT_EQ(buffered.out, "progress so far\n" + message);
}

// The parameter is an int, not a cudaError_t, so that a bare 4242 can stand beside the
// enumerators; NumberedCase names that test error4242.
INSTANTIATE_TEST_SUITE_P(Checks, CudaCheckFailure,
                         testing::Values(cudaErrorInvalidValue, cudaErrorMemoryAllocation,
                                         cudaErrorLaunchFailure, 4242),
                         NumberedCase{"error"});

// The wording is spelled out here, so a changed description fails this test, while the
// parameterised one above would follow the change.
TEST(CudaCheckFailure, StandInDescriptionOfAKnownCode) {
  const ChildRun run = run_in_child([] { cudaCheck(cudaErrorMemoryAllocation, "corvane", 5); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out_writes, Lines({"[CUDA ERROR] at file corvane:5:\nout of memory\n"}));
}

class CublasCheckFailure : public testing::TestWithParam<int> {};

TEST_P(CublasCheckFailure, WritesOneLineToStandardOutput) {
  const int status = GetParam();
  // The status is printed as a number, and a space, not a colon, separates file from line: status
  // 7 gives "[cuBLAS ERROR]: 7 corvane 77".
  const std::string message = "[cuBLAS ERROR]: " + std::to_string(status) + " corvane 77\n";
  const cublasStatus_t code = static_cast<cublasStatus_t>(status);
  const ChildRun run = run_in_child([code] { cublasCheck(code, "corvane", 77); });
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out_writes, Lines({message}));
  EXPECT_EQ(run.err, "");
  const ChildRun buffered = run_in_child(
      [code] {
        printf("progress so far\n");
        cublasCheck(code, "corvane", 77);
      },
      Capture::kBufferedStdout);
  EXPECT_EQ(buffered.status, 1);
  EXPECT_EQ(buffered.out, "progress so far\n" + message);
}

INSTANTIATE_TEST_SUITE_P(Checks, CublasCheckFailure,
                         testing::Values(CUBLAS_STATUS_NOT_INITIALIZED, CUBLAS_STATUS_ALLOC_FAILED,
                                         CUBLAS_STATUS_INVALID_VALUE),
                         NumberedCase{"status"});

// Success: the wrapped call's result, and nothing on either stream.

void expect_silent_success(const ChildRun& run, const std::string& result) {
  // A check that exits by mistake leaves its message only in the captured streams, so they are
  // printed with the failure.
  EXPECT_TRUE(run.returned) << "status " << run.status << " signal " << run.signal << "\n"
                            << run.err << run.out;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result, result);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(CheckSuccess, FopenGivesTheStream) {
  // The process id keeps test processes that run at the same time from sharing the file. The
  // parent writes and closes it before the fork, so the child finds it complete.
  const std::string path = testing::TempDir() + "corvane-fopen-" + std::to_string(getpid());
  FILE* w = fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  fputs("hello", w);
  fclose(w);
  expect_silent_success(run_for_result([&path] {
                          FILE* fp = fopen_check(path.c_str(), "rb", "gpt2", 1);
                          char buf[16] = {};
                          const size_t n = fread(buf, 1, sizeof buf, fp);
                          return std::string(buf, n);
                        }),
                        "hello");
  unlink(path.c_str());
}

TEST(CheckSuccess, FreadFillsTheDestination) {
  expect_silent_success(run_for_result([] {
                          FILE* fp = stream_of("abcdefgh");
                          char buf[9] = {};
                          // Two elements of 4 bytes fill 8 of the 9 bytes, and the ninth stays
                          // zero to end the string. Position 8 shows that nothing beyond them was
                          // taken.
                          fread_check(buf, 4, 2, fp, "gpt2", 1);
                          return std::string(buf) + " at " + std::to_string(ftell(fp));
                        }),
                        "abcdefgh at 8");
}

TEST(CheckSuccess, FreadOfZeroElementsLeavesTheStreamAlone) {
  expect_silent_success(run_for_result([] {
                          FILE* fp = stream_of("abcdefgh");
                          char buf[4] = {'x', 'x', 'x', 'x'};
                          // Reads "abc" and leaves the position at 3; the fourth byte keeps its x,
                          // which gives the "abcx" at the end of the result.
                          fread_check(buf, 1, 3, fp, "gpt2", 1);
                          // Zero elements read out of zero asked is a full read, not a short one:
                          // the helper must return, with the position still 3 and the buffer
                          // unchanged.
                          fread_check(buf, 4, 0, fp, "gpt2", 2);
                          std::string r = std::to_string(ftell(fp));
                          FILE* empty = stream_of("");
                          // Even with no data left, a read of zero elements never tries the file,
                          // so neither indicator may be set.
                          fread_check(buf, 4, 0, empty, "gpt2", 3);
                          r += " eof " + std::to_string(feof(empty) != 0) + " err " +
                               std::to_string(ferror(empty) != 0);
                          return r + " " + std::string(buf, 4);
                        }),
                        "3 eof 0 err 0 abcx");
}

TEST(CheckSuccess, FseekMovesThePosition) {
  expect_silent_success(run_for_result([] {
                          FILE* fp = stream_of("abcdefgh");
                          std::string r;
                          // The three origins in turn, on 8 bytes: 0 + 5 = 5, then 5 - 2 = 3 from
                          // the current position, then 8 - 1 = 7 from the end.
                          fseek_check(fp, 5, SEEK_SET, "gpt2", 1);
                          r += std::to_string(ftell(fp));
                          fseek_check(fp, -2, SEEK_CUR, "gpt2", 2);
                          r += " " + std::to_string(ftell(fp));
                          fseek_check(fp, -1, SEEK_END, "gpt2", 3);
                          r += " " + std::to_string(ftell(fp));
                          return r;
                        }),
                        "5 3 7");
}

TEST(CheckSuccess, FcloseClosesTheStream) {
  const std::string path = testing::TempDir() + "corvane-fclose-" + std::to_string(getpid());
  expect_silent_success(run_for_result([&path] {
                          FILE* fp = fopen(path.c_str(), "wb");
                          fputs("flushed by the close", fp);
                          fclose_check(fp, "gpt2", 1);
                          return std::string();
                        }),
                        "");
  // The body has no findings to return, so the parent checks the file itself once the child has
  // ended.
  FILE* fp = fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, fread(buf, 1, sizeof buf, fp)), "flushed by the close");
  fclose(fp);
  unlink(path.c_str());
}

TEST(CheckSuccess, MallocGivesAWritableBlockAndZeroBytesSucceed) {
  expect_silent_success(run_for_result([] {
                          // C lets malloc(0) return null, so a helper that took every null for a
                          // failure could exit here. The test asks for more than survival: the
                          // pointer must not be null.
                          void* zero = malloc_check(0, "gpt2", 1);
                          char* block = static_cast<char*>(malloc_check(64, "gpt2", 2));
                          memset(block, 'z', 64);
                          // The comparison is converted to the number 1, and index 63 is the last
                          // byte of the block, so "1z" means a non-null pointer and a block
                          // writable to its end.
                          const std::string r = std::to_string(zero != nullptr) + block[63];
                          free(block);
                          free(zero);
                          return r;
                        }),
                        "1z");
}

TEST(CheckSuccess, GpuChecksOfSuccessCodes) {
  expect_silent_success(run_for_result([] {
                          // Both checks must come back to the caller: "ok" is returned only if
                          // neither of them ends the process.
                          cudaCheck(cudaSuccess, "gpt2", 1);
                          cublasCheck(CUBLAS_STATUS_SUCCESS, "gpt2", 2);
                          return std::string("ok");
                        }),
                        "ok");
}

// No code in this file assigns the handle, so the order in which these tests run does not matter
// here.
TEST(CublasHandle, IsNullAtProgramStart) { EXPECT_EQ(cublas_handle, nullptr); }

// The macros pass this file's path from the top of the tree and the line of the call.

struct MacroCase {
  const char* name;
  // Taken from __LINE__ in the same row as the macro call. The two agree only while the row stays
  // on one source line, so wrapping a row would break its test.
  int line;
  void (*trigger)();
  // Picks the stream that must carry the message; the other one must stay empty.
  bool to_stdout;
  std::string first;  // the first line, with @ where the file and line go
};

// The expected path has no .cpp extension, since the macros report the file without it.
std::string here(int line) { return "tests/utils/checks_test:" + std::to_string(line); }

// clang-format off
const MacroCase kMacroCases[] = {
    {"Fopen", __LINE__, [] { FOPEN_CHECK(kMissing, "rb"); }, false, "Utils - Error: Failed to open file '/nonexistent-corvane-dir/weights.bin' at @\n"},
    {"Fread", __LINE__, [] { char b[2]; FREAD_CHECK(b, 1, 2, stream_of("")); }, false, "Utils - Error: Unexpected end of file at @\n"},
    {"Fclose", __LINE__, [] { FCLOSE_CHECK(unclosable_stream()); }, false, "Utils - Error: Failed to close file at @\n"},
    {"Fseek", __LINE__, [] { FSEEK_CHECK(stream_of(""), -1, SEEK_SET); }, false, "Utils - Error: Failed to seek in file at @\n"},
    {"Malloc", __LINE__, [] { MALLOC_CHECK(SIZE_MAX); }, false, "Utils - Error: Memory allocation failed at @\n"},
    {"Cuda", __LINE__, [] { CUDA_CHECK(cudaErrorInvalidValue); }, true, "[CUDA ERROR] at file @:\n"},
    {"Cublas", __LINE__, [] { CUBLAS_CHECK(CUBLAS_STATUS_INVALID_VALUE); }, true, "[cuBLAS ERROR]: 7 @\n"},
};
// clang-format on

class CheckMacros : public testing::TestWithParam<MacroCase> {};

TEST_P(CheckMacros, NameTheCallersSourcePathAndLine) {
  const MacroCase& c = GetParam();
  if (sanitizer_warns_first(c.name)) GTEST_SKIP() << kSanitizerWarns;
  std::string first = c.first;
  std::string where = here(c.line);
  // cublasCheck separates file and line by a space where the other helpers use a colon, so its
  // replacement text is built apart.
  if (std::string(c.name) == "Cublas") where = "tests/utils/checks_test " + std::to_string(c.line);
  first.replace(first.find('@'), 1, where);
  const ChildRun run = run_in_child(c.trigger);
  EXPECT_EQ(run.status, 1);
  const std::string& text = c.to_stdout ? run.out : run.err;
  // Only the first line is compared, because the details that follow have their own tests above.
  // substr accepts a text shorter than the expected line, so a truncated message fails the
  // comparison instead of throwing.
  EXPECT_EQ(text.substr(0, first.size()), first) << text;
  EXPECT_EQ(c.to_stdout ? run.err : run.out, "");
}

// These names pass through sanitizer_warns_first as well, so the Malloc row has to keep its prefix
// to be skipped under AddressSanitizer.
INSTANTIATE_TEST_SUITE_P(Checks, CheckMacros, testing::ValuesIn(kMacroCases),
                         [](const testing::TestParamInfo<MacroCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
