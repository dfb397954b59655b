// A kernel's __shared__ arrays are found by name: a function-local static of the function
// mangled _Z<f> is mangled _ZZ<f>E<name>, and in the program's symbol table a thread-local
// symbol's value is its offset in the TLS segment, where each thread's copy starts at the
// address dl_iterate_phdr gives. (A section attribute on __shared__ would gather the arrays
// without the symbol table, but g++ drops it on the statics of function templates.)
#include "shared_memory.h"

#include <cxxabi.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "symbol_table.h"

namespace standin {
namespace {

[[noreturn]] void unusable(const char* why) {
  std::fprintf(stderr, "corvane: the stand-in cannot find the kernels' __shared__ arrays: %s\n",
               why);
  std::exit(1);
}

int first_object(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<char**>(data) = static_cast<char*>(info->dlpi_tls_data);
  return 1;  // the first object reported is the main program
}

// The calling thread's TLS block of the main program.
char* program_tls() {
  char* tls = nullptr;
  dl_iterate_phdr(first_object, &tls);
  return tls;
}

// The symbol table with the thread-local function-local statics (_ZZ...) picked out.
struct Statics {
  const SymbolTable& table;
  std::vector<size_t> indices;
};

// What the symbol table says of the function at `value`.
struct Lookup {
  bool found = false;    // a C++ function symbol is at that address
  bool renamed = false;  // its symbol has a suffix (link-time optimisation's .lto_priv.N)
  std::string symbol;    // as in the table
  std::string name;      // demangled
  KernelShared shared;
};

Lookup look_up(const Statics& statics, uintptr_t value) {
  const SymbolTable& table = statics.table;
  // Local symbols follow the STT_FILE symbol of their translation unit; a kernel in an
  // anonymous namespace may exist once per unit (a variant built twice), under one name.
  auto unit_of = [&](size_t k) {
    while (k > 0 && ELF64_ST_TYPE(table.symbols[k].st_info) != STT_FILE) --k;
    return k;
  };
  // The function's own symbol; a C++ name before any other at the same address.
  size_t f = table.count;
  for (size_t k = 0; k < table.count; ++k) {
    const ElfW(Sym)& fn = table.symbols[k];
    if (ELF64_ST_TYPE(fn.st_info) != STT_FUNC || fn.st_value != value || fn.st_name == 0) continue;
    if (f == table.count) f = k;
    if (std::strncmp(table.names + fn.st_name, "_Z", 2) == 0) {
      f = k;
      break;
    }
  }
  Lookup l;
  if (f < table.count) {
    const ElfW(Sym)& fn = table.symbols[f];
    const char* symbol = table.names + fn.st_name;
    l.found = true;
    l.symbol = symbol;
    int status = 0;
    char* readable = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    l.name = status == 0 ? readable : symbol;
    std::free(readable);
    // Link-time optimisation may rename a function and its statics apart (.lto_priv.N on
    // each) and gives the functions of one name in several units one base name: the statics
    // of that base, from any unit, are then those of some such function, or none of them.
    const std::string base = l.symbol.substr(0, l.symbol.find('.'));
    l.renamed = base.size() != l.symbol.size();
    const bool local = ELF64_ST_BIND(fn.st_info) == STB_LOCAL && !l.renamed;
    const size_t unit = unit_of(f);
    // The statics of an extern "C" function f are mangled as those of _Z1f.
    const std::string encoding =
        base.compare(0, 2, "_Z") == 0 ? base.substr(2) : std::to_string(base.size()) + base;
    const std::string prefix = "_ZZ" + encoding + "E";
    for (size_t s : statics.indices) {
      const ElfW(Sym)& var = table.symbols[s];
      if (std::strncmp(table.names + var.st_name, prefix.c_str(), prefix.size()) == 0 &&
          (!local || unit_of(s) == unit)) {
        l.shared.arrays.push_back(SharedArray{var.st_value, var.st_size});
        l.shared.bytes += var.st_size;
      }
    }
  }
  return l;
}

// The stand-in's own function-local thread-local static, found by the rule that finds a
// kernel's arrays: when it is missing, the table has lost the symbols that rule needs.
__attribute__((noinline)) void probe() {
  static thread_local char probe_array[16];
  asm volatile("" : : "r"(probe_array) : "memory");
}

const Statics& symbol_table() {
  static const Statics statics = [] {
    const SymbolTable& t = program_symbols();
    if (t.symbols == nullptr) unusable(t.missing);
    Statics found{t, {}};
    for (size_t k = 0; k < t.count; ++k)
      if (ELF64_ST_TYPE(t.symbols[k].st_info) == STT_TLS &&
          std::strncmp(t.names + t.symbols[k].st_name, "_ZZ", 3) == 0)
        found.indices.push_back(k);
    const uintptr_t at = reinterpret_cast<uintptr_t>(&probe) - t.load_address;
    if (look_up(found, at).shared.bytes != 16)
      unusable(
          "the program's symbol table has lost its local symbols (strip -x or --discard-all?)");
    return found;
  }();
  return statics;
}

KernelShared find_shared(const void* kernel, size_t stated) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(kernel) - program_symbols().load_address;
  const Lookup l = look_up(symbol_table(), at);
  if (!l.found) {
    std::fprintf(stderr,
                 "corvane: the kernel at %p is not in the program's symbol table, so neither "
                 "are its __shared__ arrays (a kernel outside the program's own file?)\n",
                 kernel);
    std::exit(1);
  }
  if (l.renamed && !l.shared.arrays.empty()) {
    std::fprintf(stderr,
                 "corvane: the stand-in cannot tell which __shared__ arrays are those of %s: "
                 "link-time optimisation renamed its symbol to %s (build the cpu backend "
                 "without -flto)\n",
                 l.name.c_str(), l.symbol.c_str());
    std::exit(1);
  }
  if (stated != no_statement && l.shared.bytes != stated) {
    if (l.shared.bytes == 0)
      std::fprintf(stderr,
                   "corvane: %s states %zu bytes of static shared memory, but the symbol table "
                   "holds no __shared__ array of it (declared outside the kernel's own body, or "
                   "lost to stripping or link-time optimisation?)\n",
                   l.name.c_str(), stated);
    else
      std::fprintf(stderr,
                   "corvane: %s states %zu bytes of static shared memory, but its __shared__ "
                   "arrays hold %zu\n",
                   l.name.c_str(), stated, l.shared.bytes);
    std::exit(1);
  }
  KernelShared found = l.shared;
  found.name = l.name;
  return found;
}

}  // namespace

const KernelShared& kernel_shared(const void* kernel, size_t stated) {
  static std::mutex mutex;
  static std::unordered_map<const void*, KernelShared> found;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = found.find(kernel);
  if (it == found.end()) it = found.emplace(kernel, find_shared(kernel, stated)).first;
  return it->second;
}

void poison_shared_memory(const SharedArrays& arrays) {
  static thread_local char* const tls = program_tls();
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
