// The per-invocation record every command reads first.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clients/credentials.hpp"
#include "utils/json.hpp"

namespace zandrel {

struct ContextObject {
  AuthData auth_data;
  std::string cfg_path;
  std::optional<std::string> developer_key_path;
  Json cfg = Json::object();
  std::optional<bool> need_update;
};

}  // namespace zandrel
