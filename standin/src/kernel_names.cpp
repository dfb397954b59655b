// Kernel names from the program's own symbol table: a kernel is a function whose symbol's value
// is its address less the program's load address.
#include "kernel_names.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace standin {
namespace {

struct Symbols {
  const ElfW(Sym) * symbols = nullptr;
  size_t count = 0;
  const char* names = nullptr;
  uintptr_t load_address = 0;
};

int first_object(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first object reported is the main program
}

// The symbol table of /proc/self/exe, mapped for the life of the process; empty when the file
// cannot be read or has none (stripped).
Symbols read_symbols() {
  Symbols s;
  dl_iterate_phdr(first_object, &s.load_address);
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0)
    map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return s;
  const char* file = static_cast<const char*>(map);
  const auto& header = *reinterpret_cast<const ElfW(Ehdr)*>(file);
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + header.e_shoff);
  for (unsigned k = 0; k < header.e_shnum; ++k) {
    if (sections[k].sh_type != SHT_SYMTAB) continue;
    s.symbols = reinterpret_cast<const ElfW(Sym)*>(file + sections[k].sh_offset);
    s.count = sections[k].sh_size / sizeof(ElfW(Sym));
    s.names = file + sections[sections[k].sh_link].sh_offset;
    break;
  }
  return s;
}

std::string look_up(const void* kernel) {
  static const Symbols table = read_symbols();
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
