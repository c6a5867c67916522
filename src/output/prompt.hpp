// Questions to the user. On a terminal they are interactive (hidden input
// for secrets); otherwise one line is read from standard input, so every
// command can be scripted. End of input cancels the question (Abort).
#pragma once
#include <optional>
#include <string>

#include "output/io.hpp"

namespace zandrel {

// Questions are shown on the error stream of `io` and answered on its input.
bool confirm(const Io& io, const std::string& text, std::optional<bool> default_answer = false);
std::string prompt_text(const Io& io, const std::string& text,
                        const std::optional<std::string>& default_value = std::nullopt, bool allow_empty = false);
std::string prompt_hidden(const Io& io, const std::string& text, bool allow_empty = false);

// The same on the process's own streams.

// "{text} [y/N]: " style question; `default_answer` unset means the user
// must answer.
bool confirm(const std::string& text, std::optional<bool> default_answer = false);

// "{text} [{default}]: "; re-asks on an empty answer when there is no default
// (or returns it when `allow_empty`, so the caller can explain and re-ask).
std::string prompt_text(const std::string& text, const std::optional<std::string>& default_value = std::nullopt,
                        bool allow_empty = false);

// "{text}: " with hidden input on terminals; re-asks on an empty answer
// unless `allow_empty`.
std::string prompt_hidden(const std::string& text, bool allow_empty = false);

}  // namespace zandrel
