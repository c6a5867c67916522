// `settings view`, `set`, `unset` and `get`: the file as a whole and its
// top-level values.
#include "commands/settings/settings.hpp"

#include "output/console.hpp"
#include "output/table.hpp"

namespace zandrel::settings_cmd {

namespace {

// Always prints YAML, masked unless --raw is given.
void view_cmd(Invocation& inv, bool raw) {
  const Json& cfg = inv.obj().cfg;
  print_data(inv.io(), raw ? cfg : masked_config(cfg), "yaml");
}

// The key is used as one top-level member, so "a.b" becomes a single key named "a.b", not a nested
// path; any existing value of any type is overwritten with a string.
void set_cmd(Invocation& inv, const std::string& key, const std::string& value) {
  inv.obj().cfg[key] = value;
  save(inv);
  echo(inv.io(), "Set " + key + " to " + value);
}

// A missing key is an error raised before any change, so unset never saves a file it did not
// alter.
void unset_cmd(Invocation& inv, const std::string& key) {
  Json& cfg = inv.obj().cfg;
  if (!cfg.contains(key)) throw CommandError("Key '" + key + "' not found in config");
  cfg.erase(key);
  save(inv);
  echo(inv.io(), "Unset " + key);
}

// Read-only and never saves; nested values are flattened to one text cell after stray bytes are
// turned into escapes.
void get_cmd(Invocation& inv, const std::string& key) {
  const Json& cfg = inv.obj().cfg;
  if (!cfg.contains(key)) throw CommandError("Key '" + key + "' not found in config");
  echo(inv.io(), cell_text(stray_bytes_shown(cfg[key])));
}

}  // namespace

void add_view(CommandGroup& g) {
  Command& c = g.command("view", "Display merged zandrel settings");
  auto raw = c.flag("--raw", {.help = "Display the raw merge of the zandrel config"});
  // An absent --raw flag counts as false, so the view is masked by default.
  c.handler([=](Invocation& inv) { view_cmd(inv, raw.value_or(false)); });
}

void add_values(CommandGroup& g) {
  {
    Command& c = g.command("set", "Set an individual value in a settings file");
    auto key = c.argument("key", required_arg());
    auto value = c.argument("value", required_arg());
    c.handler([=](Invocation& inv) { set_cmd(inv, *key.get(), *value.get()); });
  }
  {
    Command& c = g.command("unset", "Unset an individual value in a settings file");
    auto key = c.argument("key", required_arg());
    c.handler([=](Invocation& inv) { unset_cmd(inv, *key.get()); });
  }
  {
    Command& c = g.command("get", "Get an individual value from a settings file");
    auto key = c.argument("key", required_arg());
    c.handler([=](Invocation& inv) { get_cmd(inv, *key.get()); });
  }
}

}  // namespace zandrel::settings_cmd
