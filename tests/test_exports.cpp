// The shared library's boundary: exactly the seven routines, each under its
// name with the trailing underscore, resolvable by a host at run time.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Each name must end in exactly one underscore, because the last test drops the final character to
// form the bare name that must not resolve.
const std::set<std::string> kRoutines = {"cov_", "disboun_",   "ls_",    "ridge_",
                                         "sbf_", "sedisboun_", "seselc_"};

struct dynamic_table {
  std::set<std::string> defined;  // global or weak symbols the library defines
  std::vector<std::string> needed;
};

// Reads .dynsym and the DT_NEEDED entries of a 64-bit ELF file directly, so
// the check needs no outside tool.
dynamic_table read_dynamic_table(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  dynamic_table table;
  // A path that cannot be opened gives zero bytes and ends here with an empty table, which the
  // first test reports through its ASSERT.
  if (bytes.size() < sizeof(Elf64_Ehdr)) return table;
  Elf64_Ehdr eh;
  // Headers and entries are copied out with memcpy because a char buffer promises no alignment for
  // the ELF structs.
  std::memcpy(&eh, bytes.data(), sizeof eh);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), bytes.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& sh : sections) {
    // For both section types handled below, sh_link is the index of the string table, so st_name
    // and d_val are offsets from this pointer.
    const char* strings = bytes.data() + sections[sh.sh_link].sh_offset;
    if (sh.sh_type == SHT_DYNSYM) {
      // The entry count comes from the section size: 240 bytes of 24-byte symbols give 10.
      for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
        Elf64_Sym sym;
        std::memcpy(&sym, bytes.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
        const int bind = ELF64_ST_BIND(sym.st_info);
        // Undefined symbols are imports and do not count. Weak ones do, since inline functions and
        // template instances are commonly emitted weak and would widen the boundary too.
        if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) {
          table.defined.insert(strings + sym.st_name);
        }
      }
    }
    if (sh.sh_type == SHT_DYNAMIC) {
      for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Dyn); ++k) {
        Elf64_Dyn dyn;
        std::memcpy(&dyn, bytes.data() + sh.sh_offset + k * sizeof dyn, sizeof dyn);
        if (dyn.d_tag == DT_NEEDED) table.needed.push_back(strings + dyn.d_un.d_val);
      }
    }
  }
  return table;
}

TEST(Exports, ExactlyTheSevenRoutinesAreDefined) {
  const dynamic_table table = read_dynamic_table(SPHKERN_LIBRARY_PATH);
  ASSERT_FALSE(table.defined.empty()) << "no dynamic symbols read from " << SPHKERN_LIBRARY_PATH;
  // Set equality fails both on a missing routine and on an extra export.
  EXPECT_EQ(table.defined, kRoutines);
}

TEST(Exports, DependsOnlyOnTheCLibraryAndItsMathLibrary) {
  const dynamic_table table = read_dynamic_table(SPHKERN_LIBRARY_PATH);
  for (const std::string& lib : table.needed) {
    EXPECT_TRUE(lib == "libm.so.6" || lib == "libc.so.6") << "unexpected dependency " << lib;
  }
}

TEST(Exports, AHostResolvesEachRoutineByName) {
  // RTLD_NOW binds every undefined function at load, so an unresolved one fails here and not at a
  // later call.
  void* handle = dlopen(SPHKERN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const std::string& name : kRoutines) {
    EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
    // For example, "ls_" becomes "ls". dlsym on a handle also searches the library's dependencies,
    // so a bare name found there would fail too.
    const std::string bare = name.substr(0, name.size() - 1);
    EXPECT_EQ(dlsym(handle, bare.c_str()), nullptr) << bare << " should not resolve";
  }
  // Internal helpers stay hidden.
  EXPECT_EQ(dlsym(handle,
                  "_ZN7sphkern3fit12kernel_blockENS_11matrix_viewIdEES2_S2_RKNS0_13design_inputsE"),
            nullptr);
  dlclose(handle);
}

}  // namespace
