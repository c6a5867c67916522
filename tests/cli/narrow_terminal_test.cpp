// Help screens and record tables in real terminals 40 and 200 columns wide:
// laid out for the terminal's own width, no identifier or word broken, and
// the usual layout wherever the width allows it.
#include <gtest/gtest.h>

#include "realm_test.hpp"
#include "tmux_session.hpp"
#include "utils/text.hpp"

namespace {

using namespace testing_support;
using zandrel::display_width;

const char* kSeed = R"(users:
  - {uuid: a0000000-0000-4000-8000-000000000001, username: admin, password: s3cret, email: admin@example.org,
     first_name: Ada, last_name: Admin, permissions: [realm.admin]}
  - {uuid: a0000000-0000-4000-8000-000000000002, username: alice-with-a-rather-long-name, password: x,
     email: alice@example.org, first_name: Alice}
)";

class NarrowTerminal : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  // The screen after `args` ran to its end in a terminal `columns` wide
  // (a tall window, so nothing scrolls away).
  std::vector<std::string> screen_of(const std::vector<std::string>& args, int columns) {
    std::string line = "env -u COLUMNS HOME='" + home.path().string() + "' NO_COLOR=1 '" + zandrel_binary().string() + "'";
    for (const auto& a : args) line += " '" + a + "'";
    TmuxSession t(line + "; echo rc=$?; sleep 60", columns, 200);
    EXPECT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(t.wait_for("rc=0")) << t.screen();
    auto lines = t.lines();
    while (!lines.empty() && (lines.back().empty() || lines.back() == "rc=0")) lines.pop_back();
    return lines;
  }
  // The words of the screen up to the list of commands (whose summaries
  // are cut to the width), leaving out those too long for any line of 40
  // columns: the terminal itself breaks them.
  static std::vector<std::string> words(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l == "Commands:") break;
      for (const auto& w : zandrel::split(l, ' '))
        if (!w.empty()) out.push_back(w);
    }
    std::erase_if(out, [](const std::string& w) { return display_width(w) > 34; });
    return out;
  }
};

TEST_F(NarrowTerminal, HelpIsWrappedToTheTerminal) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"iam", "users", "list", "--help"}}) {
    auto narrow = screen_of(args, 40);
    auto wide = screen_of(args, 200);
    for (const auto& line : narrow) EXPECT_LE(display_width(line), 40u) << line;
    // Every word is there, none broken: the same words in the same order.
    auto narrow_words = words(narrow);
    // Pieces of a word too long for the terminal, which broke it itself.
    std::string long_words;
    for (const auto& l : wide)
      for (const auto& w : zandrel::split(l, ' '))
        if (display_width(w) > 34) long_words += w + "\n";
    // The same filter on both sides: a short word such as "zandrel" may
    // also be part of a long one (a path).
    auto broken_piece = [&](const std::string& w) { return long_words.find(w) != std::string::npos; };
    std::erase_if(narrow_words, broken_piece);
    auto wide_words = words(wide);
    std::erase_if(wide_words, broken_piece);
    EXPECT_GT(narrow_words.size(), 20u);
    EXPECT_EQ(narrow_words, wide_words);
    // At 200 columns help keeps its 80-column layout.
    auto piped = run_zandrel(home.path(), args, {.env = {{"COLUMNS", "80"}}});
    std::string wide_text;
    for (const auto& l : wide) wide_text += l + "\n";
    std::string piped_trimmed;
    for (const auto& l : zandrel::split(piped.out, '\n')) piped_trimmed += zandrel::trim(l).empty() ? "\n" : l + "\n";
    EXPECT_EQ(zandrel::trim(wide_text), zandrel::trim(piped_trimmed));
  }
}

TEST_F(NarrowTerminal, TablesKeepIdentifiersWhole) {
  std::vector<std::string> args = {"-e", sim().url(), "-u", "admin", "-p", "s3cret", "iam", "users", "list"};
  auto narrow = screen_of(args, 40);
  std::string narrow_text;
  for (const auto& line : narrow) {
    EXPECT_LE(display_width(line), 40u) << line;
    narrow_text += line + "\n";
  }
  for (const char* whole : {"a0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002",
                            "alice-with-a-rather-long-name", "alice@example.org"})
    EXPECT_NE(narrow_text.find(whole), std::string::npos) << whole << "\n" << narrow_text;

  // Wide enough: the box-drawn table, as when the output is piped.
  auto wide = screen_of(args, 200);
  auto piped = run_zandrel(home.path(), args);
  std::string wide_text;
  for (const auto& l : wide) wide_text += l + "\n";
  EXPECT_EQ(wide_text, piped.out);
  EXPECT_EQ(wide_text.rfind("\u250f", 0), 0u) << wide_text;
}

}  // namespace
