/*
 * Implements the password prompt that asks only once, and a walk over a loaded configuration. For
 * each context of each realm, the walk lists the identity and endpoint a login would use.
 */
#include "clients/credentials.hpp"

#include "output/prompt.hpp"
#include "settings/final_values.hpp"

namespace zandrel {

std::string PasswordPrompt::operator()() {
  // Once the optional is set, later calls return it without asking again, even when the answer was
  // empty.
  if (!answer_) answer_ = io_ ? prompt_hidden(*io_, prompt_) : prompt_hidden(prompt_);
  return *answer_;
}

std::vector<ConfiguredLogin> configured_logins(const Json& cfg) {
  std::vector<ConfiguredLogin> out;
  if (!cfg.is_object()) return out;
  auto text = [](const Json& obj, const char* key) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto realms = cfg.find("realms");
  if (realms == cfg.end() || !realms->is_object()) return out;
  for (auto r = realms->begin(); r != realms->end(); ++r) {
    // The endpoint falls back from the realm's own, to the top-level one, to DEFAULT_ENDPOINT. It
    // is safe before the object check because text() yields nothing for non-objects.
    std::string endpoint = text(r.value(), "endpoint").value_or(text(cfg, "endpoint").value_or(DEFAULT_ENDPOINT));
    if (!r.value().is_object()) continue;
    auto contexts = r.value().find("contexts");
    if (contexts == r.value().end() || !contexts->is_object()) continue;
    for (const auto& ctx : *contexts) {
      auto identity = text(ctx, "user");
      // Identity falls back from the context's user, to its login, to the top-level user. Empty
      // strings count as absent, and a context with none of them adds no entry.
      if (!identity || identity->empty()) identity = text(ctx, "login");
      if (!identity || identity->empty()) identity = text(cfg, "user");
      if (identity && !identity->empty()) out.push_back({r.key(), *identity, endpoint});
    }
  }
  return out;
}

}  // namespace zandrel
