/*
 * Forks a child to run a body and collects its output through unlinked temporary files, whose
 * descriptors are opened before the fork so that both processes hold them. In kWrites mode the
 * child's stdout and stderr become unbuffered cookie streams that send the bytes to one file and
 * each write's length to another, and the parent later cuts the bytes by those lengths. The parent
 * reads only after waitpid, when the child can add nothing more.
 */
#include "tests/support/child_process.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace {

int temp_fd() {
  char name[] = "/tmp/corvane-child-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    perror("mkstemp");
    abort();
  }
  // The file has no name from here on, so it vanishes with its last descriptor, even if the child
  // is killed.
  unlink(name);
  return fd;
}

std::string read_all(int fd) {
  std::string data;
  char buf[4096];
  off_t at = 0;
  // pread takes its own offset: the child's writes moved the file position it shares with the
  // parent, so a plain read would start at the end.
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) data.append(buf, n);
  return data;
}

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w <= 0) _exit(120);
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// A stream that passes every write straight to its descriptor and logs the write's length.
struct Recorder {
  int fd;
  int lengths_fd;
};

ssize_t record_write(void* cookie, const char* buf, size_t size) {
  const Recorder* r = static_cast<const Recorder*>(cookie);
  write_all(r->fd, buf, size);
  const uint64_t n = size;
  write_all(r->lengths_fd, reinterpret_cast<const char*>(&n), sizeof n);
  return static_cast<ssize_t>(size);
}

FILE* recording_stream(Recorder* r) {
  cookie_io_functions_t io{};
  io.write = record_write;
  FILE* s = fopencookie(r, "w", io);
  if (s == nullptr) _exit(121);
  setvbuf(s, nullptr, _IONBF, 0);
  return s;
}

std::vector<std::string> split(const std::string& data, const std::string& lengths) {
  std::vector<std::string> chunks;
  size_t at = 0;
  // Lengths 3 and 2 cut "abcde" into "abc" and "de".
  for (size_t i = 0; i + sizeof(uint64_t) <= lengths.size(); i += sizeof(uint64_t)) {
    uint64_t n;
    lengths.copy(reinterpret_cast<char*>(&n), sizeof n, i);
    chunks.push_back(data.substr(at, n));
    at += n;
  }
  // Bytes that bypassed the recording stream show up as one extra chunk.
  if (at < data.size()) chunks.push_back(data.substr(at));
  return chunks;
}

}  // namespace

ChildRun run_for_result(const std::function<std::string()>& body, Capture capture) {
  const int out_fd = temp_fd(), err_fd = temp_fd();
  const int out_lengths = temp_fd(), err_lengths = temp_fd(), result_fd = temp_fd();
  fflush(nullptr);  // nothing of the parent's may be written twice
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    abort();
  }
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    static Recorder out_rec, err_rec;
    if (capture == Capture::kWrites) {
      out_rec = {1, out_lengths};
      err_rec = {2, err_lengths};
      stdout = recording_stream(&out_rec);
      stderr = recording_stream(&err_rec);
    } else {
      setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    }
    // The R marks a body that returned: an empty result still leaves one byte, while a body that
    // exits leaves the file empty.
    const std::string result = "R" + body();
    fflush(nullptr);
    write_all(result_fd, result.data(), result.size());
    // _exit skips the atexit handlers and static destructors inherited from the parent, and
    // stdio's own flush, hence the fflush above.
    _exit(0);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  ChildRun run;
  run.exited = WIFEXITED(wstatus);
  run.status = run.exited ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  const std::string result = read_all(result_fd);
  run.returned = !result.empty();
  if (run.returned) run.result = result.substr(1);
  run.out = read_all(out_fd);
  run.err = read_all(err_fd);
  if (capture == Capture::kWrites) {
    run.out_writes = split(run.out, read_all(out_lengths));
    run.err_writes = split(run.err, read_all(err_lengths));
  }
  for (int fd : {out_fd, err_fd, out_lengths, err_lengths, result_fd}) close(fd);
  return run;
}

ChildRun run_in_child(const std::function<void()>& body, Capture capture) {
  return run_for_result(
      [&body] {
        body();
        return std::string();
      },
      capture);
}
