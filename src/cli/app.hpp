// The root command `zandrel` and the outermost error frame.
#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace zandrel {

// Parses argv, runs the start-up and the chosen command; returns the exit
// status. Every failure ends here as one message line.
int run_main(int argc, char** argv);

// Registers every top-level command into the root group (lazily built).
void register_all_commands(CommandGroup& root);

// The root group of the running invocation (for commands that walk the
// tree, such as the reference writer).
CommandGroup& root_group();

inline constexpr const char* ROOT_HELP = "Provides all the necessary tools for work with Zandrel Platform";
inline constexpr const char* DEFAULT_ENDPOINT = "http://localhost:11010";

}  // namespace zandrel
