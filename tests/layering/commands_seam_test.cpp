// Commands reach the outside world only through their invocation: its
// streams, its terminal state, its platform client and its configuration.
// A command that writes to the process's own streams, builds its own client
// or calls an output helper without the run's streams fails here, naming
// the file and the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace testing_support;

// The source without comments and with every string or character literal
// emptied, newlines kept, so that patterns see code only and lines still
// count right.
std::string code_only(const std::string& src) {
  // Copies src while dropping comments and turning every literal into an empty pair of its own
  // quotes, writing back each newline it removes, so `printf("%d\n", x); // stdout` becomes
  // `printf("", x); ` and match positions still map to the same line numbers.
  std::string out;
  out.reserve(src.size());
  size_t i = 0;
  auto keep_newlines = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < src.size(); ++k)
      if (src[k] == '\n') out += '\n';
  };
  while (i < src.size()) {
    char c = src[i];
    // A line comment is skipped up to its newline, which the plain branch then copies.
    if (src.compare(i, 2, "//") == 0) {
      size_t end = src.find('\n', i);
      i = end == std::string::npos ? src.size() : end;
    } else if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      end = end == std::string::npos ? src.size() : end + 2;
      keep_newlines(i, end);
      i = end;
    } else if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))) {
      size_t open = src.find('(', i);
      std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t end = src.find(close, open);
      end = end == std::string::npos ? src.size() : end + close.size();
      out += "\"\"";
      keep_newlines(i, end);
      i = end;
    } else if (c == '"' || c == '\'') {
      size_t k = i + 1;
      while (k < src.size() && src[k] != c) k += src[k] == '\\' ? 2 : 1;
      out += c;
      out += c;
      i = k + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// what is the wording used in reports; pattern is searched in the output of code_only.
struct Rule {
  std::string what;
  std::regex pattern;
};

// An argument that names the run's streams: the invocation's or an `io`
// handed down from it.
const std::string kRunIo = R"((inv\.io\(\)|\*?io\b|const\s+Io\s*&))";

// Built once, on first use. Most rules ban a name outright. The output helpers and Spinner are
// flagged unless their first argument is the run's io, written as inv.io(), io, *io or const Io&.
// An empty argument list also passes the output helpers. select_one and edit_line are flagged
// unless ".io =" appears before the next semicolon, and ConsoleLogger only when built without
// arguments.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"builds its own platform client", std::regex(R"(\bget_user_api_client\b)")},
      {"uses a process stream", std::regex(R"(\bstd::(cout|cerr|cin|clog)\b|\b(stdout|stderr|stdin)\b)")},
      {"uses the process's streams", std::regex(R"(\bIo::standard\b)")},
      {"writes or reads the process's streams",
       std::regex(R"(\b(printf|puts|putchar|getchar|scanf|getline\s*\(\s*std::cin)\s*\()")},
      {"prints without the run's streams",
       std::regex(R"(\b(echo|secho|echo_rendered|echo_err|show_data|print_table|confirm|prompt_text|)"
                  R"(prompt_hidden|status_done|status_progress|ask_password|wait_for|print_summary)\s*\((?!\s*()" +
                  kRunIo + R"(|\))))")},
      {"shows a spinner without the run's streams",
       std::regex(R"(\bSpinner\s*(\w+\s*)?[({](?!\s*)" + kRunIo + R"()|make_unique<Spinner>\((?!\s*)" + kRunIo +
                  ")")},
      {"logs without the run's streams",
       std::regex(R"(\bConsoleLogger\s+\w+\s*(;|\(\s*\)|\{\s*\})|make_(shared|unique)<ConsoleLogger>\(\s*\))")},
      {"asks on the process's terminal", std::regex(R"(\b(select_one|edit_line)\s*\((?![^;]*\.io\s*=)[^;]*;)")},
  };
  return r;
}

// Every match of every rule is reported as "name:line rule: text". The line is 1 plus the number
// of newlines before the match in the stripped code, which code_only keeps aligned with the
// original file.
std::vector<std::string> violations_in(const std::string& name, const std::string& text) {
  std::vector<std::string> found;
  const std::string code = code_only(text);
  for (const auto& rule : rules()) {
    for (auto it = std::sregex_iterator(code.begin(), code.end(), rule.pattern); it != std::sregex_iterator(); ++it) {
      auto line = 1 + std::count(code.begin(), code.begin() + it->position(), '\n');
      found.push_back(name + ":" + std::to_string(line) + " " + rule.what + ": " + it->str());
    }
  }
  return found;
}

// Scans every regular file under src/commands. Paths are reported from src/, and the joined report
// shows each violation on its own line.
TEST(Layering, CommandsGoThroughTheirInvocation) {
  const fs::path commands = source_dir() / "src" / "commands";
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(commands)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto found = violations_in("src/" + fs::relative(entry.path(), source_dir() / "src").string(), text.str());
    violations.insert(violations.end(), found.begin(), found.end());
  }
  std::string report;
  for (const auto& v : violations) report += v + "\n";
  EXPECT_TRUE(violations.empty()) << report;
}

// The patterns themselves: what they must catch and what they must let be.
TEST(Layering, SeamPatternsTellRunStreamsFromProcessStreams) {
  // flagged says whether violations_in must report anything for code.
  struct Case {
    std::string code;
    bool flagged;
  } cases[] = {
      {"auto c = get_user_api_client(inv.obj().auth_data);", true},
      {"std::cout << x;", true},
      {"std::fputs(s, stdout);", true},
      {"std::fflush(stderr);", true},
      {"printf(\"%d\", 1);", true},
      {"Io io = Io::standard();", true},
      {"echo(\"done\");", true},
      {"secho(\"No builds\", Color::Yellow);", true},
      {"show_data(updated);", true},
      {"status_done(\"Working\", [] {});", true},
      {"Spinner spin(\"line\");", true},
      {"auto s = std::make_unique<Spinner>(line);", true},
      {"ConsoleLogger log;", true},
      {"auto l = std::make_shared<ConsoleLogger>();", true},
      {"auto i = select_one(\"Pick\", names);", true},
      {"auto i = select_one(\"Pick\",\n    names);", true},
      {"echo(\n    \"done\");", true},
      {"wait_for(\n    io, [] { return true; });", false},
      {"auto c = inv.api();", false},
      {"std::fputs(s, io.out);", false},
      {"std::fprintf(io.err, \"x\");", false},
      {"echo(inv.io(), \"done\");", false},
      {"secho(io, \"No builds\", Color::Yellow);", false},
      {"show_data(inv.io(), updated);", false},
      {"void f(const Io& io);\nvoid echo_err(const Io& io, std::string_view text);", false},
      {"Spinner spin(io, line);", false},
      {"ConsoleLogger log(inv.io());", false},
      {"auto l = std::make_shared<ConsoleLogger>(inv.io());", false},
      {"auto i = select_one(\"Pick\", names, {.io = {io.in, io.out}});", false},
      {"// writes to stdout, as echo(\"x\") would\nint x;", false},
      {"help(\"Print the result on stdout\");", false},
      {"auto r = R\"(std::cout)\";", false},
  };
  // The unflagged cases include a comment, a string literal and a raw string that mention banned
  // names; these pass only because code_only empties them first.
  for (const auto& c : cases) EXPECT_EQ(!violations_in("x.cpp", c.code).empty(), c.flagged) << c.code;
}

}  // namespace
