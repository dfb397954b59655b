// The symbol table of /proc/self/exe, mapped once and never unmapped: names found in it are
// kept by their callers for the life of the process.
#include "symbol_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {
namespace {

int first_object(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first object reported is the main program
}

SymbolTable read_symbol_table() {
  SymbolTable t;
  dl_iterate_phdr(first_object, &t.load_address);
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    t.missing = "/proc/self/exe cannot be read";
    return t;
  }
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    t.missing = "/proc/self/exe cannot be mapped (address space exhausted: ulimit -v?)";
    return t;
  }
  const char* file = static_cast<const char*>(map);
  const auto& header = *reinterpret_cast<const ElfW(Ehdr)*>(file);
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + header.e_shoff);
  for (unsigned k = 0; k < header.e_shnum; ++k) {
    if (sections[k].sh_type != SHT_SYMTAB) continue;
    t.symbols = reinterpret_cast<const ElfW(Sym)*>(file + sections[k].sh_offset);
    t.count = sections[k].sh_size / sizeof(ElfW(Sym));
    t.names = file + sections[sections[k].sh_link].sh_offset;
    return t;
  }
  t.missing = "the program has no symbol table (a stripped binary?)";
  return t;
}

}  // namespace

const SymbolTable& program_symbols() {
  static const SymbolTable table = read_symbol_table();
  return table;
}

}  // namespace standin
