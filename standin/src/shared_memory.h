// The __shared__ arrays of a kernel are function-local thread-local statics (cuda_runtime.h):
// each worker has its own copy of them, which the block it runs owns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace standin {

// A quiet NaN as a float: a block that reads its shared memory before writing it sees NaN,
// where a GPU would show whatever an earlier block left.
constexpr unsigned shared_poison = 0x7FC0DEAD;

// Where a kernel's __shared__ arrays lie in the program's thread-local storage.
struct SharedArray {
  size_t offset;
  size_t bytes;
};
using SharedArrays = std::vector<SharedArray>;

// All of a kernel's static shared memory: its arrays and the bytes they hold together; and the
// kernel's name, which the lookup finds on the way, for the messages that name it.
struct KernelShared {
  SharedArrays arrays;
  size_t bytes = 0;
  std::string name;  // demangled
};

// What `stated` is for a kernel without a STATIC_SHARED_BYTES statement.
constexpr size_t no_statement = static_cast<size_t>(-1);

// The __shared__ arrays of `kernel`, found in the program's symbol table at its first launch
// and kept. Ends the process with one line on standard error when they cannot be found (no
// symbol table, local symbols stripped, names changed by link-time optimisation, the kernel
// not in the table), or when they do not hold the `stated` bytes of its STATIC_SHARED_BYTES.
const KernelShared& kernel_shared(const void* kernel, size_t stated);

// Fills the calling thread's copy of `arrays` with shared_poison.
void poison_shared_memory(const SharedArrays& arrays);

}  // namespace standin
