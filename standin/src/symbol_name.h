// The name of a function of the program, for messages about a kernel.
#pragma once

#include <string>

namespace standin {

// The demangled name of the function that starts at `address`, as the program's own symbol
// table gives it (kernels are rarely exported, so dladdr would not find them); "the kernel at
// 0x…" when the table does not have it (a stripped binary).
std::string function_name(const void* address);

}  // namespace standin
