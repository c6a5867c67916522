// Ctrl-C, SIGTERM and SIGHUP: restore the terminal, remove registered work
// files and directories, print a short abort notice, and end: status 1 for
// Ctrl-C, by the signal itself for the others.
#pragma once
#include <termios.h>

#include <string>

namespace zandrel {

void install_interrupt_handler();
// Writes to a closed pipe or socket fail with EPIPE instead of ending the
// process; each writer handles that error (a peer of the file server that
// goes away, a child that stops reading, standard output read by `head`).
void ignore_broken_pipes();
// Standard output's reader has gone: removes the registered directories and
// ends the process quietly with the status a broken pipe gives (141).
[[noreturn]] void exit_reader_gone();
// While hidden input is read, the terminal settings to restore on Ctrl-C
// (null when nothing needs restoring).
void set_terminal_to_restore(const termios* settings);

// Registers an absolute path to be removed (a directory with its contents,
// a link never followed) if an interrupt ends the program; returns the
// slot for forget_on_interrupt, or -1 when it cannot be registered.
int remove_on_interrupt(const std::string& dir);
void forget_on_interrupt(int slot);

}  // namespace zandrel
