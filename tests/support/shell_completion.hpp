// Asking the installed completion of a real shell what it offers for a
// partly typed command line.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace testing_support {

inline std::string completion_search_path() { return zandrel_binary().parent_path().string() + ":/usr/bin:/bin"; }

// A home with the program on the search path and its data folder.
inline RunOptions completion_home(const TempDir& home) {
  RunOptions o;
  o.env = {{"HOME", home.path().string()}, {"PATH", completion_search_path()}, {"NO_COLOR", "1"},
           {"ZANDREL_DATA_DIR", (source_dir() / "data").string()}};
  return o;
}

inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// What bash's completion function offers for `line` (the last word is the
// one being completed; a trailing blank starts an empty word). `env` adds
// variables.
inline std::vector<std::string> bash_complete(const TempDir& home, const std::string& line,
                                              const std::map<std::string, std::string>& env = {}) {
  std::string script =
      "source ~/.bashrc\n"
      "read -ra COMP_WORDS <<< \"$LINE\"\n"
      "[[ $LINE == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
      "$(complete -p zandrel | sed -E 's/.*-F ([^ ]+).*/\\1/')\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  auto o = completion_home(home);
  o.env["LINE"] = line;
  for (const auto& [k, v] : env) o.env[k] = v;
  auto r = run_program({"bash", "-c", script}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  auto out = sorted_lines(r.out);
  out.erase(std::remove(out.begin(), out.end(), ""), out.end());
  return out;
}

}  // namespace testing_support
