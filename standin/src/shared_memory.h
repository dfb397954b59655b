// The __shared__ arrays of a kernel are function-local thread-local statics (cuda_runtime.h):
// each worker has its own copy of them, which the block it runs owns.
#pragma once

#include <cstddef>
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

// The __shared__ arrays of `kernel`, found once per kernel in the program's symbol table; ends
// the process with a message when the program has none, or when the arrays found do not hold
// the `stated` bytes of its STATIC_SHARED_BYTES (a wrong statement, or arrays the lookup
// cannot see, which would then go unpoisoned).
const SharedArrays& shared_arrays(const void* kernel, size_t stated);

// Fills the calling thread's copy of `arrays` with shared_poison.
void poison_shared_memory(const SharedArrays& arrays);

}  // namespace standin
