// `init`: platformizes a project by asking the platformizer questions and
// rendering the project templates with the answers.
#pragma once
#include <string>
#include <vector>

#include "wizards/scenario.hpp"

namespace zandrel {

// Answers given on the command line: --name=value, --name value, or a bare
// --name (true); names with "-" read as "_"; --force is not an answer.
wizards::Defaults parse_extra_args(const std::vector<std::string>& args);

// "Dynamic options (derived from scenario actions):" and one wrapped entry
// per action key of the tree, sorted by key.
std::string dynamic_options_text();

}  // namespace zandrel
