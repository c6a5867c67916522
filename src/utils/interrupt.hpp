// Ctrl-C: restore the terminal, print a short abort notice, exit 1.
#pragma once
#include <termios.h>

namespace zandrel {

void install_interrupt_handler();
// While hidden input is read, the terminal settings to restore on Ctrl-C
// (null when nothing needs restoring).
void set_terminal_to_restore(const termios* settings);

}  // namespace zandrel
