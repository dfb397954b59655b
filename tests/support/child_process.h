// Runs code in a forked child with its standard output and standard error captured
// apart, so that tests can assert the exact text, the stream and the exit status of a fatal path.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum class Capture {
  // Both streams unbuffered, each formatted write recorded on its own.
  kWrites,
  // Standard output fully buffered, as when it goes to a file: shows whether an exit flushes it.
  kBufferedStdout,
};

struct ChildRun {
  bool exited = false;    // ended by a process exit, not by a signal
  int status = -1;        // the exit status, when exited
  int signal = 0;         // the signal that ended it, otherwise
  bool returned = false;  // the body returned (the child then exits with status 0)
  std::string result;     // what the body returned
  std::string out, err;   // all bytes that reached descriptor 1 and descriptor 2
  std::vector<std::string> out_writes, err_writes;  // kWrites: what each write carried
};

ChildRun run_in_child(const std::function<void()>& body, Capture capture = Capture::kWrites);

// The same, for a body whose findings come back as text in ChildRun::result.
ChildRun run_for_result(const std::function<std::string()>& body,
                        Capture capture = Capture::kWrites);
