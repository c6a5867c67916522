// In-memory stand-in for a realm's REST services, for tests and demos.
//
// Records live in one store keyed by concrete collection path
// ("/v1/iam/users/", "/v1/iam/organizations/<uuid>/members/"). Each served
// collection is one `CollectionSpec` row; special behaviour (validation,
// actions such as get_token or reset_password) hangs off that row as hooks,
// so a new service family is mostly a list of rows.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace realm_sim {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 200;
  json body;  // null: no body
  std::vector<std::pair<std::string, std::string>> headers;
};

// An error answer in the service's usual shape: {"error", "error_description"}.
Reply error_reply(int status, const std::string& error, const std::string& description);

// The holder of an accepted bearer token.
struct Identity {
  std::string user_uuid;
  std::string scope;
};

// One request as the hooks see it.
struct Call {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string body;
  std::string content_type;
  std::map<std::string, std::string> headers;  // lower-case names
  std::optional<Identity> who;
  std::string collection;  // concrete collection path (placeholders filled)
  std::string id;          // the resource segment, when there is one
  json args;               // action arguments: JSON body (POST) or query (GET)
};

class Sim;

// An action under <resource>/actions/<name> (GET) or .../<name>/invoke (POST).
// `record` is null when the resource does not exist and `needs_record` is off.
struct ActionSpec {
  std::function<Reply(Sim&, Call&, json* record)> run;
  bool needs_record = true;  // 404 when the resource is unknown
  bool needs_token = true;   // 401 without a valid bearer token
  bool via_get = false;      // GET .../actions/<name>
  bool via_invoke = true;    // POST .../actions/<name>/invoke
};

// A hook that may refuse a change by returning a reply.
using RecordHook = std::function<std::optional<Reply>(Sim&, Call&, json& record)>;

struct CollectionSpec {
  std::string path;                   // "/v1/dns/domains/{domain_uuid}/records/"
  std::string name_field = "name";    // what the `name` filter matches
  bool unique_name = true;            // a second record with the same name is a 409
  std::vector<std::string> unique;    // extra fields unique within one collection
  std::vector<std::string> hidden;    // stored but never answered (passwords...)
  json defaults = json::object();     // added on create when absent
  std::map<std::string, std::string> refs;  // field -> collection its resource path must name
  std::map<std::string, ActionSpec> actions;
  RecordHook on_create;               // after defaults, before uniqueness checks
  RecordHook on_update;               // `record` holds the merged result
  RecordHook on_read;                 // GET of one record, before it is answered (status changes)
};

struct Settings {
  std::optional<double> access_ttl;   // overrides what clients ask for
  std::optional<double> refresh_ttl;
  // Reads of a new SSH key secret before it turns "ACTIVE" (default 2);
  // negative: it never does.
  std::optional<double> ssh_key_reads;
};

struct TokenInfo {
  std::string user_uuid;
  std::string scope;
  Clock::time_point expires;
  double access_ttl = 0, refresh_ttl = 0;  // asked for at login, reused on refresh
};

class Sim {
public:
  Sim();

  void add_collection(CollectionSpec spec);
  // A path answered by its own handler instead of a collection (services
  // outside the realm's API conventions). Keys end with "/".
  std::map<std::string, std::function<Reply(Sim&, Call&)>> routes;
  const CollectionSpec* spec_for(const std::string& concrete_collection) const;
  const std::vector<CollectionSpec>& collection_specs() const { return specs_; }

  // Everything below expects the caller to hold `mutex`.
  std::recursive_mutex mutex;
  Settings settings;

  Reply handle(Call& call);  // one API request, routed and authenticated
  // The collection handling of a request, for a route that serves some
  // requests of its path itself and leaves the rest to the collection.
  Reply handle_collection(Call& call);

  // Store access.
  std::vector<json>& records(const std::string& collection);
  json* find(const std::string& collection, const std::string& uuid);
  json present(const CollectionSpec& spec, const json& record,
               const std::vector<std::string>& fields = {}) const;
  // Adds a record without checks (seeding); fills uuid, defaults, parent refs.
  json& insert_raw(const std::string& collection, json record);
  // Records whose field matches the value as the list filter does.
  std::vector<json*> filter(const std::string& collection, const std::string& field,
                            const std::string& value);

  // Tokens.
  json issue_tokens(const std::string& user_uuid, const std::string& scope,
                    double access_ttl, double refresh_ttl);
  std::optional<TokenInfo> take_refresh_token(const std::string& token, bool& expired);
  void expire_tokens(bool access, bool refresh);
  void drop_tokens();

  // Request log and counters.
  json request_log = json::array();
  std::map<std::string, long> counters;
  void count(const std::string& name) { ++counters[name]; }

  // Whole-store snapshots, to return to the seeded state.
  std::map<std::string, std::vector<json>> snapshot() const { return store_; }
  void restore(std::map<std::string, std::vector<json>> s) { store_ = std::move(s); }
  json dump_store() const;

private:
  struct Route {
    const CollectionSpec* spec = nullptr;
    std::string collection;  // concrete
    std::vector<std::string> tail;
  };
  std::optional<Route> route(const std::string& path, std::string& missing_parent);
  std::optional<Identity> authenticate(const Call& call, Reply& refusal);
  std::optional<Reply> check_refs(const CollectionSpec& spec, const json& record);
  std::optional<Reply> check_unique(const CollectionSpec& spec, const std::string& collection,
                                    const json& record, const std::string& self_uuid);
  Reply list(const CollectionSpec& spec, Call& call);
  Reply create(const CollectionSpec& spec, Call& call);
  Reply update(const CollectionSpec& spec, Call& call);
  Reply remove(const CollectionSpec& spec, Call& call);
  Reply action(const CollectionSpec& spec, Call& call, const std::string& name, bool invoke);

  std::vector<CollectionSpec> specs_;  // longest template first
  std::map<std::string, std::vector<json>> store_;
  std::map<std::string, TokenInfo> access_tokens_, refresh_tokens_;
};

// Helpers shared by the families.
std::string new_uuid();
std::string random_hex(size_t bytes);
std::string last_segment(const std::string& ref);
std::string to_lower(std::string s);
bool value_matches(const json& value, const std::string& wanted);
json parse_form(const std::string& body);
std::string url_decode(const std::string& s);

// Families of collections; each adds its rows to the simulator.
void register_iam(Sim& sim);
void register_platform(Sim& sim);
void register_repo(Sim& sim);
void register_network(Sim& sim);
void register_dns(Sim& sim);
void register_compute(Sim& sim);
void register_stands(Sim& sim);
void register_ecosystem(Sim& sim);
void register_secret(Sim& sim);
void register_em_read(Sim& sim);
void register_hypervisors(Sim& sim);
void register_openapi(Sim& sim);
void register_manifest_schema(Sim& sim);

// A record that becomes "ACTIVE" after a number of reads: `start_activation`
// marks it `status` (the hidden `sim_reads_left` counts the reads left, a
// negative count never runs out) and `count_read_to_active` is the on_read hook.
void start_activation(json& record, const std::string& status, long long reads);
std::optional<Reply> count_read_to_active(Sim& sim, Call& call, json& record);
void register_vs(Sim& sim);
void register_quota(Sim& sim);
void register_configs(Sim& sim);
void register_security(Sim& sim);

// Seeds: users, records of any collection, extra collections, settings.
json parse_seed_text(const std::string& text);  // YAML or JSON
json load_seed_file(const std::string& path);
void apply_seed(Sim& sim, const json& seed);

// Two-factor codes (RFC 6238, 30-second steps, 6 digits, HMAC-SHA1).
std::string totp_code(const std::string& base32_secret, long long step);
bool totp_accepts(const std::string& base32_secret, const std::string& code);
std::string new_base32_secret();

}  // namespace realm_sim
