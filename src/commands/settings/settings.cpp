// The `settings` group: shows and edits the configuration file. Each
// changing command edits the configuration loaded at start-up and writes the
// whole of it back; a failing command saves nothing.
#include "commands/settings/settings.hpp"
#include "commands/base/template_output.hpp"
#include "output/dry_run.hpp"
#include "template/template_engine.hpp"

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

// The UTF-8 check on the command's values runs before anything is written, so a failing check
// leaves the file untouched; target_path is called without a default, so an empty --config path is
// refused here.
void save(Invocation& inv) {
  require_utf8_values(inv.command());
  write_config(inv, inv.obj().cfg, target_path(inv));
}

void write_config(Invocation& inv, const Json& cfg, const std::string& path) {
  // In a dry run the masked configuration is dumped with sorted keys and nothing is written;
  // trailing newlines are stripped so the action message ends on the last YAML line.
  if (DryRun* dry = inv.dry_run()) {
    std::string text = yaml_dump(masked_config(cfg), {.sort_keys = true});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    dry->action("Would write " + path + ":\n" + text);
    return;
  }
  save_config(cfg, path);
}

// Marks a positional argument as required, with no other option settings.
OptionSpec required_arg() { return {.required = true}; }
OptionSpec required_name_arg(const std::string& completes) { return {.required = true, .complete = completes}; }

// The call order here is the order the subcommands are registered in the group.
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
  // A non-empty --config path is returned as given, without any further check.
  const std::string& path = inv.obj().cfg_path;
  if (!path.empty()) return path;
  if (or_default) return default_config_path();
  throw CommandError("Error writing settings: no configuration file path given");
}

// The template check runs first, then "json"; any other format string falls through to YAML, so
// "yaml" and an unexpected value print the same way.
void print_data(const Io& io, const Json& raw_data, const std::string& format) {
  // Bytes of a hand-edited file that are not UTF-8 are shown as escapes.
  const Json data = stray_bytes_shown(raw_data);
  if (is_template_output(format)) {
    print_template(io, *load_output_template(format), data);
    return;
  }
  if (format == "json") {
    // Indents by two blanks, escapes non-ASCII and replaces invalid UTF-8 instead of throwing on
    // it.
    echo(io, data.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace));
    return;
  }
  std::string text = yaml_dump(data, {.sort_keys = true});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  echo(io, text);
}

}  // namespace settings_cmd

// The group is registered with needs_config false; its build function casts the command to
// CommandGroup, which relies on is_group being true.
void register_settings(CommandGroup& root) {
  root.add_command({.name = "settings",
                    .help = "Modify zandrel settings files",
                    .is_group = true,
                    .lazy = true,
                    .needs_config = false,
                    .build = [](Command& cmd) { settings_cmd::build_group(static_cast<CommandGroup&>(cmd)); }});
}

}  // namespace zandrel
