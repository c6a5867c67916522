// `ready_api`: one quick look at the platform API, without retries.
#include "clients/entities.hpp"
#include "commands/stand_tools/stand_tools.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "utils/errors.hpp"

namespace zandrel {

void build_ready_api(Command& cmd) {
  cmd.handler([](Invocation& inv) {
    const std::string& endpoint = inv.obj().auth_data.endpoint;
    try {
      auto client = inv.api();
      // A probe: one attempt, one second in all, a small answer.
      client->http_client().set_timeouts(1.0, 1.0);
      client->http_client().set_total_timeout(1.0);
      client->http_client().set_max_body_bytes(size_t(1) << 20);
      client->http_client().set_attempts(1);
      client->filter("");
    } catch (const Abort&) {
      throw;
    } catch (const std::exception&) {
      // Any failure of the probe means the same to the user.
      throw CommandError("Zandrel Api (" + endpoint + ") not ready to use");
    }
    echo(inv.io(), "Zandrel Api ready to use");
  });
}

}  // namespace zandrel
