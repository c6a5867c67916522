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
  std::unique_ptr<TmuxSession> start(const std::string& args, int width) { return probe("frame " + args, width); }
  // Any widget of the probe (`select`, `message`...).
  std::unique_ptr<TmuxSession> probe(const std::string& args, int width) {
    fs::path script = tmp_ / "run.sh";
    write_file(script, "'" + (testing_support::build_dir() / "widget-probe").string() + "' " + args +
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

std::string rule(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += "\u2500";
  return r;
}

// Narrowing the terminal rewraps what it shows; the frame and the menu are
// drawn anew for the new width, with nothing left over, and input goes on.
TEST_F(FrameOnPty, ResizeRedrawsTheFrameAndTheMenuCleanly) {
  auto s = start("'Project name' -d shop", 100);
  ASSERT_TRUE(s->wait_for("\u256f"));
  s->send({"abc"}, true);
  ASSERT_TRUE(s->wait_for("abc"));
  s->resize(40, 20);
  ASSERT_TRUE(s->wait_for("\u256d\u2500\u2500  Project name (shop)  " + rule(12) + "\u256e")) << s->screen();
  auto lines = s->lines();
  ASSERT_GE(lines.size(), 3u) << s->screen();
  EXPECT_EQ(lines[1], "\u2502  abc" + std::string(32, ' ') + "\u2502");
  EXPECT_EQ(lines[2], "\u2570" + rule(37) + "\u256f");
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i], "") << s->screen();
  EXPECT_EQ(s->cursor(), std::make_pair(6, 1));
  s->send({"d", "Enter"});
  ASSERT_TRUE(s->wait_for("rc=0"));
  EXPECT_NE(s->screen().find("answer: [abcd]"), std::string::npos) << s->screen();

  auto m = probe("select 'Choose project type' " + std::string(60, 'x') + " short", 100);
  ASSERT_TRUE(m->wait_for("  short"));
  m->send({"Down"});
  m->resize(30, 20);
  ASSERT_TRUE(m->wait_for("  " + std::string(27, 'x') + "\n")) << m->screen();
  lines = m->lines();
  ASSERT_GE(lines.size(), 3u) << m->screen();
  EXPECT_EQ(lines[0], "Choose project type");
  EXPECT_EQ(lines[1], "  " + std::string(27, 'x'));
  EXPECT_EQ(lines[2], "> short");
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i], "") << m->screen();
  m->send({"Enter"});
  EXPECT_TRUE(m->wait_for("chosen: 1")) << m->screen();
}

// The summary panel takes half the terminal, but is widened (up to the
// whole terminal) rather than cutting a path in two.
TEST_F(FrameOnPty, MessagePanelKeepsPathsWhole) {
  const std::string text = "## Summary\n\n- Manifest for shop -> `corvane/manifests/shop.yaml.j2`\n\nPlease check files.";
  struct Case {
    int columns;
    size_t panel;  // columns of the panel's top line
  };
  // At 40 columns the path and its bullet need 33 columns inside the frame.
  for (Case c : {Case{40, 37}, Case{200, 100}}) {
    auto s = probe("message '" + text + "'", c.columns);
    ASSERT_TRUE(s->wait_for("rc=0")) << s->screen();
    auto lines = s->lines();
    size_t top = 0;
    while (top < lines.size() && lines[top].find("\u256d") == std::string::npos) ++top;
    ASSERT_LT(top, lines.size()) << s->screen();
    EXPECT_EQ(display_width(trim(lines[top])), c.panel) << s->screen();
    EXPECT_NE(s->screen().find("corvane/manifests/shop.yaml.j2"), std::string::npos) << c.columns << "\n" << s->screen();
    for (const auto& line : lines) EXPECT_LE(display_width(line), static_cast<size_t>(c.columns)) << line;
  }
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
