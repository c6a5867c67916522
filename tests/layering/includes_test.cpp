// Dependencies between the source folders point one way: utils; output and
// settings; the libraries; the command framework (cli); the command
// families (commands); the executable (app). An include that runs back up
// fails here, naming the file and the line, and so does an include of a
// library's private header from outside it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "test_support.hpp"

namespace {

using namespace testing_support;

// Rank of a top-level folder of src/; every folder not listed is a library.
int rank_of(const std::string& folder) {
  static const std::map<std::string, int> ranks = {
      {"utils", 0}, {"output", 1}, {"settings", 1}, {"cli", 3}, {"commands", 4}, {"app", 5}};
  auto it = ranks.find(folder);
  return it == ranks.end() ? 2 : it->second;
}

// A library's public headers, where it keeps the rest private.
const std::map<std::string, std::set<std::string>> kPublicHeaders = {{"template", {"template/template_engine.hpp"}}};

TEST(Layering, NoIncludeRunsBackUp) {
  const fs::path src = source_dir() / "src";
  const std::regex include_line(R"re(^\s*#\s*include\s+"(([^/"]+)/[^"]+)")re");
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), src).string();
    const std::string folder = rel.substr(0, rel.find('/'));
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string target = m[1], target_folder = m[2];
      if (target_folder == folder) continue;
      const std::string where = "src/" + rel + ":" + std::to_string(number) + " includes " + target;
      if (rank_of(target_folder) > rank_of(folder)) violations.push_back(where);
      auto pub = kPublicHeaders.find(target_folder);
      if (pub != kPublicHeaders.end() && !pub->second.count(target)) violations.push_back(where + " (private)");
    }
  }
  std::string report;
  for (const auto& v : violations) report += v + "\n";
  EXPECT_TRUE(violations.empty()) << report;
}

}  // namespace
