// The `settings` group: shows and edits the configuration file. Each
// changing command edits the configuration loaded at start-up and writes the
// whole of it back; a failing command saves nothing.
#include "commands/settings/settings.hpp"

#include <optional>
#include <string>
#include <vector>

#include "utils/errors.hpp"
#include "output/console.hpp"
#include "output/table.hpp"
#include "settings/config.hpp"
#include "cli/text_params.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

namespace settings_cmd {

namespace {

const char* const MASK = "*";

}  // namespace

// The member `key` of `parent` as a mapping, made (or replaced, when the file
// holds something else there) on the way.
Json& object_member(Json& parent, const std::string& key) {
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

bool has_object(const Json& parent, const std::string& key) {
  return parent.is_object() && parent.contains(key) && parent[key].is_object();
}

// The realm entry named `realm`, or null when the file does not hold it.
Json* find_realm(Json& cfg, const std::string& realm) {
  if (!has_object(cfg, "realms")) return nullptr;
  Json& realms = cfg["realms"];
  if (!realms.contains(realm)) return nullptr;
  return &realms[realm];
}

void save(Invocation& inv) {
  require_utf8_values(inv.command());
  save_config(inv.obj().cfg, target_path(inv));
}

OptionSpec required_arg() { return {.required = true}; }
OptionSpec required_name_arg(const std::string& completes) { return {.required = true, .complete = completes}; }

void build_group(CommandGroup& g) {
  add_view(g);
  add_realms(g);
  add_repo_group(g);
  add_values(g);
  add_contexts(g);
  build_init(g);
}

// ------------------------------------------------------------ shared pieces

std::string target_path(Invocation& inv, bool or_default) {
  const std::string& path = inv.obj().cfg_path;
  if (!path.empty()) return path;
  if (or_default) return default_config_path();
  throw CommandError("Error writing settings: no configuration file path given");
}

Json masked_realms(const Json& realms) {
  Json copy = realms;
  if (!copy.is_object()) return copy;
  for (auto& [name, realm] : copy.items()) {
    if (!has_object(realm, "contexts")) continue;
    for (auto& [cname, ctx] : realm["contexts"].items()) {
      if (!ctx.is_object()) continue;
      ctx["user"] = MASK;
      ctx["password"] = MASK;
      for (const char* key : {"access_token", "refresh_token"})
        if (ctx.contains(key)) ctx[key] = MASK;
    }
  }
  return copy;
}

Json masked_repositories(const Json& repos) {
  Json copy = repos;
  if (!copy.is_object()) return copy;
  for (auto& [name, repo] : copy.items())
    if (repo.is_object() && repo.contains("auth")) repo["auth"] = Json::array({MASK, MASK});
  return copy;
}

Json masked_config(const Json& cfg) {
  Json copy = cfg;
  if (!copy.is_object()) return copy;
  if (copy.contains("realms")) copy["realms"] = masked_realms(copy["realms"]);
  if (copy.contains("repositories")) copy["repositories"] = masked_repositories(copy["repositories"]);
  for (const char* key : {"password", "access_token", "refresh_token"})
    if (copy.contains(key)) copy[key] = MASK;
  return copy;
}

Json stray_bytes_shown(const Json& data) {
  if (data.is_string()) return marks_shown(data.get<std::string>());
  if (data.is_array()) {
    Json out = Json::array();
    for (const auto& item : data) out.push_back(stray_bytes_shown(item));
    return out;
  }
  if (!data.is_object()) return data;
  Json out = Json::object();
  for (auto it = data.begin(); it != data.end(); ++it) out[marks_shown(it.key())] = stray_bytes_shown(it.value());
  return out;
}

void print_data(const Io& io, const Json& raw_data, const std::string& format) {
  // Bytes of a hand-edited file that are not UTF-8 are shown as escapes.
  const Json data = stray_bytes_shown(raw_data);
  if (format == "json") {
    echo(io, data.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace));
    return;
  }
  std::string text = yaml_dump(data, {.sort_keys = true});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  echo(io, text);
}

}  // namespace settings_cmd

void register_settings(CommandGroup& root) {
  root.add_command({.name = "settings",
                    .help = "Modify zandrel settings files",
                    .is_group = true,
                    .lazy = true,
                    .needs_config = false,
                    .build = [](Command& cmd) { settings_cmd::build_group(static_cast<CommandGroup&>(cmd)); }});
}

}  // namespace zandrel
