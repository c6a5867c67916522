// Dependencies between the source folders follow the plan the build
// declares (layers.txt, written from the top CMakeLists.txt): a folder may
// include its own headers and those of the layers it uses, directly or
// through them. The build's layer check catches calls across the plan; this
// catches includes too, inline code and types among them, naming the file
// and the line. An include of a library's private header from outside it
// fails as well.
#include <gtest/gtest.h>

#include <algorithm>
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

// The text of a source file without its comments, so that code alone is
// judged (string literals are kept, lines keep their numbers).
std::string without_comments(const std::string& text) {
  std::string out;
  enum { Code, Line, Block, Quote } state = Code;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i], next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case Code:
        if (c == '/' && next == '/') state = Line;
        else if (c == '/' && next == '*') state = Block, ++i;
        else if (c == '\'' && i + 2 < text.size()) {
          // A character literal ('"', '\\'), copied whole.
          size_t close = text.find('\'', i + (next == '\\' ? 3 : 2));
          if (close == std::string::npos || close > i + 8) close = i;
          out.append(text, i, close - i + 1);
          i = close;
        } else {
          if (c == '"') state = Quote;
          out += c;
        }
        break;
      case Line:
        if (c == '\n') state = Code, out += c;
        break;
      case Block:
        if (c == '\n') out += c;
        if (c == '*' && next == '/') state = Code, ++i;
        break;
      case Quote:
        out += c;
        if (c == '\\' && next) out += next, ++i;
        else if (c == '"') state = Code;
        break;
    }
  }
  return out;
}

// Libraries raise their own errors in their own words: the command line's
// errors, its options ("--force") and its command lines ("`zandrel repo
// show`") belong to the commands, which turn a library's error into them.
TEST(Layering, LibrariesSpeakWithoutTheCommandLine) {
  const fs::path src = source_dir() / "src";
  const std::regex cli_error(R"(\b(CommandError|UsageError)\b)");
  const std::regex throw_statement(R"(\bthrow\b[^;]*;)");
  const std::regex cli_words(R"((^|[^A-Za-z0-9_-])--[a-z]|`zandrel )");
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), src).string();
    const std::string folder = rel.substr(0, rel.find('/'));
    if (folder == "cli" || folder == "commands" || folder == "app" || rel == "utils/errors.hpp") continue;
    const std::string code = without_comments(read_file(entry.path()));
    auto line_of = [&](std::ptrdiff_t pos) {
      return std::to_string(1 + std::count(code.begin(), code.begin() + pos, '\n'));
    };
    for (std::sregex_iterator it(code.begin(), code.end(), cli_error), end; it != end; ++it)
      violations.push_back("src/" + rel + ":" + line_of(it->position()) + " uses " + it->str());
    for (std::sregex_iterator it(code.begin(), code.end(), throw_statement), end; it != end; ++it)
      if (std::regex_search(it->str(), cli_words))
        violations.push_back("src/" + rel + ":" + line_of(it->position()) + " throws the command line's words");
  }
  std::string report;
  for (const auto& v : violations) report += v + "\n";
  EXPECT_TRUE(violations.empty()) << report;
}

}  // namespace
