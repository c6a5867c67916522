// A real pseudo-terminal for interactive tests: a private tmux server (its
// own socket in a temporary folder) running one command in a window of a
// fixed size, driven with send-keys and read back with capture-pane.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace testing_support {

class TmuxSession {
public:
  // Starts `shell_command` (run by /bin/sh) in a detached session.
  TmuxSession(const std::string& shell_command, int width = 80, int height = 24) {
    auto r = tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-s", "t",
                   shell_command});
    ok_ = r.status == 0;
    error_ = r.err;
    tmux({"set-option", "-t", "t", "remain-on-exit", "on"});
  }
  ~TmuxSession() { tmux({"kill-server"}); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Keys in tmux's names ("Up", "Enter", "C-c") or literal text with `literal`.
  void send(const std::vector<std::string>& keys, bool literal = false) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    if (literal) args.push_back("-l");
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }

  // Resizes the window, as a user dragging the terminal's edge.
  void resize(int width, int height) {
    tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
  }

  // The visible screen, one text line per row (trailing blanks trimmed).
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string s = screen(), line;
    for (char c : s) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(line);
    return out;
  }

  // Cursor position, counted from 0: {column, row}.
  std::pair<int, int> cursor() {
    auto r = tmux({"display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y}"});
    int x = -1, y = -1;
    std::sscanf(r.out.c_str(), "%d %d", &x, &y);
    return {x, y};
  }

  // Polls the screen until it holds `text`; false after `seconds`.
  bool wait_for(const std::string& text, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

private:
  RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", (dir_.path() / "sock").string()});
    return run_program(args);
  }
  TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace testing_support
