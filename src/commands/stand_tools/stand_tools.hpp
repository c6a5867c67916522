// The small top-level commands that help around a stand: completion set-up,
// the welcome texts, the API readiness probe, the OpenAPI description and
// copying an element's code to its machines.
#pragma once
#include "cli/command.hpp"

namespace zandrel {

void build_autocomplete(Command& cmd);
void build_autocomplete_help(Command& cmd);
void build_introduction(Command& cmd);
void build_hello(Command& cmd);
void build_openapi(Command& cmd);
void build_ready_api(Command& cmd);
void build_sync(Command& cmd);

}  // namespace zandrel
