// The first configuration, built by asking questions. When standard input
// is not a terminal the answers are read line by line, so it can be
// scripted.
#include "settings/first_config.hpp"

#include "output/console.hpp"
#include "output/prompt.hpp"
#include "settings/config.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zandrel {

namespace {

// Whether an answer can go into the file; says why not.
bool acceptable(const Io& io, const std::string& answer) {
  if (answer.empty()) {
    echo_err(io, "Value cannot be empty. Please try again.");
    return false;
  }
  if (!is_valid_utf8(answer)) {
    echo_err(io, "Value is not valid UTF-8 text. Please try again.");
    return false;
  }
  return true;
}

// A visible answer, trimmed; asked again until it is not empty.
std::string ask(const Io& io, const std::string& text, const std::optional<std::string>& default_value = std::nullopt) {
  while (true) {
    std::string answer = trim(prompt_text(io, text, default_value, /*allow_empty=*/true));
    if (acceptable(io, answer)) return answer;
  }
}

// A secret typed hidden and taken as typed; asked again while empty.
std::string ask_hidden(const Io& io, const std::string& text) {
  while (true) {
    std::string answer = prompt_hidden(io, text, /*allow_empty=*/true);
    if (acceptable(io, answer)) return answer;
  }
}

}  // namespace

std::optional<Json> write_first_config(const Io& io, const std::string& cfg_path,
                                       const std::function<void(const Json&, const std::string&)>& save) {
  std::error_code ec;
  bool proceed = fs::exists(cfg_path, ec)
                     ? confirm(io, "Config file '" + cfg_path + "' already exists. Overwrite it?", false)
                     : confirm(io, "Create config file '" + cfg_path + "'?", true);
  if (!proceed) {
    echo(io, "Config initialization cancelled");
    return std::nullopt;
  }

  const std::string realm = ask(io, "Realm name", "default-realm");
  const std::string endpoint = ask(io, "Endpoint", "http://localhost:11010");
  const bool check_updates = confirm(io, "Check for updates on startup?", true);
  const bool skip_tls_verify = confirm(io, "Skip TLS certificate verification?", false);
  const std::string context_name = ask(io, "Context name", "default");
  Json context = Json::object();
  if (confirm(io, "Use access token authentication?", false)) {
    context["access_token"] = ask_hidden(io, "Access token");
    context["refresh_token"] = ask_hidden(io, "Refresh token");
  } else {
    context["user"] = ask(io, "User");
    context["password"] = ask_hidden(io, "Password");
  }

  Json realm_entry = Json::object();
  realm_entry["endpoint"] = endpoint;
  realm_entry["check_updates"] = check_updates;
  realm_entry["skip_tls_verify"] = skip_tls_verify;
  realm_entry["contexts"] = Json::object({{context_name, context}});
  realm_entry["current-context"] = context_name;
  Json cfg = Json::object();
  cfg["schema_version"] = 1;
  cfg["realms"] = Json::object({{realm, realm_entry}});
  cfg["current-realm"] = realm;

  save(cfg, cfg_path);
  echo(io, "Config saved to '" + cfg_path + "'");
  return cfg;
}

}  // namespace zandrel
