/*
 * Renders the command tree as roff manual pages, one file per command group, named after the
 * group's full path. `write_man_pages` builds every lazy group and then starts `write_group_page`
 * at the root. Each group page gives its own options and one COMMANDS entry per visible
 * subcommand. A leaf subcommand is documented inline with its usage, help and options. A nested
 * group gets a one-line entry and a SEE ALSO link, and its page is written after the current one,
 * so the returned names list each parent before its children. All text goes through `roff` so that
 * help strings cannot break the markup.
 */
#include "commands/docs/man_pages.hpp"

#include <algorithm>
#include <cctype>

#include "cli/command.hpp"
#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

namespace fs = std::filesystem;

// Text safe for roff: backslashes escaped, hyphens as minus signs where they
// are typed (options, names), and no line taken for a request.
std::string roff(const std::string& text, bool minus = false) {
  // `line_start` begins true, so a leading `.` or `'` on the first or any later line gets a `\&`
  // prefix; `.hidden` becomes `\&.hidden`. Backslashes become `\e`. With `minus`, every hyphen
  // becomes `\-`, so `--man` becomes `\-\-man`.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-' && minus) out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

// Joins the path with hyphens, so {`zandrel`, `compute`, `cn`} becomes `zandrel-compute-cn`.
std::string page_name(const std::vector<std::string>& path) { return join(path, "-"); }

std::string upper(std::string s) {
  // Casting to unsigned char keeps `toupper` defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first line of a help text, for the NAME line.
std::string summary(const Command& cmd) {
  // Keeps only the text before the first newline. An empty result falls back to the command's
  // name, so the NAME line is never blank.
  std::string h = cmd.help();
  if (auto nl = h.find('\n'); nl != std::string::npos) h.resize(nl);
  return h.empty() ? cmd.name() : h;
}

// Positional and hidden parameters are skipped. Each remaining option becomes a `.TP` item with
// its names in bold. Its help and notes are joined by one space, and `(no description)` is used
// when both are empty. If no option qualifies, the result is empty, and callers use that to omit
// the heading.
std::string options_section(const Command& cmd) {
  std::string out;
  for (const auto& p : cmd.params()) {
    const ShownParam& info = p->shown;
    if (info.positional || param_is_hidden(*p)) continue;
    std::string names = shown_option_names(*p);
    std::string text = info.help;
    if (std::string notes = param_notes(*p); !notes.empty()) text += (text.empty() ? "" : " ") + notes;
    out += ".TP\n.B \"" + roff(names, true) + "\"\n" + roff(text.empty() ? "(no description)" : text) + "\n";
  }
  return out;
}

// Subcommands that cannot be looked up or are hidden are left out.
std::vector<std::string> visible_subcommands(const CommandGroup& group) {
  std::vector<std::string> names;
  for (const auto& name : group.list_commands()) {
    Command* sub = group.get_command(name);
    if (sub && !sub->hidden()) names.push_back(name);
  }
  return names;
}

// The aliases are sorted and comma-joined with a leading space, so {`elements`, `e`} gives `
// (e,elements)`. A name with no aliases, or an empty alias list, gives an empty string.
std::string aliases_text(const CommandGroup& group, const std::string& name) {
  auto it = group.aliases().find(name);
  if (it == group.aliases().end() || it->second.empty()) return "";
  auto sorted = it->second;
  std::sort(sorted.begin(), sorted.end());
  return " (" + join(sorted, ",") + ")";
}

void write_group_page(CommandGroup& group, const std::vector<std::string>& path, const fs::path& dir,
                      std::vector<std::string>& written) {
  std::string name = page_name(path);
  std::string command_path = join(path, " ");
  std::vector<std::string> subs = visible_subcommands(group);

  // The `.TH` line uses the upper-cased page name, section 1, an empty date field and the program
  // version.
  std::string page = ".TH " + roff(upper(name), true) + " 1 \"\" \"zandrel " + roff(program_version()) +
                     "\" \"User Commands\"\n";
  page += ".SH NAME\n" + roff(name, true) + " \\- " + roff(summary(group)) + "\n";
  page += ".SH SYNOPSIS\n.B " + roff(command_path, true) + "\n[OPTIONS] COMMAND [ARGS]...\n";
  if (!group.help().empty()) page += ".SH DESCRIPTION\n" + roff(group.help()) + "\n";
  if (std::string opts = options_section(group); !opts.empty()) page += ".SH OPTIONS\n" + opts;

  std::vector<std::string> see_also;
  std::vector<std::pair<CommandGroup*, std::vector<std::string>>> nested;
  if (!subs.empty()) page += ".SH COMMANDS\n";
  for (const auto& sub_name : subs) {
    Command* sub = group.get_command(sub_name);
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub_name);
    // A nested group is only summarised here and linked by its page name. It is queued in `nested`
    // so that its own page follows this one.
    if (sub->is_group()) {
      page += ".TP\n.B \"" + roff(sub_name + aliases_text(group, sub_name), true) + "\"\n" + roff(summary(*sub)) +
              " See \\fB" + roff(page_name(sub_path), true) + "\\fR(1).\n";
      see_also.push_back(page_name(sub_path));
      nested.emplace_back(static_cast<CommandGroup*>(sub), sub_path);
      continue;
    }
    page += ".SS \"" + roff(join(sub_path, " "), true) + roff(aliases_text(group, sub_name), true) + "\"\n";
    std::string usage = format_usage(*sub, join(sub_path, " "));
    // The `Usage: ` prefix of the formatted usage is dropped, since the `.SS` heading already
    // names the command.
    if (usage.rfind("Usage: ", 0) == 0) usage.erase(0, 7);
    page += ".B \"" + roff(usage, true) + "\"\n.PP\n";
    if (!sub->help().empty()) page += roff(sub->help()) + "\n";
    if (std::string opts = options_section(*sub); !opts.empty()) page += ".PP\nOptions:\n" + opts;
  }
  // Every page below the root links its parent first: for {`zandrel`, `compute`, `cn`} that is
  // `zandrel-compute`. The root's path has one element, so it has no parent link.
  if (path.size() > 1) see_also.insert(see_also.begin(), page_name(std::vector<std::string>(path.begin(), path.end() - 1)));
  if (!see_also.empty()) {
    page += ".SH \"SEE ALSO\"\n";
    for (size_t i = 0; i < see_also.size(); ++i)
      page += "\\fB" + roff(see_also[i], true) + "\\fR(1)" + (i + 1 < see_also.size() ? ",\n" : "\n");
  }
  atomic_write_file(dir / (name + ".1"), page,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  written.push_back(name + ".1");
  // Child pages are written only after this page is written and recorded, which keeps `written` in
  // parent-first order.
  for (auto& [sub_group, sub_path] : nested) write_group_page(*sub_group, sub_path, dir, written);
}

}  // namespace

std::vector<std::string> write_man_pages(CommandGroup& root, const fs::path& dir) {
  // Builds lazy groups first, so their subcommands appear in the pages.
  root.ensure_all_built();
  fs::create_directories(dir);
  std::vector<std::string> written;
  write_group_page(root, {"zandrel"}, dir, written);
  return written;
}

}  // namespace zandrel
