// DNS: domains (unique names, optionally synchronised to the ecosystem) and
// their typed records. An update may name the type `record_type`, as the
// client sends it; it is stored as the record's `type`.
#include "sim.hpp"

namespace realm_sim {

namespace {

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

// The comparison is case-sensitive, so "a" or "MX" is refused.
bool known_type(const json& v) {
  return v.is_string() && (v == "A" || v == "NS" || v == "SOA" || v == "TXT");
}

std::optional<Reply> check_domain(Sim&, Call&, json& domain) {
  if (!domain.contains("project_id") || !domain["project_id"].is_string()) return bad("Field 'project_id' is required");
  if (!domain.contains("name") || !domain["name"].is_string() || domain["name"].get<std::string>().empty())
    return bad("Field 'name' is required");
  // On a missing key, operator[] inserts null, which then fails this check. A domain therefore
  // needs the field, for example from the default false.
  if (!domain["sync_to_ecosystem"].is_boolean()) return bad("Field 'sync_to_ecosystem' must be a boolean");
  return std::nullopt;
}

// Runs on create as well as update. When both record_type and type are sent, record_type
// overwrites type.
std::optional<Reply> check_record(json& record, bool creating) {
  if (record.contains("record_type")) {
    record["type"] = record["record_type"];
    record.erase("record_type");
  }
  if (!known_type(record.value("type", json()))) return bad("Field 'type' must be one of A, NS, SOA, TXT");
  if (!record.contains("ttl") || !record["ttl"].is_number_integer()) return bad("Field 'ttl' must be an integer");
  if (record.contains("prio") && !record["prio"].is_null() && !record["prio"].is_number_integer())
    return bad("Field 'prio' must be an integer or null");
  // As for domains, indexing a missing "disabled" adds null and fails here; the collection default
  // false is what supplies the field.
  if (!record["disabled"].is_boolean()) return bad("Field 'disabled' must be a boolean");
  // Updates may send the record's data without its kind.
  const json& data = record.value("record", json());
  // An update may carry kind-less record data, but it must still be an object.
  if (!data.is_object() || (creating && !(data.contains("kind") && data["kind"].is_string())))
    return bad("Field 'record' must be an object with a 'kind'");
  return std::nullopt;
}

}  // namespace

// Domains use the collection's default naming rules; records are nested under a domain, may share
// names, and default to enabled with a TTL of 3600.
void register_dns(Sim& sim) {
  CollectionSpec domains;
  domains.path = "/v1/dns/domains/";
  domains.defaults = json{{"sync_to_ecosystem", false}};
  domains.on_create = check_domain;
  domains.on_update = check_domain;
  sim.add_collection(domains);

  CollectionSpec records;
  records.path = "/v1/dns/domains/{domain_uuid}/records/";
  records.unique_name = false;
  records.defaults = json{{"disabled", false}, {"ttl", 3600}};
  records.on_create = [](Sim&, Call&, json& r) { return check_record(r, true); };
  records.on_update = [](Sim&, Call&, json& r) { return check_record(r, false); };
  sim.add_collection(records);
}

}  // namespace realm_sim
