// The console wizard's widgets on a real pseudo-terminal, and the Markdown
// layout they use.
#include <gtest/gtest.h>

#include "output/markdown.hpp"
#include "test_support.hpp"
#include "tmux_session.hpp"
#include "utils/text.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::TmuxSession;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

class FrameOnPty : public ::testing::Test {
protected:
  std::unique_ptr<TmuxSession> start(const std::string& args, int width) {
    fs::path script = tmp_ / "run.sh";
    write_file(script, "'" + (testing_support::build_dir() / "widget-probe").string() + "' frame " + args +
                           "\necho \"rc=$?\"\nsleep 60\n");
    auto s = std::make_unique<TmuxSession>("sh '" + script.string() + "'", width, 20);
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
  }
  TempDir tmp_;
};

TEST_F(FrameOnPty, ThreeLinesWithTheCursorAtTheInputColumn) {
  auto s = start("'Project name' -d shop", 30);
  ASSERT_TRUE(s->wait_for("\u256f"));
  auto lines = s->lines();
  EXPECT_EQ(lines[0], "\u256d\u2500\u2500  Project name (shop)  \u2500\u2500\u256e");
  EXPECT_EQ(lines[1], "\u2502" + std::string(27, ' ') + "\u2502");
  EXPECT_EQ(lines[2], "\u2570" + [] { std::string r; for (int i = 0; i < 27; ++i) r += "\u2500"; return r; }() + "\u256f");
  EXPECT_EQ(s->cursor(), std::make_pair(3, 1));
  s->send({"Enter"});  // empty: the default, drawn into the frame
  ASSERT_TRUE(s->wait_for("rc=0"));
  lines = s->lines();
  EXPECT_EQ(lines[1], "\u2502  shop" + std::string(21, ' ') + "\u2502");
  EXPECT_EQ(lines[3], "answer: [shop]");
}

TEST_F(FrameOnPty, TypedAnswerStaysInsideAndDescriptionIsFramed) {
  auto s = start("'Runner tag' -m 'Name of the **runner** tag.'", 40);
  ASSERT_TRUE(s->wait_for("\u256f"));
  auto lines = s->lines();
  EXPECT_EQ(lines[0].find("\u256d\u2500\u2500  Runner tag  \u2500"), 0u);
  EXPECT_EQ(lines[2].find("\u251c\u2500"), 0u);
  EXPECT_EQ(lines[3], "\u2502  Name of the runner tag.            \u2502");
  EXPECT_EQ(s->cursor(), std::make_pair(3, 1));
  s->send({"a-very-long-answer-that-does-not-fit-the-frame"}, true);
  ASSERT_TRUE(s->wait_for("frame"));
  lines = s->lines();
  EXPECT_EQ(display_width(lines[1]), 39u) << lines[1];  // the right border stays
  s->send({"Enter"});
  ASSERT_TRUE(s->wait_for("rc=0"));
  // The whole answer, though the frame showed only its end (the rest wraps).
  EXPECT_NE(s->screen().find("answer: [a-very-long-answer-that-does-no\nt-fit-the-frame]"), std::string::npos)
      << s->screen();
}

TEST_F(FrameOnPty, NarrowTerminalClipsTitleAndDisplayModeDoesNotWait) {
  auto s = start("'A very long question' -d default -i given-value -s", 11);
  ASSERT_TRUE(s->wait_for("rc=0"));
  auto lines = s->lines();
  // 10 columns: the title parts share 6 of them, the value 5; the closing
  // corner is always drawn.
  EXPECT_EQ(lines[0], "\u256d\u2500\u2500  A ve\u256e");
  EXPECT_EQ(lines[1], "\u2502  given \u2502");
  EXPECT_EQ(lines[3], "answer: [gi");  // the rest wraps
}

TEST(Markdown, LaysOutHeadingsListsCodeAndLinks) {
  auto lines = render_markdown("## Summary\n\n- one `x`\n- two words here\n\nSee [docs](https://d.example) and "
                               "[https://e.example](https://e.example).\n\n```shell\n run .\n```\n",
                               24, "grey80", stdout);
  std::vector<std::string> text;
  for (const auto& l : lines) text.push_back(l.text);
  EXPECT_EQ(text, (std::vector<std::string>{"        Summary", "", " \u2022 one x", " \u2022 two words here", "",
                                           "See docs",  "(https://d.example) and", "https://e.example.", "",
                                           "  run ."}));
  for (const auto& l : lines) EXPECT_LE(l.width, 24);
}

}  // namespace
