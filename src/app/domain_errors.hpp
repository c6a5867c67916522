// How the command line reports the libraries' own refusals. Their messages
// are whole sentences written for the user, so they read as command errors
// ("Error: {message}" on standard error) rather than as the red line of an
// unexpected failure.
#pragma once
#include <exception>
#include <optional>

namespace zandrel {

// The exit status of a refusal shown as a command error: 2 where it is
// about the words typed (usage), 1 otherwise; nullopt for any other failure.
std::optional<int> command_error_status(const std::exception& e);

}  // namespace zandrel
