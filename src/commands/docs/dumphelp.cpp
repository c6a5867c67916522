// The hidden `dumphelp` command: the command reference as Markdown files.
#include <fstream>
#include <map>
#include <set>

#include "cli/command.hpp"
#include "commands/docs/man_pages.hpp"
#include "utils/errors.hpp"
#include "output/console.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// Picks the name a parameter is listed under. The first long name that is not a `--no-` form wins,
// without its dashes. Otherwise the first shown name is used with its leading dashes stripped.
// Hyphens then become underscores, so `-e,--editor` gives `editor`, `--resource-type` gives
// `resource_type`, and a lone `-y` gives `y`. A parameter with no shown names gives an empty
// string.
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

// Flags print `true` or `false`, and a flag with no default counts as false. Other options print
// their default lower-cased, or `none` when they have no default.
std::string default_text(const OptionState& st) {
  if (st.is_flag) return st.default_flag.value_or(false) ? "true" : "false";
  if (st.default_value) return to_lower(*st.default_value);
  return "none";
}

// A command's file is named after its parent and itself; a group reachable
// from two places (`cn` at the top and under `compute`) would give two
// commands one name and lose one page, so those are named by their whole
// path below the root instead.
struct DocName {
  std::string base;  // heading and file name before lower-casing
  std::string path;  // the command's whole path
};

// Spaces become hyphens and the result is lower-cased, so a base of `Compute_CN` maps to
// `compute_cn.md`.
std::string doc_file(const std::string& base) { return to_lower(replace_all(base, " ", "-")) + ".md"; }

// Visits the tree depth-first in registration order; `walk` must keep this exact order, because it
// pairs commands with these entries by position. `path` is taken by value, so each branch extends
// its own copy. The base joins only the direct parent's name: root `zandrel` gives `zandrel`,
// `compute` gives `zandrel_compute`, and `cn` under it gives `compute_cn`.
void collect(Command& cmd, const std::string& parent_name, std::vector<std::string> path, std::vector<DocName>& out) {
  path.push_back(cmd.name());
  std::string base = parent_name.empty() ? cmd.name() : parent_name + "_" + cmd.name();
  out.push_back({base, join(path, " ")});
  if (!cmd.is_group()) return;
  auto& group = static_cast<CommandGroup&>(cmd);
  for (const auto& name : group.registration_order()) collect(*group.get_command(name), cmd.name(), path, out);
}

// Counts the distinct command paths behind each file name, and renames every entry whose file is
// shared by more than one path. For example, `cn list` at the top and `compute cn list` both give
// `cn_list.md`, so they become `cn_list` and `compute_cn_list`. Entries without a clash keep their
// short base.
std::vector<DocName> doc_names(Command& root) {
  std::vector<DocName> names;
  collect(root, "", {}, names);
  std::map<std::string, std::set<std::string>> paths_by_file;
  for (const auto& n : names) paths_by_file[doc_file(n.base)].insert(n.path);
  for (auto& n : names)
    if (paths_by_file[doc_file(n.base)].size() > 1) {
      // "zandrel compute cn list" -> "compute_cn_list"
      std::string below_root = n.path.substr(n.path.find(' ') + 1);
      n.base = replace_all(below_root, " ", "_");
    }
  return names;
}

// Assembles one Markdown page: the base as heading, the help text, a usage block, then one bullet
// per parameter with type, default, all shown names and help. It closes with the full CLI help
// block.
void write_doc(const Command& cmd, const std::string& base, const std::string& command_path, const fs::path& dir) {
  std::string file = doc_file(base);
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
  // The page is written as owner read/write and readable by group and others; an existing file of
  // the same name is replaced.
  atomic_write_file(dir / file, md, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// `name` is shared by reference through the recursion, so each call consumes exactly one entry and
// its children continue from the next one. This only lines up because the traversal order matches
// `collect`. `command_path` grows by one word per level, for example `zandrel compute cn`.
void walk(Command& cmd, const std::string& command_path, const fs::path& dir, std::vector<DocName>::const_iterator& name) {
  write_doc(cmd, (name++)->base, command_path, dir);
  if (!cmd.is_group()) return;
  auto& group = static_cast<CommandGroup&>(cmd);
  for (const auto& sub : group.registration_order()) walk(*group.get_command(sub), command_path + " " + sub, dir, name);
}

}  // namespace

void register_dumphelp(CommandGroup& root) {
  root.add_command({.name = "dumphelp",
                    .help = "tool for creating docs files for cli commands",
                    .hidden = true,
                    .lazy = true,
                    .build = [](Command& cmd) {
                      auto man = cmd.path("--man", {.help = "Write manual pages (zandrel(1) and one per command group) into this "
                                                            "directory instead",
                                                    .metavar = "DIR"});
                      cmd.handler([man](Invocation& inv) {
                        CommandGroup& root = root_group();
                        // Lazy groups are built only on demand; without this step their
                        // subcommands would be missing from the pages.
                        root.ensure_all_built();
                        // With `--man`, only manual pages are written and the Markdown pass is
                        // skipped.
                        if (auto man_dir = man.get()) {
                          auto pages = write_man_pages(root, *man_dir);
                          echo(inv.io(), std::to_string(pages.size()) + " manual pages written to " + *man_dir);
                          return;
                        }
                        // Below the current directory: an installed program has no
                        // source tree to write into.
                        fs::path dir = fs::path("docs") / "cli";
                        fs::create_directories(dir);
                        auto names = doc_names(root);
                        auto next = names.cbegin();
                        walk(root, "zandrel", dir, next);
                        echo(inv.io(), "Docs written to " + dir.string());
                      });
                    }});
}

}  // namespace zandrel
