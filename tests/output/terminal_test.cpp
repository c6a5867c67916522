// The terminal layer: key decoding, the selector and the line editor, both
// from plain input and on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>

#include "utils/errors.hpp"
#include "output/line_editor.hpp"
#include "output/selector.hpp"
#include "output/terminal.hpp"
#include "test_support.hpp"
#include "tmux_session.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::TmuxSession;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// Feeds the bytes to decode_key one at a time through the callback and ignores its argument; once
// the bytes run out it returns -1, which decode_key meets as end of input.
term::Key decode(const std::string& bytes) {
  size_t i = 0;
  return term::decode_key([&](int) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i++]) : -1; });
}

TEST(KeyDecoding, SequencesAndControlKeys) {
  struct Case {
    std::string bytes;
    term::KeyKind kind;
  } cases[] = {
      {"\x1b[A", term::KeyKind::Up},        {"\x1bOA", term::KeyKind::Up},         {"\x1b[B", term::KeyKind::Down},
      {"\x1bOB", term::KeyKind::Down},      {"\x1b[C", term::KeyKind::Right},      {"\x1b[D", term::KeyKind::Left},
      {"\r", term::KeyKind::Enter},         {"\n", term::KeyKind::Enter},          {"\x7f", term::KeyKind::Backspace},
      {"\x08", term::KeyKind::Backspace},   {"\x03", term::KeyKind::Interrupt},    {"\x04", term::KeyKind::EndOfInput},
      {"", term::KeyKind::EndOfInput},      {"\x1b", term::KeyKind::Escape},       {"\x1b[3~", term::KeyKind::Delete},
      {"\x1b[1~", term::KeyKind::Home},     {"\x1b[F", term::KeyKind::End},        {"\x15", term::KeyKind::KillLine},
      {"\x1b[2~", term::KeyKind::Other},    {"\x1b[1;5A", term::KeyKind::Up},   {"\x1bx", term::KeyKind::Other},
  };
  // PrintToString shows control bytes legibly in a failure message.
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes).kind, c.kind) << testing::PrintToString(c.bytes);
  // A two-byte UTF-8 character decodes as one Char key holding exactly those bytes; the following
  // "rest" is not consumed.
  auto k = decode("\xc3\xa9rest");
  EXPECT_EQ(k.kind, term::KeyKind::Char);
  EXPECT_EQ(k.text, "\xc3\xa9");
}

// Plain input: a temporary file stands for standard input.
struct PlainIO {
  // The input is written, then rewound so that reads start from its beginning.
  explicit PlainIO(const std::string& input) {
    in = std::tmpfile();
    out = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
  }
  ~PlainIO() {
    std::fclose(in);
    std::fclose(out);
  }
  std::string written() {
    // Rewinds the output so that everything written since the start is read back.
    std::rewind(out);
    std::string s;
    for (int c; (c = std::fgetc(out)) != EOF;) s += static_cast<char>(c);
    return s;
  }
  term::TermIO io() { return {in, out}; }
  std::FILE* in;
  std::FILE* out;
};

TEST(Selector, PlainInputTakesNumberOrTextAndReasksOnBadAnswers) {
  const std::vector<std::string> opts = {"alpha", "beta", "gamma"};
  {
    PlainIO p("2\n");
    // Answers are numbered from 1, so "2" selects index 1.
    EXPECT_EQ(select_one("Pick", opts, {.io = p.io()}), std::optional<size_t>(1));
    EXPECT_EQ(p.written(), "Pick\n  1) alpha\n  2) beta\n  3) gamma\nChoice [1-3]: ");
  }
  {
    // "delta" and "0" each produce an error and a new prompt; " gamma " is matched after its
    // spaces are trimmed, giving index 2.
    PlainIO p("delta\n0\n gamma \n");
    EXPECT_EQ(select_one("Pick", opts, {.io = p.io()}), std::optional<size_t>(2));
    EXPECT_NE(p.written().find("Error: 'delta' is not a valid choice."), std::string::npos);
    EXPECT_NE(p.written().find("Error: '0' is not a valid choice."), std::string::npos);
  }
  {
    PlainIO p("\n");
    // An empty line means no choice, not an error.
    EXPECT_EQ(select_one("Pick", opts, {.io = p.io()}), std::nullopt);
  }
  {
    PlainIO p("");
    // End of input with no answer raises Abort.
    EXPECT_THROW(select_one("Pick", opts, {.io = p.io()}), Abort);
  }
  PlainIO p("1\n");
  // With no options the result is nullopt even though the input holds an answer.
  EXPECT_EQ(select_one("Pick", {}, {.io = p.io()}), std::nullopt);
}

TEST(LineEditor, PlainInputKeepsThePrefillOnAnEmptyLine) {
  {
    PlainIO p("typed\n");
    EXPECT_EQ(edit_line({.initial = "pre", .io = p.io()}), "typed");
  }
  {
    PlainIO p("\n");
    // An empty line keeps the prefilled text rather than returning an empty string.
    EXPECT_EQ(edit_line({.initial = "pre", .io = p.io()}), "pre");
  }
  PlainIO p("");
  EXPECT_THROW(edit_line({.io = p.io()}), Abort);
}

// The probe runs in a tmux window; afterwards the script prints its status
// and whether the terminal is back in line mode with echo.
class TerminalOnPty : public ::testing::Test {
protected:
  std::unique_ptr<TmuxSession> start(const std::string& probe_args, int width = 60) {
    // The script runs widget-probe with NO_COLOR unset, then prints its exit status and the icanon
    // and echo flags, each with a leading '-' if off. "done" marks the end, and the sleep keeps
    // the pane open so that its screen can still be read.
    fs::path script = tmp_ / "run.sh";
    write_file(script, "env -u NO_COLOR '" + (testing_support::build_dir() / "widget-probe").string() + "' " +
                           probe_args + "\necho \"rc=$?\"\nstty -a | tr ' ;' '\\n\\n' | grep -x -e '-*icanon' -e '-*echo'\n"
                           "echo done\nsleep 60\n");
    auto s = std::make_unique<TmuxSession>("sh '" + script.string() + "'", width, 20);
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
  }
  TempDir tmp_;
};

TEST_F(TerminalOnPty, SelectorMovesWithArrowsWrapsAndConfirms) {
  auto s = start("select 'Pick one' alpha beta gamma");
  ASSERT_TRUE(s->wait_for("> alpha"));
  auto lines = s->lines();
  EXPECT_EQ(lines[0], "Pick one");
  EXPECT_EQ(lines[2], "  beta");
  s->send({"Down", "Down"});
  ASSERT_TRUE(s->wait_for("> gamma"));
  EXPECT_NE(s->screen().find("  alpha\n  beta\n> gamma"), std::string::npos) << s->screen();
  s->send({"Down"});  // wraps to the first
  ASSERT_TRUE(s->wait_for("> alpha"));
  s->send({"Up"});    // wraps to the last
  ASSERT_TRUE(s->wait_for("> gamma"));
  s->send({"Up", "Enter"});
  ASSERT_TRUE(s->wait_for("done")) << s->screen();
  auto screen = s->screen();
  // Up from gamma selects beta, reported as index 1; icanon and echo without a dash show that line
  // mode and echo were restored.
  EXPECT_NE(screen.find("chosen: 1\nrc=0\nicanon\necho\n"), std::string::npos) << screen;
}

TEST_F(TerminalOnPty, SelectorEscapeCancelsAndCtrlCAbortsRestoringTheTerminal) {
  {
    auto s = start("select 'Pick one' alpha beta");
    ASSERT_TRUE(s->wait_for("> alpha"));
    // Escape cancels and leaves exit status 0.
    s->send({"Escape"});
    ASSERT_TRUE(s->wait_for("done"));
    EXPECT_NE(s->screen().find("cancelled\nrc=0"), std::string::npos) << s->screen();
  }
  auto s = start("select 'Pick one' alpha beta");
  ASSERT_TRUE(s->wait_for("> alpha"));
  s->send({"Down", "C-c"});
  ASSERT_TRUE(s->wait_for("done")) << s->screen();
  auto screen = s->screen();
  // Ctrl-C aborts with status 1, even after moving, and still restores line mode and echo.
  EXPECT_NE(screen.find("Aborted!\nrc=1\nicanon\necho\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("chosen"), std::string::npos);
}

TEST_F(TerminalOnPty, LineEditorStartsPrefilledAndEditsInPlace) {
  auto s = start("edit hello");
  ASSERT_TRUE(s->wait_for("> hello"));
  // The cursor is at column 7 on row 0, just after "> hello", because the editor starts with the
  // prefilled text and the cursor at its end.
  EXPECT_EQ(s->cursor(), std::make_pair(7, 0));
  // Backspace leaves "hell", and two Lefts put the cursor between e and l, so X gives "heXll".
  // Then Home and '<' prepend and End and '!' append, giving "<heXll!".
  s->send({"BSpace", "Left", "Left"});
  s->send({"X"}, true);
  s->send({"Home"});
  s->send({"<"}, true);
  s->send({"End"});
  s->send({"!"}, true);
  ASSERT_TRUE(s->wait_for("> <heXll!"));
  s->send({"Enter"});
  ASSERT_TRUE(s->wait_for("done")) << s->screen();
  EXPECT_NE(s->screen().find("line: [<heXll!]\nrc=0\nicanon\necho\n"), std::string::npos) << s->screen();
}

TEST_F(TerminalOnPty, LineEditorScrollsLongTextAndCtrlCAborts) {
  auto s = start("edit");
  ASSERT_TRUE(s->wait_for(">"));
  s->send({"abcdefghijklmnopqrstuvwxyz"}, true);
  ASSERT_TRUE(s->wait_for("hijklmnopqrstuvwxyz"));
  // At most 20 columns are used: the start scrolled out of view.
  EXPECT_EQ(s->lines()[0], "> hijklmnopqrstuvwxyz");
  s->send({"C-c"});
  ASSERT_TRUE(s->wait_for("done")) << s->screen();
  // Ctrl-C in the editor aborts with status 1 and restores the terminal the same way as the
  // selector.
  EXPECT_NE(s->screen().find("Aborted!\nrc=1\nicanon\necho\n"), std::string::npos) << s->screen();
}

}  // namespace
