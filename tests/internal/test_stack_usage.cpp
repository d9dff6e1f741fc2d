// Stack use of the library.  The routines run on their caller's stack, which
// may be a small thread stack, and keep their blocks of intermediate values
// in fixed-size stack buffers; this test holds every function of the library
// under 64 KiB, from the compiler's own report (-fstack-usage, one .su file
// per object: "file:line:column:function<TAB>bytes<TAB>static|dynamic[,bounded]").
//
// Where the compiler also wrote the call graph (gcc's -fcallgraph-info=su,
// one .ci file per object), the frames along the deepest chain of calls
// under each exported routine are added up and held to the same limit:
// that sum is what a call of the routine costs its caller's stack, apart
// from the math library's own small frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr long LIMIT = 64 * 1024;

#if defined(SPHKERN_STACK_USAGE_DIR)

namespace fs = std::filesystem;

std::vector<fs::path> files_with(const char* extension) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(SPHKERN_STACK_USAGE_DIR))
    if (e.is_regular_file() && e.path().extension() == extension) found.push_back(e.path());
  return found;
}

struct frame {
  std::string function;
  long bytes;
  std::string kind;  // static, dynamic or dynamic,bounded
};

std::vector<frame> read_su(const fs::path& path) {
  std::vector<frame> frames;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab1 = line.find('\t'), tab2 = line.rfind('\t');
    if (tab1 == std::string::npos || tab2 == tab1) continue;
    frames.push_back({line.substr(0, tab1), std::stol(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                      line.substr(tab2 + 1)});
  }
  return frames;
}

TEST(StackUsage, EveryLibraryFunctionStaysUnder64KiB) {
  const std::vector<fs::path> reports = files_with(".su");
  ASSERT_FALSE(reports.empty()) << "no .su file under " << SPHKERN_STACK_USAGE_DIR;
  std::size_t functions = 0;
  for (const fs::path& report : reports) {
    for (const frame& f : read_su(report)) {
      ++functions;
      EXPECT_LT(f.bytes, LIMIT) << f.function;
      // A dynamic frame (alloca, a variable-length array) has no bound the
      // compiler can state; a bounded one is a realigned fixed frame.
      EXPECT_TRUE(f.kind == "static" || f.kind == "dynamic,bounded")
          << f.function << ": " << f.kind;
    }
  }
  EXPECT_GT(functions, 0u);
}

// The call graph of all objects: node title (the symbol) -> own frame, and
// the calls each makes.
struct call_graph {
  std::map<std::string, long> frame_of;
  std::map<std::string, std::set<std::string>> calls;
};

call_graph read_call_graphs(const std::vector<fs::path>& files) {
  const std::regex node(R"re(node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \()re");
  const std::regex edge(R"re(edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)")re");
  call_graph g;
  for (const fs::path& path : files) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, node)) g.frame_of[m[1]] = std::stol(m[2]);
      else if (std::regex_search(line, m, edge)) g.calls[m[1]].insert(m[2]);
    }
  }
  return g;
}

TEST(StackUsage, EveryRoutineCallChainStaysUnder64KiB) {
  const std::vector<fs::path> graphs = files_with(".ci");
  if (graphs.empty()) GTEST_SKIP() << "this compiler writes no call graph";
  const call_graph g = read_call_graphs(graphs);

  // Deepest chain from a function, its own frame included; a function of
  // another library (pow, cos) counts 0, and a recursive call would show as
  // a cycle, which the library must not have.
  std::map<std::string, long> deepest;
  std::set<std::string> on_path;
  std::function<long(const std::string&)> depth = [&](const std::string& f) -> long {
    if (const auto it = deepest.find(f); it != deepest.end()) return it->second;
    EXPECT_FALSE(on_path.count(f)) << "recursion through " << f;
    if (on_path.count(f)) return 0;
    on_path.insert(f);
    long below = 0;
    if (const auto it = g.calls.find(f); it != g.calls.end())
      for (const std::string& callee : it->second) below = std::max(below, depth(callee));
    on_path.erase(f);
    const auto own = g.frame_of.find(f);
    return deepest[f] = (own == g.frame_of.end() ? 0 : own->second) + below;
  };

  std::ostringstream table;
  for (const char* routine :
       {"ls_", "ridge_", "cov_", "sbf_", "disboun_", "sedisboun_", "seselc_"}) {
    ASSERT_TRUE(g.frame_of.count(routine)) << routine << " is missing from the call graph";
    const long bytes = depth(routine);
    table << "  " << routine << ": " << bytes << " bytes\n";
    EXPECT_LT(bytes, LIMIT) << routine;
  }
  std::cout << "stack use of each routine, deepest call chain:\n" << table.str();
}

#else

TEST(StackUsage, EveryLibraryFunctionStaysUnder64KiB) {
  GTEST_SKIP() << "built without SPHKERN_STACK_USAGE";
}

#endif

}  // namespace
