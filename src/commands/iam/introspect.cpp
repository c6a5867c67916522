// `iam introspect`: what the current token may do.
#include "commands/iam/iam.hpp"

namespace zandrel {

void add_introspect(CommandGroup& iam) {
  Command& cmd = iam.command("introspect", "Print introspect information", {"intro"});
  cmd.handler([](Invocation& inv) {
    auto client = inv.api();
    Json answer = client->introspect();
    // A missing project_id or a non-object answer prints as a null cell.
    Json project = answer.is_object() && answer.contains("project_id") ? answer["project_id"] : Json(nullptr);
    echo(inv.io(), "Project: " + cell_text(project));
    if (answer.is_object() && answer.contains("permissions") && answer["permissions"].is_array()) {
      size_t i = 0;
      // Permissions are numbered from 1; a missing or non-array list prints nothing.
      for (const auto& p : answer["permissions"]) echo(inv.io(), std::to_string(++i) + ": " + cell_text(p));
    }
  });
}

}  // namespace zandrel
