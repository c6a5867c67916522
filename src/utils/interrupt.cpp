#include "utils/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

namespace zandrel {

namespace {
termios g_saved;
volatile sig_atomic_t g_have_saved = 0;

void on_interrupt(int) {
  // Only async-signal-safe calls here.
  if (g_have_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  if (isatty(STDOUT_FILENO)) {
    static const char show_cursor[] = "\r\x1b[2K\x1b[?25h";
    (void)!write(STDOUT_FILENO, show_cursor, sizeof show_cursor - 1);
  }
  static const char msg[] = "\nAborted!\n";
  (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(1);
}
}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void set_terminal_to_restore(const termios* settings) {
  if (settings) {
    g_saved = *settings;
    g_have_saved = 1;
  } else {
    g_have_saved = 0;
  }
}

}  // namespace zandrel
