// Command groups: registration, aliases and building on first use.
#include "cli/command.hpp"
#include "cli/help_epilog.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>

#include "utils/errors.hpp"
#include "utils/text.hpp"
#include "utils/uuid_text.hpp"

#include "clients/collection_client.hpp"

namespace zandrel {

namespace {
// root_group dereferences this without a check, so set_root_group must run before any caller of
// root_group.
CommandGroup* g_root = nullptr;
}  // namespace

CommandGroup& root_group() { return *g_root; }
void set_root_group(CommandGroup* root) { g_root = root; }

CommandGroup::CommandGroup(CLI::App* app, Command* parent) : Command(app, parent) {
  // A group takes at most one subcommand per invocation and may be invoked with none.
  app->require_subcommand(0, 1);
}

Command& CommandGroup::add_command(CommandSpec spec) {
  const std::string& cmd_name = spec.name;
  // The throw comes before anything is added to the parser or the maps.
  if (cmd_name.empty()) throw ValueError("Command has no name.");
  CLI::App* sub = app_->add_subcommand(cmd_name, spec.help);
  sub->set_help_flag("--help", "Show this message and exit.");
  // A subcommand in the empty group is left out of the parser's help listing.
  if (spec.hidden) sub->group("");
  for (const auto& a : spec.aliases) sub->alias(a);
  std::unique_ptr<Command> node;
  if (spec.is_group) node = std::make_unique<CommandGroup>(sub, this);
  else node = std::make_unique<Command>(sub, this);
  // The reference is taken before the move; the unique_ptr keeps the node at the same address
  // inside the map, so the reference stays valid.
  Command& ref = *node;
  commands_[cmd_name] = std::move(node);
  order_.push_back(cmd_name);
  if (!spec.needs_config) without_config_.push_back(cmd_name);
  if (!spec.aliases.empty()) {
    for (const auto& a : spec.aliases) alias_to_name_[a] = cmd_name;
    aliases_[cmd_name] = std::move(spec.aliases);
  }
  // A lazy node already exists, so get_command finds it; only its options, handler and subcommands
  // wait in pending_ until ensure_built.
  if (spec.build) {
    if (spec.lazy) pending_[cmd_name] = std::move(spec.build);
    else spec.build(ref);
  }
  return ref;
}

Command& CommandGroup::command(const std::string& name, const std::string& help, const std::vector<std::string>& aliases, bool hidden) {
  return add_command({.name = name, .help = help, .aliases = aliases, .hidden = hidden});
}

CommandGroup& CommandGroup::group(const std::string& name, const std::string& help, const std::vector<std::string>& aliases, bool hidden) {
  // is_group makes add_command create a CommandGroup, so the downcast matches the object's type.
  return static_cast<CommandGroup&>(add_command({.name = name, .help = help, .aliases = aliases, .is_group = true, .hidden = hidden}));
}

// Names that are not aliases pass through unchanged, so get_command accepts either a name or an
// alias.
std::string CommandGroup::resolve_alias(const std::string& name) const {
  auto it = alias_to_name_.find(name);
  return it == alias_to_name_.end() ? name : it->second;
}

Command* CommandGroup::get_command(const std::string& name) const {
  auto it = commands_.find(resolve_alias(name));
  return it == commands_.end() ? nullptr : it->second.get();
}

std::vector<std::string> CommandGroup::list_commands() const {
  std::vector<std::string> names;
  for (const auto& [n, c] : commands_) names.push_back(n);
  return names;  // std::map keeps them sorted
}

void CommandGroup::ensure_built(const std::string& requested) {
  // A copy: callers may pass the key of the very node erased below.
  const std::string name = requested;
  auto it = pending_.find(name);
  if (it == pending_.end()) return;
  // The builder is moved out and erased before it runs, so a repeated or re-entrant call for the
  // same name returns at once.
  auto builder = std::move(it->second);
  pending_.erase(it);
  builder(*commands_.at(name));
}

void CommandGroup::ensure_all_built() {
  // Each ensure_built erases one pending entry, so the loop ends. The recursion that follows also
  // reaches groups that were only just built.
  while (!pending_.empty()) {
    std::string next = pending_.begin()->first;
    ensure_built(next);
  }
  for (auto& [n, c] : commands_)
    if (c->is_group()) static_cast<CommandGroup*>(c.get())->ensure_all_built();
}

std::shared_ptr<CollectionBaseClient> Invocation::api() const {
  // Without a factory no client can be made. When there is a dry run, it is attached to every new
  // client.
  if (!api_factory_) throw ZandrelException("no platform client for this invocation");
  auto client = api_factory_(obj_.auth_data);
  if (dry_run_ && client) client->set_dry_run(dry_run_);
  return client;
}

}  // namespace zandrel
