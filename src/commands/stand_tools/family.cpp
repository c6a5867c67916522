// Registration of the stand utility commands on the root.
#include "commands/stand_tools/stand_tools.hpp"

namespace zandrel {

// Registers the seven helper commands, each with a build function from stand_tools.hpp; only
// openapi is hidden. hello, autocomplete_help, autocomplete and introduction set needs_config to
// false, while openapi, sync and ready_api leave it at its default, and these three are the ones
// whose handlers call inv.api().
void register_stand_tools(CommandGroup& root) {
  root.add_command({.name = "openapi", .help = "tool for creating openapi spec files", .hidden = true, .lazy = true,
                    .build = build_openapi});
  root.add_command({.name = "hello", .help = "Display hello message", .lazy = true, .needs_config = false,
                    .build = build_hello});
  root.add_command({.name = "autocomplete_help", .help = "Display a autocomplete help", .lazy = true,
                    .needs_config = false, .build = build_autocomplete_help});
  root.add_command({.name = "autocomplete", .help = "update zandrel autocomplete for your shell", .lazy = true,
                    .needs_config = false, .build = build_autocomplete});
  root.add_command({.name = "introduction", .help = "Display introduction guide", .lazy = true, .needs_config = false,
                    .build = build_introduction});
  root.add_command({.name = "sync",
                    .help = "copy zandrel element from local git repo to element nodes, example cmd: "
                            "zandrel sync --name empty ~/src/empty-element",
                    .lazy = true,
                    .build = build_sync});
  root.add_command({.name = "ready_api", .help = "Check if Zandrel api is ready to use", .lazy = true,
                    .build = build_ready_api});
}

}  // namespace zandrel
