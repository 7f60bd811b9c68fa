// The driver's modules depend downward only. Every file under driver/ is read
// for its #include lines, and the graph of modules they make must follow the
// layers:
//
//   miniport  ->  disk, control  ->  sdhost  ->  (the platform header only)
//
// miniport routes requests and may use every module; disk and control use
// sdhost, never miniport; control also uses disk (the pass-through starts
// the disk's block transfers, reports through the disk's sense mapping and
// describes the card with the disk's geometry), while disk never uses
// control. Nothing in the driver includes anything but driver/ headers and
// platform/scsiport.h, and no two modules include each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#ifndef SD_SOURCE_DIR
#error "SD_SOURCE_DIR names the repository's root"
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kPlatformHeader = "platform/scsiport.h";

struct Include {
  std::string from;  // file, relative to the repository root
  std::string to;    // as written between the quotes or brackets
  bool angled = false;
};

// What each module may include besides itself and the platform header.
const std::map<std::string, std::set<std::string>>& AllowedUses() {
  static const std::map<std::string, std::set<std::string>> allowed = {
      {"miniport", {"disk", "control", "sdhost"}},
      {"control", {"disk", "sdhost"}},
      {"disk", {"sdhost"}},
      {"sdhost", {}},
  };
  return allowed;
}

// "driver/<module>/..." -> module; "" for anything else.
std::string ModuleOf(const std::string& path) {
  static const std::regex pattern(R"(^driver/([^/]+)/[^/]+$)");
  std::smatch match;
  return std::regex_match(path, match, pattern) ? match[1].str() : std::string();
}

// C++ sources and headers; other files under driver/ (a formatter's
// settings) are no part of the graph.
bool IsSource(const fs::path& path) { return path.extension() == ".cpp" || path.extension() == ".h"; }

std::vector<Include> ReadIncludes(const fs::path& root) {
  static const std::regex line(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<Include> includes;
  for (const auto& entry : fs::recursive_directory_iterator(root / "driver")) {
    if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path());
    std::string text;
    while (std::getline(in, text)) {
      std::smatch match;
      if (std::regex_search(text, match, line)) includes.push_back({relative, match[2].str(), match[1].str() == "<"});
    }
  }
  return includes;
}

// Every break of the rules, in words; empty when the graph is sound.
std::vector<std::string> CheckGraph(const std::vector<Include>& includes, const std::set<std::string>& existing) {
  std::vector<std::string> faults;
  std::map<std::string, std::set<std::string>> uses;
  for (const Include& include : includes) {
    const std::string where = include.from + " includes " + include.to;
    if (include.angled) {
      faults.push_back(where + ": the driver includes no system header");
      continue;
    }
    if (include.to == kPlatformHeader) continue;
    const std::string from = ModuleOf(include.from);
    const std::string to = ModuleOf(include.to);
    if (to.empty()) {
      faults.push_back(where + ": only driver/ headers and " + kPlatformHeader);
      continue;
    }
    if (!existing.empty() && existing.count(include.to) == 0) faults.push_back(where + ": no such file");
    if (AllowedUses().count(from) == 0 || AllowedUses().count(to) == 0) {
      faults.push_back(where + ": a module outside the layers");
      continue;
    }
    if (from == to) continue;
    uses[from].insert(to);
    if (AllowedUses().at(from).count(to) == 0) faults.push_back(where + ": " + from + " may not use " + to);
  }
  // Cycles among the modules, whatever the table allows.
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& module) {
    state[module] = 1;
    path.push_back(module);
    for (const std::string& next : uses[module]) {
      if (state[next] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) cycle += *it + " -> ";
        faults.push_back("cycle: " + cycle + next);
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[module] = 2;
  };
  for (const auto& [module, targets] : uses)
    if (state[module] == 0) visit(module);
  return faults;
}

TEST(IncludeGraph, DriverModulesPointDownward) {
  const fs::path root(SD_SOURCE_DIR);
  const std::vector<Include> includes = ReadIncludes(root);
  std::set<std::string> existing;
  std::set<std::string> modules;
  for (const auto& entry : fs::recursive_directory_iterator(root / "driver")) {
    if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    existing.insert(relative);
    modules.insert(ModuleOf(relative));
  }
  // The four layers are there and nothing else is: a new folder needs its
  // place in the table.
  EXPECT_EQ(modules, (std::set<std::string>{"control", "disk", "miniport", "sdhost"}));
  ASSERT_GT(includes.size(), 50u) << "the include lines were not found";
  for (const std::string& fault : CheckGraph(includes, existing)) ADD_FAILURE() << fault;
}

// The checker itself: each rule catches its own break.
TEST(IncludeGraph, CheckerFindsEachKindOfFault) {
  struct Case {
    const char* name;
    std::vector<Include> includes;
    const char* fault;  // a part of the one expected fault
  };
  const std::vector<Case> cases = {
      {"sdhost up to disk", {{"driver/sdhost/a.cpp", "driver/disk/b.h"}}, "sdhost may not use disk"},
      {"disk up to miniport", {{"driver/disk/a.cpp", "driver/miniport/b.h"}}, "disk may not use miniport"},
      {"disk across to control", {{"driver/disk/a.cpp", "driver/control/b.h"}}, "disk may not use control"},
      {"system header", {{"driver/disk/a.cpp", "string.h", true}}, "no system header"},
      {"outside the driver", {{"driver/disk/a.cpp", "sim/bench.h"}}, "only driver/ headers"},
      {"unknown module", {{"driver/extra/a.cpp", "driver/sdhost/b.h"}}, "outside the layers"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> faults = CheckGraph(c.includes, {});
    ASSERT_EQ(faults.size(), 1u) << c.name;
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << c.name << ": " << faults[0];
  }
  const std::vector<Include> sound = {{"driver/miniport/a.cpp", "driver/control/b.h"},
                                      {"driver/control/b.h", "driver/disk/c.h"},
                                      {"driver/disk/c.h", "driver/sdhost/d.h"},
                                      {"driver/sdhost/d.h", kPlatformHeader}};
  EXPECT_TRUE(CheckGraph(sound, {}).empty());
  // Two modules that include each other: the upward edge and the cycle.
  const std::vector<std::string> both =
      CheckGraph({{"driver/sdhost/a.cpp", "driver/disk/b.h"}, {"driver/disk/b.h", "driver/sdhost/a.h"}}, {});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[1].find("cycle: "), std::string::npos) << both[1];
}

}  // namespace
