// The first configuration file: one realm with one context, asked for
// question by question.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "output/io.hpp"
#include "settings/config.hpp"
#include "utils/json.hpp"

namespace zandrel {

// Asks before creating or replacing `cfg_path`, then for the realm, its
// endpoint and the context's credentials, and writes a file holding only
// them through `save` (a dry run prints instead of writing). Returns the
// configuration written, or nullopt when the user declined.
std::optional<Json> write_first_config(const Io& io, const std::string& cfg_path,
                                       const std::function<void(const Json&, const std::string&)>& save = save_config);

}  // namespace zandrel
