#include "ssh/session.hpp"
#include "utils/process.hpp"

#include <cctype>

#include "utils/command_args.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

const char* const kNoHostKeyChecks[] = {"-o StrictHostKeyChecking=no", "-o UserKnownHostsFile=/dev/null"};

bool plain_word(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ',' || c == ':' || c == '=' ||
          c == '@' || c == '+' || c == '%'))
      return false;
  return true;
}

}  // namespace

std::string shell_quote(const std::string& word) {
  if (plain_word(word)) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string ssh_destination(const std::string& user, const std::string& ip) {
  require_user_name(user);
  require_ip_address("machine address", ip);
  return user + "@" + ip;
}

void check_destinations(const std::string& user, const std::vector<ComputeTarget>& targets) {
  require_user_name(user);
  for (const auto& t : targets)
    for (const auto& ip : t.ips)
      if (ip) ssh_destination(user, *ip);
}

std::vector<std::string> interactive_ssh_command(const std::string& user, const std::string& ip,
                                                 const std::optional<std::filesystem::path>& private_key) {
  std::vector<std::string> argv{"ssh", "-t", ssh_destination(user, ip), kNoHostKeyChecks[0], kNoHostKeyChecks[1]};
  if (private_key) {
    argv.push_back("-i");
    argv.push_back(private_key->string());
  }
  return argv;
}

int open_ssh_session(const std::string& user, const std::string& ip,
                     const std::optional<std::filesystem::path>& private_key) {
  return run_attached(interactive_ssh_command(user, ip, private_key));
}

std::vector<std::string> remote_ssh_command(const std::string& user, const std::string& ip,
                                            const std::filesystem::path& private_key,
                                            const std::vector<std::string>& words) {
  std::vector<std::string> argv{"ssh", ssh_destination(user, ip), "-i", private_key.string()};
  for (size_t i = 0; i < words.size(); ++i) argv.push_back(i == 0 ? words[i] : shell_quote(words[i]));
  return argv;
}

CommandOutput run_remote_command(const std::string& user, const std::string& ip,
                                 const std::filesystem::path& private_key, const std::vector<std::string>& words) {
  CommandOutput out = run_command(remote_ssh_command(user, ip, private_key, words), /*check=*/false);
  if (out.exit_code != 0) throw RunException(out.err);
  return out;
}

}  // namespace zandrel
