#include "settings/editing.hpp"

#include "utils/utf8.hpp"

namespace zandrel {

namespace {

const char* const MASK = "*";

}  // namespace

// The member `key` of `parent` as a mapping, made (or replaced, when the file
// holds something else there) on the way.
Json& object_member(Json& parent, const std::string& key) {
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

bool has_object(const Json& parent, const std::string& key) {
  return parent.is_object() && parent.contains(key) && parent[key].is_object();
}

// The realm entry named `realm`, or null when the file does not hold it.
Json* find_realm(Json& cfg, const std::string& realm) {
  if (!has_object(cfg, "realms")) return nullptr;
  Json& realms = cfg["realms"];
  if (!realms.contains(realm)) return nullptr;
  return &realms[realm];
}

Json masked_realms(const Json& realms) {
  Json copy = realms;
  if (!copy.is_object()) return copy;
  for (auto& [name, realm] : copy.items()) {
    if (!has_object(realm, "contexts")) continue;
    for (auto& [cname, ctx] : realm["contexts"].items()) {
      if (!ctx.is_object()) continue;
      ctx["user"] = MASK;
      ctx["password"] = MASK;
      for (const char* key : {"access_token", "refresh_token"})
        if (ctx.contains(key)) ctx[key] = MASK;
    }
  }
  return copy;
}

Json masked_repositories(const Json& repos) {
  Json copy = repos;
  if (!copy.is_object()) return copy;
  for (auto& [name, repo] : copy.items())
    if (repo.is_object() && repo.contains("auth")) repo["auth"] = Json::array({MASK, MASK});
  return copy;
}

Json masked_config(const Json& cfg) {
  Json copy = cfg;
  if (!copy.is_object()) return copy;
  if (copy.contains("realms")) copy["realms"] = masked_realms(copy["realms"]);
  if (copy.contains("repositories")) copy["repositories"] = masked_repositories(copy["repositories"]);
  for (const char* key : {"password", "access_token", "refresh_token"})
    if (copy.contains(key)) copy[key] = MASK;
  return copy;
}

Json stray_bytes_shown(const Json& data) {
  if (data.is_string()) return marks_shown(data.get<std::string>());
  if (data.is_array()) {
    Json out = Json::array();
    for (const auto& item : data) out.push_back(stray_bytes_shown(item));
    return out;
  }
  if (!data.is_object()) return data;
  Json out = Json::object();
  for (auto it = data.begin(); it != data.end(); ++it) out[marks_shown(it.key())] = stray_bytes_shown(it.value());
  return out;
}

}  // namespace zandrel
