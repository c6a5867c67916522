// The spinner line on a terminal: lines written meanwhile and progress.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "output/console.hpp"
#include "output/status.hpp"

using namespace zandrel;

namespace {

// A stream held in memory that the program takes for a terminal.
struct FakeTerminal {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream is POSIX; buf and len are only brought up to date by a flush or close, which is
  // why text() flushes first.
  std::FILE* f = open_memstream(&buf, &len);
  Io io;
  FakeTerminal() {
    io = Io::plain(stdin, f, stderr);
    // Marking the stream as a terminal makes the spinner draw its frames and clear sequences into
    // it.
    io.out_terminal = true;
  }
  ~FakeTerminal() {
    std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

// Sleeps long enough for the spinner to draw while the test waits; the assertions below rely on
// this timing.
void frames() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

}  // namespace

TEST(Spinner, LinesWrittenMeanwhileGoOnLinesOfTheirOwn) {
  FakeTerminal t;
  {
    Spinner spinner(t.io, "Push the element to the repo...");
    frames();
    // These lines are written while the spinner is running, between its frames.
    for (int i = 0; i < 20; ++i) echo(t.io, "Pushed part" + std::to_string(i));
    frames();
  }
  const std::string out = t.text();
  for (int i = 0; i < 20; ++i) {
    std::string line = "Pushed part" + std::to_string(i) + "\n";
    size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    // Right before each line: the spinner's line cleared, not a frame.
    EXPECT_EQ(out.substr(at - 5, 5), "\r\x1b[2K") << out.substr(at > 60 ? at - 60 : 0, 80);
  }
  // When the spinner ends, it leaves its line cleared.
  EXPECT_TRUE(out.ends_with("\r\x1b[2K"));
}

// The inner spinner ends before anything is echoed; the clear sequence before the later line shows
// that the outer spinner owns the line again.
TEST(Spinner, AnInnerSpinnerGivesTheLineBackToTheOuterOne) {
  FakeTerminal t;
  {
    Spinner outer(t.io, "outer");
    { Spinner inner(t.io, "inner"); }
    frames();
    echo(t.io, "after inner");
    frames();
  }
  const std::string out = t.text();
  size_t at = out.find("after inner\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at - 5, 5), "\r\x1b[2K");
}

TEST(Spinner, ProgressIsShownAfterTheMessage) {
  FakeTerminal t;
  // The reported progress text appears after the message while the status is running.
  status_progress(t.io, "Waiting for shop to become ACTIVE...", [](const auto& report) {
    report("ACTIVE 3 of 10 checks, 6 s");
    frames();
  });
  const std::string out = t.text();
  EXPECT_NE(out.find("Waiting for shop to become ACTIVE... ACTIVE 3 of 10 checks, 6 s"), std::string::npos) << out;
  // When the work finishes, the line is replaced by a check mark and the message alone, without
  // the progress text.
  EXPECT_TRUE(out.ends_with("✓ Waiting for shop to become ACTIVE...\n")) << out;
}
