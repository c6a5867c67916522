// Outside programs that are not installed, named with the way to get them.
#pragma once
#include <string>

namespace zandrel {

// "The program '{name}' is not installed: {how to get it}.", naming the
// Debian package (or command of ours) that provides the program. Starting a
// program that is not installed throws FileNotFoundError with this text.
std::string missing_program_message(const std::string& program);

}  // namespace zandrel
