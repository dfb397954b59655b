// The names of kernels, for the messages of faults that happen while they run.
#pragma once

namespace standin {

// The demangled name of the kernel whose code starts at `kernel`, found once per kernel in the
// program's symbol table ("the kernel at 0x…" when it is not there); the text lives as long as
// the process.
const char* kernel_name(const void* kernel);

}  // namespace standin
