// `zandrel init` played on a real pseudo-terminal: panels, menus moved with
// the arrow keys, framed prompts with the cursor inside, the project
// written at the end; Ctrl-C restores the terminal and writes nothing.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tmux_session.hpp"

using testing_support::TempDir;
using testing_support::TmuxSession;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// Each test runs the binary under tmux on a real terminal, driven by a generated shell script.
class InitOnPty : public ::testing::Test {
protected:
  void SetUp() override {
    project_ = tmp_ / "shop";
    fs::create_directories(project_);
    fs::create_directories(tmp_ / "home");
    // The script runs init in the project with a private HOME and data directory, unsets NO_COLOR
    // and COLUMNS so colour and width come from the terminal, then prints rc and the icanon and
    // echo modes (a leading '-' means off), prints done, and sleeps so the screen stays readable.
    write_file(tmp_ / "run.sh", "cd '" + project_.string() + "'\nHOME='" + (tmp_ / "home").string() +
                                    "' ZANDREL_DATA_DIR='" + (testing_support::source_dir() / "data").string() +
                                    "' env -u NO_COLOR -u COLUMNS '" + testing_support::zandrel_binary().string() +
                                    "' init\necho \"rc=$?\"\nstty -a | tr ' ;' '\\n\\n' | grep -x -e '-*icanon' -e "
                                    "'-*echo' | tr '\\n' ' '\necho\necho done\nsleep 60\n");
    session_ = std::make_unique<TmuxSession>("sh '" + (tmp_ / "run.sh").string() + "'", 100, 50);
    ASSERT_TRUE(session_->ok()) << session_->error();
  }
  // Waits for `text`, then sends keys.
  void at(const std::string& text, const std::vector<std::string>& keys, bool literal = false) {
    // On timeout the whole screen is dumped into the failure message.
    ASSERT_TRUE(session_->wait_for(text)) << "waiting for " << text << "\n" << session_->screen();
    session_->send(keys, literal);
  }
  // The cursor sits in the input line of the frame titled `title`, at the
  // input column.
  void expect_cursor_in_frame(const std::string& title) {
    ASSERT_TRUE(session_->wait_for(title));
    auto lines = session_->lines();
    int row = -1;
    // The row is overwritten on each match, so the last row that contains the title wins.
    for (int i = 0; i < static_cast<int>(lines.size()); ++i)
      if (lines[i].find(title) != std::string::npos) row = i;
    // Input column 3, one row below the title row.
    EXPECT_EQ(session_->cursor(), std::make_pair(3, row + 1)) << session_->screen();
    // The corner glyph is three bytes in UTF-8, so finding it at size minus 3 means it is the
    // title row's final character, closing the frame.
    EXPECT_EQ(lines[row].rfind("\u256e"), lines[row].size() - 3);
  }
  TempDir tmp_;
  fs::path project_;
  std::unique_ptr<TmuxSession> session_;
};

TEST_F(InitOnPty, WalksThroughTheQuestionsAndWritesTheProject) {
  auto& s = *session_;
  // The highlight starts on the first option; Down moves it off generic_project to python.
  at("> generic_project - Generic language-agnostic project", {"Down"});
  ASSERT_TRUE(s.wait_for("Choose a platformizer for your project!"));
  at("> python - Python backend project", {"Enter"});
  ASSERT_TRUE(s.wait_for("Python project"));
  expect_cursor_in_frame("Project name (shop)");
  s.send({"Enter"});
  at("Author name (Corvane developer)", {"Enter"});
  at("Author email (", {"Enter"});
  expect_cursor_in_frame("Project URL ");
  s.send({"https://example.com/shop"}, true);
  s.send({"Enter"});
  at("Project systemd services (comma-separated)", {"api,worker"}, true);
  s.send({"Enter"});
  // uv is preselected, and Down moves to pip.
  at("> uv", {"Down"});
  at("> pip", {"Enter"});
  ASSERT_TRUE(s.wait_for("Choose infrastructure requirements"));
  at("Manifest description", {"Enter"});
  at("Repository (", {"Enter"});
  at("> False", {"Down"});
  at("> True", {"Enter"});
  at("> communal - The communal PG cluster", {"Enter"});
  at("PostgreSQL database name (shop)", {"Enter"});
  at("PostgreSQL username (shop)", {"Enter"});
  // Up from the first option wraps around to none, the last one.
  at("> gitlab - Generate GitLab", {"Up"});  // wraps to the last
  at("> none - Do not generate", {"Enter"});
  // A longer wait, since writing the project happens after the last answer.
  ASSERT_TRUE(s.wait_for("done", 20)) << s.screen();
  std::string screen = s.screen();
  EXPECT_NE(screen.find("Summary"), std::string::npos);
  // rc=0 followed by icanon and echo with no '-' shows success and terminal modes restored.
  EXPECT_NE(screen.find("rc=0\nicanon echo"), std::string::npos) << screen;

  EXPECT_FALSE(fs::exists(project_ / ".gitlab-ci.yml"));
  std::string cfg = read_file(project_ / "corvane/corvane.yaml");
  EXPECT_NE(cfg.find("PACKAGE_MANAGER=pip"), std::string::npos);
  EXPECT_NE(cfg.find("SYSTEMD_SERVICES=api,worker"), std::string::npos);
  EXPECT_NE(cfg.find("# Project: https://example.com/shop"), std::string::npos);
  EXPECT_NE(read_file(project_ / "corvane/manifests/shop.yaml.j2").find("communal_pg"), std::string::npos);
}

TEST_F(InitOnPty, CtrlCRestoresTheTerminalAndWritesNothing) {
  auto& s = *session_;
  at("> generic_project", {"Enter"});
  expect_cursor_in_frame("Project name (shop)");
  // Partial input is typed first, so the abort happens with the frame in use.
  s.send({"sh"}, true);
  s.send({"C-c"});
  ASSERT_TRUE(s.wait_for("done")) << s.screen();
  std::string screen = s.screen();
  // Exit status 1 after Aborted!, and the terminal modes are back on.
  EXPECT_NE(screen.find("Aborted!\nrc=1\nicanon echo"), std::string::npos) << screen;
  EXPECT_TRUE(fs::is_empty(project_));
}

}  // namespace
