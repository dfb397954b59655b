// Function names from the symbol table of /proc/self/exe, read when a message needs one.
#include "symbol_name.h"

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

namespace standin {
namespace {

// function_name subtracts the main program's load address from a run-time address, which gives the
// value a symbol holds in the file, and symbol_at looks for a function symbol with that value.
// Where a step fails, the text with the raw address is returned instead. Nothing is kept between
// calls: each one opens, maps and scans the executable anew.
int first_object(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first object reported is the main program
}

// The mangled name of the function symbol whose value is `value` in the ELF image `file`.
const char* symbol_at(const char* file, size_t size, uintptr_t value) {
  const auto& header = *reinterpret_cast<const ElfW(Ehdr)*>(file);
  // Binding the reference above reads nothing, so the size test still comes before the first read
  // of the header.
  if (size < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return nullptr;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + header.e_shoff);
  for (unsigned k = 0; k < header.e_shnum; ++k) {
    if (sections[k].sh_type != SHT_SYMTAB) continue;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(file + sections[k].sh_offset);
    const char* names = file + sections[sections[k].sh_link].sh_offset;
    // Only an exact start address matches: one inside a function's body finds nothing.
    for (size_t s = 0; s < sections[k].sh_size / sizeof(ElfW(Sym)); ++s)
      if (ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC && symbols[s].st_value == value)
        return names + symbols[s].st_name;
  }
  return nullptr;
}

}  // namespace

std::string function_name(const void* address) {
  char fallback[64];
  std::snprintf(fallback, sizeof fallback, "the kernel at %p", address);
  std::string name = fallback;
  uintptr_t load_address = 0;
  dl_iterate_phdr(first_object, &load_address);
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return name;
  void* map = fstat(fd, &st) == 0
                  ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return name;
  // A program loaded at 0x555555554000 with a function at 0x555555555139 is searched for the value
  // 0x1139.
  const char* mangled = symbol_at(static_cast<const char*>(map), static_cast<size_t>(st.st_size),
                                  reinterpret_cast<uintptr_t>(address) - load_address);
  if (mangled != nullptr) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // The name is copied here because mangled points into the mapping, which is about to go. When
    // demangling fails, readable is null and freeing it does nothing.
    name = status == 0 ? readable : mangled;
    std::free(readable);
  }
  munmap(map, static_cast<size_t>(st.st_size));
  return name;
}

}  // namespace standin
