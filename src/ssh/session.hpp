// Running `ssh` against a machine's address: an interactive session on the
// user's terminal, or one remote command with its output captured.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ssh/targets.hpp"
#include "utils/process.hpp"

namespace zandrel {

// "{user}@{ip}" once both are checked (utils/command_args.hpp): the user
// cannot read as an option, the address must be an IP address. `ip` often
// comes from the platform, so it is never trusted as it stands.
std::string ssh_destination(const std::string& user, const std::string& ip);

// Checks the user and every address the targets have, before any key is
// registered for them; a machine without an address is left to the caller.
void check_destinations(const std::string& user, const std::vector<ComputeTarget>& targets);

// ssh -t {user}@{ip} "-o StrictHostKeyChecking=no" "-o UserKnownHostsFile=/dev/null" [-i key]
std::vector<std::string> interactive_ssh_command(const std::string& user, const std::string& ip,
                                                 const std::optional<std::filesystem::path>& private_key);

// Runs the interactive session in the foreground with the program's own
// terminal and waits for it; its exit status.
int open_ssh_session(const std::string& user, const std::string& ip,
                     const std::optional<std::filesystem::path>& private_key);

// ssh {user}@{ip} -i {key} {words...}. ssh hands the words to the remote
// shell joined by spaces, so each word after the first is quoted for that
// shell: text from the platform (a service name) stays one plain argument.
std::vector<std::string> remote_ssh_command(const std::string& user, const std::string& ip,
                                            const std::filesystem::path& private_key,
                                            const std::vector<std::string>& words);

// Runs a remote command and captures its output; a failure raises
// RunException whose message is ssh's error output.
CommandOutput run_remote_command(const std::string& user, const std::string& ip,
                                 const std::filesystem::path& private_key, const std::vector<std::string>& words);

// The text quoted for a POSIX shell ('...' with embedded quotes escaped);
// plain words are left as they are.
std::string shell_quote(const std::string& word);

}  // namespace zandrel
