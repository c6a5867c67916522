// The pieces of an `add` command that every resource family shares: the
// `-u/--uuid`, `-n/--name` and `-D/--description` options with the entity's
// name in their help, the body they make, storing the record and showing
// what the service kept, and asking for a password.
#pragma once
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "output/io.hpp"
#include "utils/json.hpp"

namespace zandrel {

Opt<std::string> uuid_option(Command& cmd, const std::string& entity);
Opt<std::string> name_option(Command& cmd, const std::string& entity, const std::string& fallback);
Opt<std::string> description_option(Command& cmd, const std::string& entity);

struct CommonAddOptions {
  Opt<std::string> uuid, name, description;
  // The given UUID, or a fresh random one.
  std::string uuid_value() const;
  // {"uuid", "name", "description"}, to which a family adds its own fields.
  Json body() const;
};

// Declares the three options in the order uuid, name, description.
CommonAddOptions common_add_options(Command& cmd, const std::string& entity, const std::string& default_name);

// Adds the record to `collection` and prints what the service stored.
void add_and_show(Invocation& inv, const std::string& collection, const Json& body);

// Hidden input; a cancelled question gives nullopt.
std::optional<std::string> ask_password(const Io& io, const std::string& text);

}  // namespace zandrel
