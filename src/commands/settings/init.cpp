// `settings init`: builds a first configuration by asking questions. When
// standard input is not a terminal the answers are read line by line, so it
// can be scripted.
#include <cstdio>
#include <optional>
#include <string>

#include "commands/settings/settings.hpp"
#include "output/console.hpp"
#include "output/prompt.hpp"
#include "settings/config.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zandrel::settings_cmd {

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

void init_cmd(Invocation& inv) {
  const std::string cfg_path = target_path(inv, /*or_default=*/true);
  std::error_code ec;
  bool proceed = fs::exists(cfg_path, ec)
                     ? confirm(inv.io(), "Config file '" + cfg_path + "' already exists. Overwrite it?", false)
                     : confirm(inv.io(), "Create config file '" + cfg_path + "'?", true);
  if (!proceed) {
    echo(inv.io(), "Config initialization cancelled");
    return;
  }

  const std::string realm = ask(inv.io(), "Realm name", "default-realm");
  const std::string endpoint = ask(inv.io(), "Endpoint", "http://localhost:11010");
  const bool check_updates = confirm(inv.io(), "Check for updates on startup?", true);
  const bool skip_tls_verify = confirm(inv.io(), "Skip TLS certificate verification?", false);
  const std::string context_name = ask(inv.io(), "Context name", "default");
  Json context = Json::object();
  if (confirm(inv.io(), "Use access token authentication?", false)) {
    context["access_token"] = ask_hidden(inv.io(), "Access token");
    context["refresh_token"] = ask_hidden(inv.io(), "Refresh token");
  } else {
    context["user"] = ask(inv.io(), "User");
    context["password"] = ask_hidden(inv.io(), "Password");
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

  write_config(inv, cfg, cfg_path);
  inv.obj().cfg = std::move(cfg);
  echo(inv.io(), "Config saved to '" + cfg_path + "'");
}

void build_init(CommandGroup& group) {
  Command& c = group.command("init", "Interactively create/update a zandrel settings file");
  c.handler([](Invocation& inv) { init_cmd(inv); });
}

}  // namespace zandrel::settings_cmd
