/*
 * Builds the uuid, name and description options that `add` commands share, turns their values into
 * the base JSON body, stores a record and prints what came back, and reads a hidden password.
 * Callers declare the options with common_add_options, then call body() and add_and_show in their
 * handler.
 */
#include "commands/base/add_options.hpp"

#include "utils/errors.hpp"
#include "clients/entities.hpp"
#include "output/prompt.hpp"
#include "output/table.hpp"

namespace zandrel {

Opt<std::string> uuid_option(Command& cmd, const std::string& entity) {
  return cmd.uuid("-u,--uuid", {.help = "UUID of the " + entity});
}

Opt<std::string> name_option(Command& cmd, const std::string& entity, const std::string& fallback) {
  return cmd.text("-n,--name", {.help = "Name of the " + entity, .default_value = fallback});
}

Opt<std::string> description_option(Command& cmd, const std::string& entity) {
  return cmd.text("-D,--description", {.help = "Description of the " + entity, .default_value = ""});
}

// Without -u, a new random UUID is made on every call, so call this once and reuse the result.
std::string CommonAddOptions::uuid_value() const { return uuid.get().value_or(random_uuid4()); }

Json CommonAddOptions::body() const {
  return Json{{"uuid", uuid_value()}, {"name", *name.get()}, {"description", *description.get()}};
}

CommonAddOptions common_add_options(Command& cmd, const std::string& entity, const std::string& default_name) {
  CommonAddOptions o;
  o.uuid = uuid_option(cmd, entity);
  o.name = name_option(cmd, entity, default_name);
  o.description = description_option(cmd, entity);
  return o;
}

// Prints the record that add_entity returned, not the body that was sent.
void add_and_show(Invocation& inv, const std::string& collection, const Json& body) {
  auto client = inv.api();
  show_data(inv.io(), add_entity(*client, collection, body));
}

// A cancelled prompt (Abort) becomes nullopt, so the caller decides what a missing password means.
std::optional<std::string> ask_password(const Io& io, const std::string& text) {
  try {
    return prompt_hidden(io, text);
  } catch (const Abort&) {
    return std::nullopt;
  }
}

}  // namespace zandrel
