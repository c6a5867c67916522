// The hidden `dumphelp` command: the command reference as Markdown files.
#include <fstream>

#include "cli/command.hpp"
#include "utils/errors.hpp"
#include "output/console.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

std::string param_name(const OptionState& st) {
  auto names = param_shown_names(st);
  std::string best;
  for (const auto& n : names)
    if (n.rfind("--", 0) == 0 && n.rfind("--no-", 0) != 0) {
      best = n.substr(2);
      break;
    }
  if (best.empty() && !names.empty()) {
    best = names[0];
    while (!best.empty() && best[0] == '-') best.erase(0, 1);
  }
  return replace_all(best, "-", "_");
}

std::string default_text(const OptionState& st) {
  if (st.is_flag) return st.default_flag.value_or(false) ? "true" : "false";
  if (st.default_value) return to_lower(*st.default_value);
  return "none";
}

void write_doc(const Command& cmd, const std::string& parent_name, const std::string& command_path, const fs::path& dir) {
  std::string base = parent_name.empty() ? cmd.name() : parent_name + "_" + cmd.name();
  std::string file = to_lower(replace_all(base, " ", "-")) + ".md";
  std::string md = "# " + base + "\n\n" + cmd.help() + "\n\n## Usage\n\n```console\n" + format_usage(cmd, command_path) +
                   "\n```\n\n## Options\n\n";
  for (const auto& p : cmd.params()) {
    md += "* `" + param_name(*p) + "`" + (p->required ? " (REQUIRED)" : "") + ":\n";
    md += "    * Type: " + p->type_name + "\n";
    md += "    * Default: `" + default_text(*p) + "`\n";
    md += "    * Usage: `" + join(param_shown_names(*p), "\n") + "`\n\n";
    md += "    " + param_help(*p) + "\n\n";
  }
  md += "## CLI Help\n\n```console\n" + format_help(cmd, command_path) + "```\n";
  atomic_write_file(dir / file, md, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

void walk(Command& cmd, const std::string& parent_name, const std::string& command_path, const fs::path& dir) {
  write_doc(cmd, parent_name, command_path, dir);
  if (!cmd.is_group()) return;
  auto& group = static_cast<CommandGroup&>(cmd);
  for (const auto& name : group.registration_order()) {
    Command* sub = group.get_command(name);
    walk(*sub, cmd.name(), command_path + " " + name, dir);
  }
}

}  // namespace

void register_dumphelp(CommandGroup& root) {
  root.add_command({.name = "dumphelp",
                    .help = "tool for creating docs files for cli commands",
                    .hidden = true,
                    .lazy = true,
                    .build = [](Command& cmd) {
                      cmd.handler([](Invocation& inv) {
                        CommandGroup& root = root_group();
                        root.ensure_all_built();
                        // Below the current directory: an installed program has no
                        // source tree to write into.
                        fs::path dir = fs::path("docs") / "cli";
                        fs::create_directories(dir);
                        walk(root, "", "zandrel", dir);
                        echo(inv.io(), "Docs written to " + dir.string());
                      });
                    }});
}

}  // namespace zandrel
