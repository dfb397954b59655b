// The program's own symbol table, read once: the kernels' names and their __shared__ arrays
// are both found there.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdint>

namespace standin {

struct SymbolTable {
  const ElfW(Sym) * symbols = nullptr;  // null when the table could not be read
  size_t count = 0;
  const char* names = nullptr;
  uintptr_t load_address = 0;     // a symbol's value plus this is its address in the process
  const char* missing = nullptr;  // why there is no table, when there is none
};

// /proc/self/exe's symbol table, mapped for the life of the process.
const SymbolTable& program_symbols();

}  // namespace standin
