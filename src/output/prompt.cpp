/*
 * Asks questions on the error stream and reads the answers a line at a time from the input,
 * looping until an answer is acceptable. read_line turns echo off for hidden answers when the
 * input is a terminal, registers the old settings so an interrupt can put them back, and restores
 * them afterwards; end of input throws Abort. The overloads without an Io use the process's
 * standard streams.
 */
#include "output/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "output/terminal.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// Prompts go to standard error so that data on standard output stays clean.
void show(const Io& io, const std::string& text) {
  // Flushing standard output first keeps pending data ahead of the question when both reach the
  // same screen.
  std::fflush(io.out);
  std::fputs(text.c_str(), io.err);
  std::fflush(io.err);
}

std::string read_line(const Io& io, bool hidden) {
  int fd = io.in_terminal ? fileno(io.in) : -1;
  termios old{};
  bool restore = false;
  if (hidden && fd >= 0 && tcgetattr(fd, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Registered before echo is turned off, so an interrupt in between still finds settings to put
    // back.
    set_terminal_to_restore(&old);
    tcsetattr(fd, TCSAFLUSH, &quiet);
    restore = true;
  }
  std::optional<std::string> line = term::read_plain_line(io.in);
  if (restore) {
    tcsetattr(fd, TCSAFLUSH, &old);
    set_terminal_to_restore(nullptr);
    // The user's Enter was not echoed, so a newline moves off the prompt line.
    std::fputc('\n', io.err);
  }
  if (!line) {
    std::fputc('\n', io.err);
    throw Abort();
  }
  return *line;
}

}  // namespace

bool confirm(const Io& io, const std::string& text, std::optional<bool> default_answer) {
  // An unset default gives " [y/n]: "; a true default capitalises Y, a false one capitalises N.
  std::string suffix = !default_answer ? " [y/n]: " : (*default_answer ? " [Y/n]: " : " [y/N]: ");
  while (true) {
    show(io, text + suffix);
    std::string answer = to_lower(trim(read_line(io, false)));
    // Answers are trimmed and lower-cased, so " YES " counts; an empty answer takes the default
    // when there is one, otherwise it is reported as invalid and the question is asked again.
    if (answer.empty() && default_answer) return *default_answer;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    std::fputs("Error: invalid input\n", io.err);
  }
}

std::string prompt_text(const Io& io, const std::string& text, const std::optional<std::string>& default_value,
                        bool allow_empty) {
  while (true) {
    show(io, default_value ? text + " [" + *default_value + "]: " : text + ": ");
    std::string answer = read_line(io, false);
    if (!answer.empty()) return answer;
    if (default_value) return *default_value;
    if (allow_empty) return answer;
  }
}

std::string prompt_hidden(const Io& io, const std::string& text, bool allow_empty) {
  while (true) {
    show(io, text + ": ");
    std::string answer = read_line(io, true);
    if (!answer.empty() || allow_empty) return answer;
  }
}

bool confirm(const std::string& text, std::optional<bool> default_answer) {
  return confirm(Io::standard(), text, default_answer);
}

std::string prompt_text(const std::string& text, const std::optional<std::string>& default_value, bool allow_empty) {
  return prompt_text(Io::standard(), text, default_value, allow_empty);
}

std::string prompt_hidden(const std::string& text, bool allow_empty) {
  return prompt_hidden(Io::standard(), text, allow_empty);
}

}  // namespace zandrel
