// Dependencies between the source folders follow the plan the build
// declares (layers.txt, written from the top CMakeLists.txt): a folder may
// include its own headers and those of the layers it uses, directly or
// through them. The build's layer check catches calls across the plan; this
// catches includes too, inline code and types among them, naming the file
// and the line. An include of a library's private header from outside it
// fails as well.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace {

using namespace testing_support;

using Plan = std::map<std::string, std::set<std::string>>;

// Each layer with every layer it may reach, its own uses and theirs.
Plan reachable_layers() {
  std::ifstream in(build_dir() / "layers.txt");
  Plan uses;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::set<std::string>& used = uses[line.substr(0, colon)];
    for (std::string name; rest >> name;) used.insert(name);
  }
  Plan reach;
  for (const auto& [layer, direct] : uses) {
    std::set<std::string>& seen = reach[layer];
    std::vector<std::string> todo(direct.begin(), direct.end());
    while (!todo.empty()) {
      std::string next = todo.back();
      todo.pop_back();
      if (!seen.insert(next).second) continue;
      for (const auto& further : uses[next]) todo.push_back(further);
    }
  }
  return reach;
}

// A library's public headers, where it keeps the rest private.
const std::map<std::string, std::set<std::string>> kPublicHeaders = {{"template", {"template/template_engine.hpp"}}};

TEST(Layering, EveryIncludeFollowsTheDeclaredPlan) {
  const Plan plan = reachable_layers();
  ASSERT_TRUE(plan.count("utils") && plan.count("commands") && plan.count("app")) << "no plan in the build directory";
  const fs::path src = source_dir() / "src";
  const std::regex include_line(R"re(^\s*#\s*include\s+"(([^/"]+)/[^"]+)")re");
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), src).string();
    const std::string folder = rel.substr(0, rel.find('/'));
    auto layer = plan.find(folder);
    if (layer == plan.end()) {
      violations.push_back("src/" + rel + " is in no layer of the plan");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string target = m[1], target_folder = m[2];
      if (target_folder == folder) continue;
      const std::string where = "src/" + rel + ":" + std::to_string(number) + " includes " + target;
      if (!layer->second.count(target_folder)) violations.push_back(where);
      auto pub = kPublicHeaders.find(target_folder);
      if (pub != kPublicHeaders.end() && !pub->second.count(target)) violations.push_back(where + " (private)");
    }
  }
  std::string report;
  for (const auto& v : violations) report += v + "\n";
  EXPECT_TRUE(violations.empty()) << report;
}

}  // namespace
