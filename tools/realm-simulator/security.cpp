// Security rules: a condition and an action (objects) joined by an
// operator.
#include "sim.hpp"

namespace realm_sim {

namespace {

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

// Serves as both the create and the update hook. On create it sees the record after the collection
// defaults are filled in, so a body without 'operator' passes as AND. On update it sees the stored
// record merged with the body.
std::optional<Reply> check_rule(Sim&, Call&, json& rule) {
  for (const char* k : {"condition", "action"})
    if (!rule.contains(k) || !rule[k].is_object()) return bad(std::string("Field '") + k + "' must be an object");
  const json& op = rule.value("operator", json());
  // Comparing a json value with a text literal is false for anything that is not text, so a
  // numeric or null operator is refused.
  if (!(op == "OR" || op == "AND")) return bad("Field 'operator' must be OR or AND");
  return std::nullopt;
}

}  // namespace

void register_security(Sim& sim) {
  CollectionSpec rules;
  rules.path = "/v1/security/rules/";
  rules.defaults = json{{"operator", "AND"}, {"description", ""}};
  rules.on_create = check_rule;
  rules.on_update = check_rule;
  sim.add_collection(rules);
}

}  // namespace realm_sim
