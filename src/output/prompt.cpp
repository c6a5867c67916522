#include "output/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// Prompts go to standard error so that data on standard output stays clean.
void show(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string read_line(bool hidden) {
  bool tty = ::isatty(STDIN_FILENO) == 1;
  termios old{};
  bool restore = false;
  if (hidden && tty && tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    set_terminal_to_restore(&old);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    restore = true;
  }
  std::string line;
  bool got_any = false;
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    got_any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    set_terminal_to_restore(nullptr);
    std::fputc('\n', stderr);
  }
  if (!got_any) {
    std::fputc('\n', stderr);
    throw Abort();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool confirm(const std::string& text, std::optional<bool> default_answer) {
  std::string suffix = !default_answer ? " [y/n]: " : (*default_answer ? " [Y/n]: " : " [y/N]: ");
  while (true) {
    show(text + suffix);
    std::string answer = to_lower(trim(read_line(false)));
    if (answer.empty() && default_answer) return *default_answer;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    std::fputs("Error: invalid input\n", stderr);
  }
}

std::string prompt_text(const std::string& text, const std::optional<std::string>& default_value, bool allow_empty) {
  while (true) {
    show(default_value ? text + " [" + *default_value + "]: " : text + ": ");
    std::string answer = read_line(false);
    if (!answer.empty()) return answer;
    if (default_value) return *default_value;
    if (allow_empty) return answer;
  }
}

std::string prompt_hidden(const std::string& text, bool allow_empty) {
  while (true) {
    show(text + ": ");
    std::string answer = read_line(true);
    if (!answer.empty() || allow_empty) return answer;
  }
}

}  // namespace zandrel
