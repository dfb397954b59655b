// Kernel names from the program's own symbol table: a kernel is a function whose symbol's value
// is its address less the program's load address.
#include "kernel_names.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "symbol_table.h"

namespace standin {
namespace {

std::string look_up(const void* kernel) {
  const SymbolTable& table = program_symbols();
  const uintptr_t value = reinterpret_cast<uintptr_t>(kernel) - table.load_address;
  for (size_t k = 0; k < table.count; ++k) {
    const ElfW(Sym)& fn = table.symbols[k];
    if (ELF64_ST_TYPE(fn.st_info) != STT_FUNC || fn.st_value != value) continue;
    const char* name = table.names + fn.st_name;
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 ? readable : name;
    std::free(readable);
    return text;
  }
  char text[64];
  std::snprintf(text, sizeof text, "the kernel at %p", kernel);
  return text;
}

}  // namespace

const char* kernel_name(const void* kernel) {
  static std::mutex mutex;
  static auto* names = new std::unordered_map<const void*, std::string>;  // never destroyed
  std::lock_guard<std::mutex> lock(mutex);
  auto it = names->find(kernel);
  if (it == names->end()) it = names->emplace(kernel, look_up(kernel)).first;
  return it->second.c_str();
}

}  // namespace standin
