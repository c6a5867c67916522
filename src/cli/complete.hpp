// Shell completion answered from the command tree itself: the completion
// scripts run the program with the words typed so far and show what it
// prints, so new commands, aliases and options complete without any list
// kept by hand.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace zandrel {

// Set (to the shell's name) by the completion scripts; the words typed so
// far are then the program's arguments and $COMP_CWORD is the index of the
// word being completed (the program's own name being word 0).
inline constexpr const char* COMPLETE_ENV = "ZANDREL_COMPLETE";
inline constexpr const char* COMPLETE_CWORD_ENV = "COMP_CWORD";

// Candidates for `words[cword]` (`words[0]` is the program): subcommands
// and their aliases below a group, options after a "-", the choices of an
// option waiting for its value. Hidden commands are not offered. Builds
// only the groups along the typed path.
std::vector<std::string> completion_candidates(CommandGroup& root, const std::vector<std::string>& words, size_t cword);

// When $ZANDREL_COMPLETE is set: prints the candidates for the words in
// `args` (the program's arguments), one a line, to `out` and returns true.
bool answer_completion(CommandGroup& root, const std::vector<std::string>& args, std::FILE* out);

}  // namespace zandrel
