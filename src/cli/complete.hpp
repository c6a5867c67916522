// Shell completion answered from the command tree itself: the completion
// scripts run the program with the words typed so far and show what it
// prints, so new commands, aliases and options complete without any list
// kept by hand.
#pragma once
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace zandrel {

// Set (to the shell's name) by the completion scripts; the words typed so
// far are then the program's arguments and $COMP_CWORD is the index of the
// word being completed (the program's own name being word 0).
inline constexpr const char* COMPLETE_ENV = "ZANDREL_COMPLETE";
inline constexpr const char* COMPLETE_CWORD_ENV = "COMP_CWORD";

// The root options typed before the command, by long name without dashes
// ("realm", "config", "endpoint"...); "realm" is replaced by a realm option
// of the command itself when one was typed.
using TypedOptions = std::map<std::string, std::string>;
// The names of a source (see OptionSpec::complete), the UUIDs of the
// records instead when `uuids` is set. Failures give no names.
using NameSource =
    std::function<std::vector<std::string>(const std::string& source, bool uuids, const TypedOptions& typed)>;

// Candidates for `words[cword]` (`words[0]` is the program): subcommands
// and their aliases below a group, options after a "-", the choices of an
// option waiting for its value, and names from `names` for an option or
// argument that takes them. Hidden commands are not offered. Builds only
// the groups along the typed path.
std::vector<std::string> completion_candidates(CommandGroup& root, const std::vector<std::string>& words, size_t cword,
                                               const NameSource& names = {});

// Names from the configuration file (realms, contexts) and from the realm,
// with the token the cache holds: never a prompt or a sign-in, a short time
// budget, and nothing on any failure.
std::vector<std::string> configured_or_realm_names(const std::string& source, bool uuids, const TypedOptions& typed);

// When $ZANDREL_COMPLETE is set: prints the candidates for the words in
// `args` (the program's arguments), one a line, to `out` and returns true.
bool answer_completion(CommandGroup& root, const std::vector<std::string>& args, std::FILE* out);

}  // namespace zandrel
