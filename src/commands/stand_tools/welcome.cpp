// `introduction`, the first steps after installing, and `hello`, a banner.
#include <cstdio>

#include "commands/stand_tools/stand_tools.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "output/markdown.hpp"
#include "settings/service_addresses.hpp"

namespace zandrel {

namespace {

// Assembles the guide as Markdown around docs_home_url(); each link appends a path starting with
// "/", so a base of "X" gives "X/developer/init", and a base ending in "/" would produce a doubled
// slash.
std::string introduction_text() {
  const std::string docs = docs_home_url();
  return "# Welcome to Zandrel CLI!\n\n"
         "Zandrel CLI is now installed and ready to use. Next steps:\n\n"
         "## Development\n\n"
         "Initialize a new element in the current directory:\n\n"
         "```\nzandrel init\n```\n\n"
         "[Project initialization](" + docs + "/developer/init)\n\n"
         "Build your project as an Zandrel element:\n\n"
         "```\nzandrel build\n```\n\n"
         "[Building elements](" + dev_guide_build_url() + ")\n\n"
         "## Local Deployment\n\n"
         "To set up a local Zandrel platform instance:\n\n"
         "Install the [dependencies of a local deployment](" + docs + "/deployment/local/dependencies) "
         "and bootstrap the platform locally:\n\n"
         "```\nzandrel bootstrap -i latest -m core --ssh-public-key /path/to/your/public/key\n```\n\n"
         "[Local deployment](" + docs + "/deployment/local)\n\n"
         "## References\n\n"
         "- [Documentation](" + docs + ")\n"
         "- [Quick Start Guide](" + docs + "/quick-start)\n"
         "- [Local Deployment](" + docs + "/deployment/local)\n\n"
         "Use `zandrel autocomplete` to enable autocomplete for your shell.\n\n"
         "Use `zandrel --help` to see all available commands.\n";
}

}  // namespace

void build_introduction(Command& cmd) {
  cmd.handler([](Invocation& inv) {
    const Io& io = inv.io();
    // Rendered to the console width; each resulting line's text goes through echo_rendered rather
    // than plain echo.
    for (const auto& line : render_markdown(introduction_text(), io.width, "", io.out)) echo_rendered(io, line.text);
  });
}

void build_hello(Command& cmd) {
  cmd.handler([](Invocation& inv) {
    // Five lines are echoed: the three-line banner with a blank line before and after it.
    for (const char* line : {"", "  ▀▀█ ▄▀▄ █▄ █ █▀▄ █▀▄ █▀▀ █", "  ▄▀  █▀█ █ ▀█ █ █ █▀▄ █▀  █",
                             "  ▀▀▀ ▀ ▀ ▀  ▀ ▀▀  ▀ ▀ ▀▀▀ ▀▀▀", ""})
      echo(inv.io(), line);
  });
}

}  // namespace zandrel
