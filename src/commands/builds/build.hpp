#pragma once
#include <optional>
#include <string>

namespace zandrel {

// Developer SSH keys: the command-level key file, else CRV_DEV_KEYS, else the
// invocation's developer key file; empty when none applies.
std::string get_keys_by_path_or_env(const std::optional<std::string>& path,
                                    const std::optional<std::string>& invocation_path);

}  // namespace zandrel
