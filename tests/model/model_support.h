// Shared by the model tests: checkpoint files written by the test itself, runs in a child
// process whose two output streams and exit status are checked exactly, and stdout capture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gpt2.h"
#include "tests/support/bits.h"
#include "tests/support/child_process.h"

// The checkpoint header's hyper-parameters, in header order (slots 2 to 7).
struct HeaderDims {
  int maxT, V, L, NH, C, Vp;
};

inline GPT2Config config_of(const HeaderDims& d) {
  return GPT2Config{d.maxT, d.V, d.Vp, d.L, d.NH, d.C};
}

// Element count of all sixteen tensors, computed independently of the model's own code.
inline size_t parameter_count(const HeaderDims& d) {
  const size_t Vp = d.Vp, C = d.C, maxT = d.maxT, L = d.L;
  return Vp * C + maxT * C +
         L * (C + C + 3 * C * C + 3 * C + C * C + C + C + C + 4 * C * C + 4 * C + 4 * C * C + C) +
         C + C;
}

// A path in the test's build directory unique to the running test and `tag`.
inline std::string test_path(const std::string& tag) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + tag;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return std::string(CORVANE_TEST_BINARY_DIR) + "/" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a checkpoint: the 256-slot header (magic, version, the six dimensions, then `tail`
// in slots 8 on), the given floats, then `trailer` bytes.
inline std::string write_checkpoint(const std::string& tag, const HeaderDims& d,
                                    const std::vector<float>& params, int magic = 20240326,
                                    int version = 3, const std::vector<int>& tail = {},
                                    const std::string& trailer = "") {
  int header[256] = {};
  header[0] = magic;
  header[1] = version;
  const int dims[6] = {d.maxT, d.V, d.L, d.NH, d.C, d.Vp};
  std::memcpy(header + 2, dims, sizeof dims);
  for (size_t i = 0; i < tail.size(); i++) header[8 + i] = tail[i];
  const std::string path = test_path(tag + ".bin");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(params.data()),
            static_cast<std::streamsize>(params.size() * sizeof(float)));
  out << trailer;
  return path;
}

// Parameter values that tell every position apart: element k holds k + 0.25.
inline std::vector<float> numbered_params(size_t n) {
  std::vector<float> p(n);
  for (size_t k = 0; k < n; k++) p[k] = static_cast<float>(k) + 0.25f;
  return p;
}

struct Outcome {
  std::string out, err;
};

// Runs `body` in a forked child (the stand-in starts worker threads of its own there), its
// standard output buffered as in a file; expects the child to exit with `status` and returns
// what it wrote on each stream.
inline Outcome run_expecting_exit(const std::function<void()>& body, int status) {
  const ChildRun run = run_in_child(body, Capture::kBufferedStdout);
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_FALSE(run.returned) << "the body returned";
  EXPECT_EQ(run.status, status);
  return Outcome{run.out, run.err};
}

// Sends standard output to a file until end_stdout_capture, which returns what was written.
inline int begin_stdout_capture() {
  std::fflush(stdout);
  const int saved = dup(1);
  FILE* f = std::fopen(test_path("stdout").c_str(), "w");
  dup2(fileno(f), 1);
  std::fclose(f);
  return saved;
}

inline std::string end_stdout_capture(int saved) {
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return read_file(test_path("stdout"));
}
