// `openapi` (hidden): saves the platform's OpenAPI description as YAML.
#include <sstream>

#include "clients/entities.hpp"
#include "clients/http.hpp"
#include "commands/stand_tools/stand_tools.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "utils/fs.hpp"
#include "commands/base/yaml_file.hpp"

namespace zandrel {

void build_openapi(Command& cmd) {
  // With --url the description comes straight from that address through a new HttpClient and is
  // parsed as JSON; otherwise it is read through the platform API client.
  auto url = cmd.text("-u,--url", {.help = "openapi url"});
  auto endpoint = cmd.text("-e,--endpoint");
  auto path = cmd.argument("PATH", {.help = "Path to target file", .default_value = "~/.openapi.yaml"});
  cmd.handler([=](Invocation& inv) {
    Json spec;
    if (auto u = url.get()) {
      HttpClient http(10.0, 10.0);
      spec = Json::parse(http.get(*u).body);
    } else {
      // --endpoint is written into the invocation's auth data before inv.api() is asked for a
      // client, and only on this branch, so it is ignored when --url is given.
      if (auto e = endpoint.get()) inv.obj().auth_data.endpoint = *e;
      spec = inv.api()->filter("specifications/3.0.3");
    }
    // The leading "~" of the path, including the default "~/.openapi.yaml", is expanded to the
    // user's home directory before writing.
    std::string target = expand_user(path.value_or("~/.openapi.yaml"));
    std::ostringstream text;
    dump_yaml(spec, text);
    // Written atomically with mode 0644: owner read and write, group and others read only.
    atomic_write_file(target, text.str(),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    secho(inv.io(), "OpenAPI spec written to " + target, Color::Green);
  });
}

}  // namespace zandrel
