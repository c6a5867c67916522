// Who the program acts as towards a realm: the credentials given on the
// command line or read from the configuration, and the questions that
// complete them.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace zandrel {

class DryRun;

struct Io;

// Asks for a password with hidden input the first time it is called and
// returns the same answer on every later call.
class PasswordPrompt {
public:
  // Asked on `io` (the process's streams when null), which must outlive it.
  explicit PasswordPrompt(std::string prompt = "Password", const Io* io = nullptr)
      : prompt_(std::move(prompt)), io_(io) {}
  std::string operator()();
  const std::string& prompt() const { return prompt_; }

private:
  std::string prompt_;
  const Io* io_;
  std::optional<std::string> answer_;
};

// One login the configuration file names: a realm, the user (or login) of
// one of its contexts and the realm's endpoint.
struct ConfiguredLogin {
  std::string realm;
  std::string identity;
  std::string endpoint;
};

// The logins of every realm and context of a loaded configuration.
std::vector<ConfiguredLogin> configured_logins(const Json& cfg);

// What a login needs, shared by the invocation's record and the IAM client.
struct Credentials {
  std::optional<std::string> username;
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  // Lifetimes keep their JSON kind: an integer from the configuration file
  // goes out as "900", a decimal from the command line as "900.0"; null
  // for the default.
  Json ttl;
  Json refresh_ttl;
  std::shared_ptr<PasswordPrompt> password_prompt;  // null when not needed
  std::function<std::string()> otp_prompt;
  std::optional<std::string> realm;
  // Decides whether a cached token written without its endpoint may be used.
  std::vector<ConfiguredLogin> configured_logins;
};

// The credentials with the endpoints they are for.
struct AuthData : Credentials {
  std::string endpoint;
  std::optional<std::string> ecosystem_endpoint;
  // The invocation's dry run: clients made for it print the requests that
  // would change something instead of sending them.
  std::shared_ptr<DryRun> dry_run;
};

}  // namespace zandrel
