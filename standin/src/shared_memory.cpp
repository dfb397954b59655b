// A kernel's __shared__ arrays are found by name: a function-local static of the function
// mangled _Z<f> is mangled _ZZ<f>E<name>, and in the program's symbol table a thread-local
// symbol's value is its offset in the TLS segment, where each thread's copy starts at the
// address dl_iterate_phdr gives. (A section attribute on __shared__ would gather the arrays
// without the symbol table, but g++ drops it on the statics of function templates.)
#include "shared_memory.h"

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

[[noreturn]] void unusable(const char* why) {
  std::fprintf(stderr, "corvane: the stand-in cannot find the kernels' shared memory: %s\n", why);
  std::exit(1);
}

struct MainProgram {
  uintptr_t load_address = 0;
  char* tls = nullptr;  // the calling thread's TLS block of the main program
};

int first_object(struct dl_phdr_info* info, size_t, void* data) {
  MainProgram& m = *static_cast<MainProgram*>(data);
  m.load_address = info->dlpi_addr;
  m.tls = static_cast<char*>(info->dlpi_tls_data);
  return 1;  // the first object reported is the main program
}

MainProgram main_program() {
  MainProgram m;
  dl_iterate_phdr(first_object, &m);
  return m;
}

// The symbol table of the program's own file, mapped once.
struct SymbolTable {
  const ElfW(Sym) * symbols = nullptr;
  size_t count = 0;
  const char* names = nullptr;
};

SymbolTable read_symbol_table() {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) unusable("/proc/self/exe cannot be read");
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) unusable("/proc/self/exe cannot be mapped");
  const char* file = static_cast<const char*>(map);
  const auto& header = *reinterpret_cast<const ElfW(Ehdr)*>(file);
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + header.e_shoff);
  for (unsigned k = 0; k < header.e_shnum; ++k) {
    if (sections[k].sh_type != SHT_SYMTAB) continue;
    SymbolTable t;
    t.symbols = reinterpret_cast<const ElfW(Sym)*>(file + sections[k].sh_offset);
    t.count = sections[k].sh_size / sizeof(ElfW(Sym));
    t.names = file + sections[sections[k].sh_link].sh_offset;
    return t;
  }
  unusable("the program has no symbol table (stripped?)");
}

SharedArrays find_arrays(const void* kernel, std::string& kernel_name) {
  static const SymbolTable table = read_symbol_table();
  const uintptr_t value = reinterpret_cast<uintptr_t>(kernel) - main_program().load_address;
  // Local symbols follow the STT_FILE symbol of their translation unit; a kernel in an
  // anonymous namespace may exist once per unit (a variant built twice), under one name.
  auto unit_of = [&](size_t k) {
    while (k > 0 && ELF64_ST_TYPE(table.symbols[k].st_info) != STT_FILE) --k;
    return k;
  };
  SharedArrays arrays;
  for (size_t f = 0; f < table.count; ++f) {
    const ElfW(Sym)& fn = table.symbols[f];
    const char* name = table.names + fn.st_name;
    if (ELF64_ST_TYPE(fn.st_info) != STT_FUNC || fn.st_value != value ||
        std::strncmp(name, "_Z", 2) != 0)
      continue;
    const bool local = ELF64_ST_BIND(fn.st_info) == STB_LOCAL;
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    kernel_name = status == 0 ? readable : name;
    std::free(readable);
    const size_t unit = unit_of(f);
    const std::string prefix = std::string("_ZZ") + (name + 2) + "E";
    for (size_t s = 0; s < table.count; ++s) {
      const ElfW(Sym)& var = table.symbols[s];
      if (ELF64_ST_TYPE(var.st_info) == STT_TLS &&
          std::strncmp(table.names + var.st_name, prefix.c_str(), prefix.size()) == 0 &&
          (!local || unit_of(s) == unit))
        arrays.push_back(SharedArray{var.st_value, var.st_size});
    }
    break;
  }
  return arrays;
}

}  // namespace

const SharedArrays& shared_arrays(const void* kernel, size_t stated) {
  static std::mutex mutex;
  static std::unordered_map<const void*, SharedArrays> found;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = found.find(kernel);
  if (it == found.end()) {
    std::string name = "a kernel not in the symbol table";
    SharedArrays arrays = find_arrays(kernel, name);
    size_t total = 0;
    for (const SharedArray& a : arrays) total += a.bytes;
    if (total != stated) {
      std::fprintf(stderr,
                   "corvane: %s states %zu bytes of static shared memory, but its __shared__ "
                   "arrays hold %zu\n",
                   name.c_str(), stated, total);
      std::exit(1);
    }
    it = found.emplace(kernel, std::move(arrays)).first;
  }
  return it->second;
}

void poison_shared_memory(const SharedArrays& arrays) {
  static thread_local char* const tls = main_program().tls;
  if (tls == nullptr) unusable("the program has no thread-local storage");
  for (const SharedArray& a : arrays) {
    char* p = tls + a.offset;
    const size_t words = a.bytes / sizeof shared_poison;
    for (size_t k = 0; k < words; ++k)
      std::memcpy(p + k * sizeof shared_poison, &shared_poison, sizeof shared_poison);
    for (size_t k = words * sizeof shared_poison; k < a.bytes; ++k)
      p[k] = static_cast<char>(shared_poison >> (8 * (k % sizeof shared_poison)));
  }
}

}  // namespace standin
