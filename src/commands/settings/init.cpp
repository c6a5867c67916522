// `settings init`: builds a first configuration by asking questions and
// replaces the file at the --config path (or the default one) with it.
#include <utility>

#include "commands/settings/settings.hpp"
#include "settings/first_config.hpp"

namespace zandrel::settings_cmd {

void init_cmd(Invocation& inv) {
  auto save = [&inv](const Json& cfg, const std::string& path) { write_config(inv, cfg, path); };
  if (auto cfg = write_first_config(inv.io(), target_path(inv, /*or_default=*/true), save)) inv.obj().cfg = std::move(*cfg);
}

void build_init(CommandGroup& group) {
  Command& c = group.command("init", "Interactively create/update a zandrel settings file");
  c.handler([](Invocation& inv) { init_cmd(inv); });
}

}  // namespace zandrel::settings_cmd
