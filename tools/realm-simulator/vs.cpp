// Value store: profiles (one active per project and type), variables and
// their value records. A value names its variable by resource path (or, on
// update, by bare UUID); a variable whose setter is a "latest" selector
// takes the value of each new record, and `select_value` picks any of its
// values.
#include "sim.hpp"

namespace realm_sim {

namespace {

constexpr const char* kProfiles = "/v1/vs/profiles/";
constexpr const char* kValues = "/v1/vs/values/";
constexpr const char* kVariables = "/v1/vs/variables/";

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

// Serves as both create and update hook, so on update it checks the merged record; a missing
// `profile_type` reads as null, which matches neither literal and gives a 400.
std::optional<Reply> check_profile(Sim&, Call&, json& p) {
  if (!p.contains("project_id") || !p["project_id"].is_string()) return bad("Field 'project_id' is required");
  const json& type = p.value("profile_type", json());
  if (!(type == "GLOBAL" || type == "ELEMENT")) return bad("Field 'profile_type' must be GLOBAL or ELEMENT");
  return std::nullopt;
}

std::optional<Reply> check_variable(Sim&, Call&, json& v) {
  if (!v.contains("project_id") || !v["project_id"].is_string()) return bad("Field 'project_id' is required");
  // A missing or non-object `setter` fails the `is_object` test, so only an object whose `kind` is
  // exactly "profile" or "selector" passes.
  const json& setter = v.value("setter", json());
  if (!setter.is_object() || !(setter.value("kind", json()) == "profile" || setter.value("kind", json()) == "selector"))
    return bad("Field 'setter' must be an object of kind profile or selector");
  return std::nullopt;
}

// The value's variable as a stored record; the reference is normalised to
// the resource path and mirrored in `variable_id`.
std::optional<Reply> link_variable(Sim& sim, json& value, json*& variable) {
  // A missing or null `variable` is allowed and leaves `variable` null. Otherwise "abc" and
  // "/v1/vs/variables/abc" both resolve to uuid "abc", while "/other/abc" is refused because it is
  // neither the bare UUID nor the path under kVariables.
  variable = nullptr;
  if (!value.contains("variable") || value["variable"].is_null()) return std::nullopt;
  if (!value["variable"].is_string()) return bad("Field 'variable' must be a resource path or a UUID");
  std::string given = value["variable"].get<std::string>();
  std::string uuid = last_segment(given);
  if (given != uuid && given != kVariables + uuid) return bad("Field 'variable' must be a resource path under " + std::string(kVariables));
  variable = sim.find(kVariables, uuid);
  if (!variable) return bad("Field 'variable' names an unknown variable " + uuid);
  value["variable"] = kVariables + uuid;
  value["variable_id"] = uuid;
  return std::nullopt;
}

std::optional<Reply> on_value(Sim& sim, json& value, bool creating) {
  if (!value.contains("project_id") || !value["project_id"].is_string()) return bad("Field 'project_id' is required");
  json* variable = nullptr;
  // The link runs on create and update alike, so a value can be re-pointed at another variable,
  // but only a create copies the value into a selector variable.
  if (auto refusal = link_variable(sim, value, variable)) return refusal;
  if (creating && variable && (*variable)["setter"].value("kind", json()) == "selector")
    (*variable)["value"] = value.value("value", json());
  return std::nullopt;
}

Reply activate(Sim& sim, Call&, json* profile) {
  // The filter can return this profile too, so it is marked active only after the loop, and
  // exactly one profile of its project and type stays active.
  for (json* other : sim.filter(kProfiles, "project_id", profile->value("project_id", "")))
    if (other->value("profile_type", json()) == profile->value("profile_type", json())) (*other)["active"] = false;
  (*profile)["active"] = true;
  return Reply{200, json::object(), {}};
}

Reply select_value(Sim& sim, Call& call, json* variable) {
  // `args` is the JSON body here, since the default ActionSpec answers only POST .../invoke.
  const json& wanted = call.args.value("value", json());
  if (!wanted.is_string()) return bad("Field 'value' is required");
  json* value = sim.find(kValues, wanted.get<std::string>());
  // An unknown value UUID and a value of another variable both give 400 rather than 404.
  if (!value || value->value("variable_id", "") != variable->value("uuid", ""))
    return bad("Value " + wanted.get<std::string>() + " does not belong to the variable");
  (*variable)["value"] = value->value("value", json());
  return Reply{200, json::object(), {}};
}

// Keeps ActionSpec's defaults, so the action needs an existing record and a bearer token and is
// reachable only through POST .../actions/<name>/invoke.
ActionSpec invoke(std::function<Reply(Sim&, Call&, json*)> fn) {
  ActionSpec a;
  a.run = std::move(fn);
  return a;
}

}  // namespace

void register_vs(Sim& sim) {
  CollectionSpec profiles;
  profiles.path = kProfiles;
  profiles.defaults = json{{"active", false}, {"status", "ACTIVE"}};
  profiles.on_create = check_profile;
  profiles.on_update = check_profile;
  profiles.actions["activate"] = invoke(activate);
  sim.add_collection(profiles);

  CollectionSpec variables;
  variables.path = kVariables;
  variables.defaults = json{{"status", "ACTIVE"}};
  variables.on_create = check_variable;
  variables.on_update = check_variable;
  variables.actions["select_value"] = invoke(select_value);
  sim.add_collection(variables);

  CollectionSpec values;
  values.path = kValues;
  // "{variable}_value" repeats with every new value of a variable.
  values.unique_name = false;
  values.defaults = json{{"read_only", false}, {"status", "ACTIVE"}};
  // Adapts on_value to the RecordHook signature; the flag separates create, which may update a
  // selector variable, from update, which only re-links.
  values.on_create = [](Sim& s, Call&, json& v) { return on_value(s, v, true); };
  values.on_update = [](Sim& s, Call&, json& v) { return on_value(s, v, false); };
  sim.add_collection(values);
}

}  // namespace realm_sim
