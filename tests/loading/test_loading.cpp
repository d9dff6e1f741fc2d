// The library as a host loads it at run time.  This executable does not
// link the library, so every dlopen below really maps it and every dlclose
// really unmaps it (checked with RTLD_NOLOAD).  Between loads each routine
// is called and must give the bits of its literal reference.
//
// The second half reads the library's ELF file to show that loading runs
// nothing of the library's own: its initialisers and finalisers are only the
// toolchain's start-up and tear-down stubs, it has no writable data beyond
// those stubs' own, and it imports only math functions and a little libc:
// no allocator, no operator new, no threads, no static destructors.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reference/field.h"
#include "reference/reference.h"
#include "reference/select.h"
#include "support/workload.h"

namespace sphkern_test {
namespace {

const char* const LIBRARY = SPHKERN_LIBRARY_PATH;
constexpr int LOADS = 150;

routine_table look_up(void* handle) {
  routine_table r;
  r.ls = reinterpret_cast<decltype(r.ls)>(dlsym(handle, "ls_"));
  r.ridge = reinterpret_cast<decltype(r.ridge)>(dlsym(handle, "ridge_"));
  r.cov = reinterpret_cast<decltype(r.cov)>(dlsym(handle, "cov_"));
  r.sbf = reinterpret_cast<decltype(r.sbf)>(dlsym(handle, "sbf_"));
  r.disboun = reinterpret_cast<decltype(r.disboun)>(dlsym(handle, "disboun_"));
  r.sedisboun = reinterpret_cast<decltype(r.sedisboun)>(dlsym(handle, "sedisboun_"));
  r.seselc = reinterpret_cast<decltype(r.seselc)>(dlsym(handle, "seselc_"));
  return r;
}

bool all_found(const routine_table& r) {
  return r.ls && r.ridge && r.cov && r.sbf && r.disboun && r.sedisboun && r.seselc;
}

bool is_loaded() {
  void* h = dlopen(LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

TEST(Loading, LoadCallUnloadManyTimes) {
  ASSERT_FALSE(is_loaded()) << "the test executable must not link the library";
  const workload_inputs in = make_workload(0x10ad);

  // Every routine against its literal reference.
  workload_outputs expected = make_outputs(in);
  const routine_table reference{sphkern_ref::ls,    sphkern_ref::ridge,   sphkern_ref::cov,
                                sphkern_ref::sbf,   sphkern_ref::disboun, sphkern_ref::sedisboun,
                                sphkern_ref::seselc};
  call_all(reference, in, expected);

  for (int load = 0; load < LOADS; ++load) {
    void* handle = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const routine_table r = look_up(handle);
    ASSERT_TRUE(all_found(r)) << "load " << load;
    workload_outputs out = make_outputs(in);
    call_all(r, in, out);
    ASSERT_EQ(first_difference(out, expected), "") << "load " << load;
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    ASSERT_FALSE(is_loaded()) << "still mapped after dlclose, load " << load;
  }
}

// ---------------------------------------------------------------------------
// The ELF file.

class elf_file {
 public:
  explicit elf_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  bool valid() const {
    return bytes_.size() > sizeof(Elf64_Ehdr) && std::memcmp(bytes_.data(), ELFMAG, SELFMAG) == 0 &&
           header().e_ident[EI_CLASS] == ELFCLASS64;
  }
  const Elf64_Ehdr& header() const { return *at<Elf64_Ehdr>(0); }
  const Elf64_Shdr* section(const std::string& name) const {
    for (int k = 0; k < header().e_shnum; ++k) {
      const Elf64_Shdr* s = section_at(k);
      if (name == section_name(*s)) return s;
    }
    return nullptr;
  }
  const Elf64_Shdr* section_at(int k) const {
    return at<Elf64_Shdr>(header().e_shoff + std::size_t(k) * header().e_shentsize);
  }
  std::string section_name(const Elf64_Shdr& s) const {
    return string_at(*section_at(header().e_shstrndx), s.sh_name);
  }
  template <class T>
  std::vector<T> entries(const Elf64_Shdr* s) const {
    std::vector<T> v;
    if (s == nullptr || s->sh_type == SHT_NOBITS) return v;
    for (std::size_t off = 0; off + sizeof(T) <= s->sh_size; off += sizeof(T))
      v.push_back(*at<T>(s->sh_offset + off));
    return v;
  }
  std::string string_at(const Elf64_Shdr& table, std::size_t offset) const {
    return std::string(bytes_.data() + table.sh_offset + offset);
  }

  // Symbols of .symtab (or .dynsym) with their names.
  std::vector<std::pair<std::string, Elf64_Sym>> symbols(const char* table) const {
    std::vector<std::pair<std::string, Elf64_Sym>> out;
    const Elf64_Shdr* s = section(table);
    if (s == nullptr) return out;
    const Elf64_Shdr& names = *section_at(int(s->sh_link));
    for (const Elf64_Sym& sym : entries<Elf64_Sym>(s))
      out.emplace_back(string_at(names, sym.st_name), sym);
    return out;
  }

  // The addresses an init or fini array holds once relocated: the addend of
  // the relative relocation at each slot, or the slot's contents.
  std::vector<Elf64_Addr> array_targets(const char* name) const {
    std::vector<Elf64_Addr> out;
    const Elf64_Shdr* s = section(name);
    if (s == nullptr) return out;
    std::map<Elf64_Addr, Elf64_Sxword> relative;
    for (const Elf64_Rela& r : entries<Elf64_Rela>(section(".rela.dyn")))
      if (ELF64_R_TYPE(r.r_info) == R_X86_64_RELATIVE) relative[r.r_offset] = r.r_addend;
    const std::vector<Elf64_Addr> slots = entries<Elf64_Addr>(s);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const auto it = relative.find(s->sh_addr + k * sizeof(Elf64_Addr));
      out.push_back(it != relative.end() ? Elf64_Addr(it->second) : slots[k]);
    }
    return out;
  }

  std::map<Elf64_Sxword, Elf64_Xword> dynamic_tags() const {
    std::map<Elf64_Sxword, Elf64_Xword> tags;
    for (const Elf64_Dyn& d : entries<Elf64_Dyn>(section(".dynamic"))) tags[d.d_tag] = d.d_un.d_val;
    return tags;
  }

 private:
  template <class T>
  const T* at(std::size_t offset) const {
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }
  std::vector<char> bytes_;
};

std::string function_at(const elf_file& elf, Elf64_Addr address) {
  for (const auto& [name, sym] : elf.symbols(".symtab"))
    if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value == address) return name;
  return "<no symbol>";
}

class LibraryFile : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(SPHKERN_SANITIZED)
    GTEST_SKIP() << "a sanitizer build adds its own constructors, data and imports";
#endif
    ASSERT_TRUE(elf.valid()) << LIBRARY;
    ASSERT_NE(elf.section(".symtab"), nullptr) << "the built library keeps its symbol table";
  }
  elf_file elf{LIBRARY};
};

// gcc's and clang's start-up files register frame_dummy / __do_init to run
// at load and __do_global_dtors_aux / __do_fini at unload; _init and _fini
// are the stubs behind DT_INIT and DT_FINI.  Any other entry would be a
// constructor or destructor of the library's own.
TEST_F(LibraryFile, InitialisersAndFinalisersAreOnlyTheToolchains) {
  const std::set<std::string> toolchain_init{"frame_dummy", "__do_init"};
  const std::set<std::string> toolchain_fini{"__do_global_dtors_aux", "__do_fini"};
  for (Elf64_Addr a : elf.array_targets(".init_array"))
    EXPECT_TRUE(toolchain_init.count(function_at(elf, a)))
        << ".init_array runs " << function_at(elf, a);
  for (Elf64_Addr a : elf.array_targets(".fini_array"))
    EXPECT_TRUE(toolchain_fini.count(function_at(elf, a)))
        << ".fini_array runs " << function_at(elf, a);
  EXPECT_EQ(elf.section(".preinit_array"), nullptr);
  EXPECT_EQ(elf.section(".ctors"), nullptr);
  EXPECT_EQ(elf.section(".dtors"), nullptr);

  const auto tags = elf.dynamic_tags();
  if (tags.count(DT_INIT)) EXPECT_EQ(function_at(elf, tags.at(DT_INIT)), "_init");
  if (tags.count(DT_FINI)) EXPECT_EQ(function_at(elf, tags.at(DT_FINI)), "_fini");
  EXPECT_EQ(tags.count(DT_PREINIT_ARRAY), 0u);
  // Unloadable: no -z nodelete, and no unique symbols, which pin a library.
  if (tags.count(DT_FLAGS_1)) EXPECT_EQ(tags.at(DT_FLAGS_1) & DF_1_NODELETE, 0u);
  for (const auto& [name, sym] : elf.symbols(".dynsym"))
    EXPECT_NE(ELF64_ST_BIND(sym.st_info), STB_GNU_UNIQUE) << name;
}

// No global or static variable: the only objects in writable data are the
// start-up files' own (the DSO handle and the "destructors done" flag).
// Thread-local data would show as .tdata or .tbss.
TEST_F(LibraryFile, NoWritableDataOfItsOwn) {
  const std::set<std::string> toolchain{"__dso_handle", "__TMC_END__", "completed.0",
                                        "completed.1"};
  for (int k = 0; k < elf.header().e_shnum; ++k) {
    const std::string name = elf.section_name(*elf.section_at(k));
    EXPECT_TRUE(name != ".tdata" && name != ".tbss") << "thread-local data in " << name;
  }
  for (const auto& [name, sym] : elf.symbols(".symtab")) {
    if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE) continue;
    const std::string where = elf.section_name(*elf.section_at(sym.st_shndx));
    if (where != ".data" && where != ".bss") continue;
    if (ELF64_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_size == 0) continue;
    EXPECT_TRUE(toolchain.count(name)) << "writable object " << name << " in " << where;
  }
}

// What the library asks of the rest of the process.  The math functions are
// the platform's own (sincos is what the compiler makes of a sin and a cos
// of the same angle); memcpy and memset are what it makes of block copies;
// the weak entries are the start-up files'.  __x86_get_cpuid_feature_leaf
// reads the loader's record of the CPU's features (which of the C library's
// pow variants this process runs), a read of data the loader already holds.
TEST_F(LibraryFile, ImportsOnlyMathAndALittleLibc) {
  const std::set<std::string> allowed{"sin",
                                      "cos",
                                      "sincos",
                                      "pow",
                                      "acos",
                                      "sqrt",
                                      "memcpy",
                                      "memset",
                                      "memmove",
                                      "__x86_get_cpuid_feature_leaf",
                                      "__cxa_finalize",
                                      "__gmon_start__",
                                      "_ITM_deregisterTMCloneTable",
                                      "_ITM_registerTMCloneTable",
                                      "__stack_chk_fail"};
  std::vector<std::string> imports;
  for (const auto& [name, sym] : elf.symbols(".dynsym"))
    if (sym.st_shndx == SHN_UNDEF && !name.empty()) imports.push_back(name);
  ASSERT_FALSE(imports.empty()) << "a library that calls pow must import it";
  for (const std::string& name : imports) EXPECT_TRUE(allowed.count(name)) << "imports " << name;
}

TEST_F(LibraryFile, ExportsExactlyTheSevenRoutines) {
  std::set<std::string> exported;
  for (const auto& [name, sym] : elf.symbols(".dynsym"))
    if (sym.st_shndx != SHN_UNDEF && ELF64_ST_BIND(sym.st_info) != STB_LOCAL &&
        ELF64_ST_TYPE(sym.st_info) != STT_SECTION)
      exported.insert(name);
  EXPECT_EQ(exported, (std::set<std::string>{"cov_", "disboun_", "ls_", "ridge_", "sbf_",
                                             "sedisboun_", "seselc_"}));
}

}  // namespace
}  // namespace sphkern_test
