/*
 * Runs an in-memory REST service. Each area registers collection specs, and records live in a map
 * from concrete collection path to a list of JSON objects. handle sends a request to a route
 * registered for its exact path if there is one, and otherwise to handle_collection. That function
 * matches the path to a spec and dispatches to list, create, read, update, remove or a named
 * action. Create and update build a candidate record, run the spec's hook and then the reference
 * and uniqueness checks, and write to the store only after all of them pass. Bearer tokens from
 * issue_tokens are kept in two maps, and authenticate checks them before every plain collection
 * call and every action that needs a token.
 */
#include "sim.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace realm_sim {

namespace {

// For example "/v1/iam/users/abc/" gives {v1, iam, users, abc}. The loop runs up to i == size, so
// a path without a trailing slash still yields its last segment.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Empty segments ("//" or the trailing slash) carry no meaning here.
    if (j > i) segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

// At least one character is needed between the braces, so "{}" is a literal segment.
bool is_placeholder(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Rebuilds the first n segments as a path with leading and trailing slashes; n = 0 gives "/".
std::string join_collection(const std::vector<std::string>& segs, size_t n) {
  std::string out = "/";
  for (size_t i = 0; i < n; ++i) out += segs[i] + "/";
  return out;
}

bool valid_id(const json& v) {
  if (!v.is_string()) return false;
  auto s = v.get<std::string>();
  // An id containing '/' or '?' would make the record's own path split or route differently.
  return !s.empty() && s.find('/') == std::string::npos && s.find('?') == std::string::npos;
}

// stod alone would skip leading spaces and accept "1abc" partway. The used check refuses any
// trailing text, and the catch turns texts with no number, or out of range, into nullopt.
std::optional<double> parse_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    double d = std::stod(s, &used);
    if (used != s.size()) return std::nullopt;
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

Reply not_found(const std::string& what) { return error_reply(404, "not_found", what + " not found"); }

}  // namespace

Reply error_reply(int status, const std::string& error, const std::string& description) {
  Reply r;
  r.status = status;
  r.body = json{{"error", error}, {"error_description", description}};
  return r;
}

// Each byte becomes two hex digits, so random_hex(24) gives 48 characters. A failure of OpenSSL's
// generator throws rather than returning anything.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("no randomness");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string new_uuid() {
  auto h = random_hex(16);
  // Position 12 is the version digit and position 16 the variant digit of a version 4 UUID. The
  // variant keeps the low two bits of the random digit and maps them onto 8, 9, a or b. For
  // example, a random 'e' is 14, whose low bits are 2, so it becomes 'a'.
  h[12] = '4';
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// Trailing slashes are dropped first, so "/v1/compute/nodes/abc/" gives "abc". A text without '/'
// comes back whole.
std::string last_segment(const std::string& ref) {
  std::string s = ref;
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto p = s.rfind('/');
  return p == std::string::npos ? s : s.substr(p + 1);
}

std::string to_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares a stored field value with a query text, which is always text, in a way suited to the
// stored type.
bool value_matches(const json& value, const std::string& wanted) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s == wanted) return true;
      // References travel as resource paths; filters usually carry the bare UUID.
      auto norm = [](const std::string& t) { return t.find('/') != std::string::npos ? last_segment(t) : t; };
      // For example, a stored "/v1/compute/nodes/abc" matches a wanted "abc", and so does another
      // path ending in abc.
      return norm(s) == norm(wanted);
    }
    case json::value_t::boolean:
      // The comparison ignores case, so true, True and TRUE all match a stored true.
      return to_lower(wanted) == (value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // The exact JSON spelling is tried first and then numeric equality, so "2.0" and "2e0" both
      // match a stored 2.
      if (value.dump() == wanted) return true;
      auto d = parse_number(wanted);
      return d && *d == value.get<double>();
    }
    case json::value_t::null:
      // Both the JSON and the Python spelling of null match a stored null.
      return wanted == "None" || wanted == "null";
    case json::value_t::array:
      // A field holding a list matches when any element does, and this applies recursively to
      // nested lists.
      return std::any_of(value.begin(), value.end(), [&](const json& e) { return value_matches(e, wanted); });
    default:
      // Objects match only their exact compact JSON dump.
      return value.dump() == wanted;
  }
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // '+' stands for a space in form encoding. A '%' without two hex digits after it is kept as it
    // is.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits form-encoded text on '&'. A key without '=' gets an empty value, and a repeated key keeps
// its first value. For example "a=1&a=2&b" gives {a: "1", b: ""}.
json parse_form(const std::string& body) {
  json out = json::object();
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find('&', i);
    if (j == std::string::npos) j = body.size();
    auto pair = body.substr(i, j - i);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = url_decode(pair.substr(0, eq));
      auto val = eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
      if (!out.contains(key)) out[key] = val;
    }
    i = j + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------

Sim::Sim() {
  // Each call registers one area. When two areas add a collection at the same path, the later call
  // replaces the earlier spec.
  register_iam(*this);
  register_platform(*this);
  register_repo(*this);
  register_network(*this);
  register_dns(*this);
  register_compute(*this);
  register_stands(*this);
  register_ecosystem(*this);
  register_secret(*this);
  register_em_read(*this);
  register_hypervisors(*this);
  register_openapi(*this);
  register_manifest_schema(*this);
  register_vs(*this);
  register_quota(*this);
  register_configs(*this);
  register_security(*this);
}

void Sim::add_collection(CollectionSpec spec) {
  // A repeated path replaces the spec in place. The list is already sorted, so no re-sort is
  // needed.
  for (auto& s : specs_)
    if (s.path == spec.path) {
      s = std::move(spec);
      return;
    }
  specs_.push_back(std::move(spec));
  // Longest templates first so nested collections win over their parents.
  std::stable_sort(specs_.begin(), specs_.end(), [](const CollectionSpec& a, const CollectionSpec& b) {
    return split_path(a.path).size() > split_path(b.path).size();
  });
}

// Tries each template, deepest first. After the template the path may hold nothing (the
// collection), one id, id/actions/name, or id/actions/name/invoke. Before accepting a match, every
// placeholder id must exist in its parent collection. If one does not, missing_parent names it and
// the search stops instead of trying shallower templates.
std::optional<Sim::Route> Sim::route(const std::string& path, std::string& missing_parent) {
  auto segs = split_path(path);
  for (const auto& spec : specs_) {
    auto tmpl = split_path(spec.path);
    if (segs.size() < tmpl.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < tmpl.size() && ok; ++i) ok = is_placeholder(tmpl[i]) || tmpl[i] == segs[i];
    if (!ok) continue;
    std::vector<std::string> tail(segs.begin() + static_cast<long>(tmpl.size()), segs.end());
    bool tail_ok = tail.size() <= 1 ||
                   ((tail.size() == 3 || tail.size() == 4) && tail[1] == "actions" &&
                    (tail.size() == 3 || tail[3] == "invoke"));
    if (!tail_ok) continue;
    for (size_t i = 0; i < tmpl.size(); ++i) {
      // For "/v1/iam/organizations/o1/members/m1" and placeholder index 3, this looks for o1 in
      // "/v1/iam/organizations/".
      if (is_placeholder(tmpl[i]) && !find(join_collection(segs, i), segs[i])) {
        missing_parent = join_collection(segs, i) + segs[i];
        return std::nullopt;
      }
    }
    // The collection is the concrete path with placeholders filled in, which is the key records
    // are stored under.
    return Route{&spec, join_collection(segs, tmpl.size()), tail};
  }
  return std::nullopt;
}

// Unlike route, this needs an exact segment count and checks no parents, so it only maps a
// concrete collection path without an id to its spec.
const CollectionSpec* Sim::spec_for(const std::string& concrete) const {
  auto segs = split_path(concrete);
  for (const auto& spec : specs_) {
    auto tmpl = split_path(spec.path);
    if (tmpl.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < tmpl.size() && ok; ++i) ok = is_placeholder(tmpl[i]) || tmpl[i] == segs[i];
    if (ok) return &spec;
  }
  return nullptr;
}

// operator[] creates an empty list for an unseen collection, so this never fails, but it does add
// keys to store_.
std::vector<json>& Sim::records(const std::string& collection) { return store_[collection]; }

// A linear scan. A record whose uuid is missing or not text is never found.
json* Sim::find(const std::string& collection, const std::string& uuid) {
  auto it = store_.find(collection);
  if (it == store_.end()) return nullptr;
  for (auto& r : it->second)
    if (r.contains("uuid") && r["uuid"].is_string() && r["uuid"].get_ref<const std::string&>() == uuid) return &r;
  return nullptr;
}

// The returned pointers stay valid only until that collection's list is changed.
std::vector<json*> Sim::filter(const std::string& collection, const std::string& field, const std::string& value) {
  std::vector<json*> out;
  for (auto& r : records(collection))
    if (r.contains(field) && value_matches(r[field], value)) out.push_back(&r);
  return out;
}

// Hidden fields are never shown. An empty field list shows every other field; otherwise only the
// named fields appear.
json Sim::present(const CollectionSpec& spec, const json& record, const std::vector<std::string>& fields) const {
  json out = json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (std::find(spec.hidden.begin(), spec.hidden.end(), it.key()) != spec.hidden.end()) continue;
    if (!fields.empty() && std::find(fields.begin(), fields.end(), it.key()) == fields.end()) continue;
    out[it.key()] = it.value();
  }
  return out;
}

// Stores a record with no hooks and no reference or uniqueness checks. Fields given in the record
// win, spec defaults fill only the missing ones, and the uuid is generated when absent.
json& Sim::insert_raw(const std::string& given_collection, json record) {
  const CollectionSpec* spec = spec_for(given_collection);
  if (!spec) throw std::runtime_error("no collection is served at " + given_collection);
  auto segs = split_path(given_collection);
  // Normalizes the path, so "v1/x//" and "/v1/x/" share one bucket.
  const std::string collection = join_collection(segs, segs.size());
  json full = json::object();
  full["uuid"] = record.contains("uuid") ? record["uuid"] : json(new_uuid());
  for (auto it = record.begin(); it != record.end(); ++it) full[it.key()] = it.value();
  for (auto it = spec->defaults.begin(); it != spec->defaults.end(); ++it)
    if (!full.contains(it.key())) full[it.key()] = it.value();
  // A nested record names its parent, like the service does:
  // /v1/iam/organizations/<o>/members/ gives members an `organization` field.
  auto tmpl = split_path(spec->path);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (!is_placeholder(tmpl[i])) continue;
    auto name = tmpl[i].substr(1, tmpl[i].size() - 2);
    // A placeholder {organization_uuid} gives the field organization, and {org} gives org. The
    // value is the parent's path, for example "/v1/iam/organizations/o1", unless the record
    // already sets that field.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_uuid") == 0) name.resize(name.size() - 5);
    if (!full.contains(name)) full[name] = join_collection(segs, i) + segs[i];
  }
  auto& bucket = store_[collection];
  bucket.push_back(std::move(full));
  // The returned reference is valid only until this bucket grows or shrinks.
  return bucket.back();
}

// Empty buckets are skipped. Records go through present, so hidden fields stay out, and a bucket
// with no matching spec is dumped raw.
json Sim::dump_store() const {
  json out = json::object();
  for (const auto& [collection, recs] : store_) {
    if (recs.empty()) continue;
    const CollectionSpec* spec = spec_for(collection);
    json list = json::array();
    for (const auto& r : recs) list.push_back(spec ? present(*spec, r) : r);
    out[collection] = std::move(list);
  }
  return out;
}

// --- tokens ------------------------------------------------------------------

json Sim::issue_tokens(const std::string& user_uuid, const std::string& scope, double access_ttl,
                       double refresh_ttl) {
  // Each stored token keeps both TTLs next to its own expiry time.
  auto now = Clock::now();
  // Converts fractional seconds into the clock's duration, truncating toward zero; for example 1.5
  // gives 1500 ms.
  auto secs = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  std::string access = random_hex(24), refresh = random_hex(24);
  access_tokens_[access] = TokenInfo{user_uuid, scope, now + secs(access_ttl), access_ttl, refresh_ttl};
  refresh_tokens_[refresh] = TokenInfo{user_uuid, scope, now + secs(refresh_ttl), access_ttl, refresh_ttl};
  count("tokens_issued");
  return json{{"access_token", access},   {"refresh_token", refresh}, {"token_type", "Bearer"},
              {"expires_in", access_ttl}, {"refresh_expires_in", refresh_ttl}, {"scope", scope}};
}

// The token is erased before its age is checked, so an expired token is gone too, and a second try
// reports not found rather than expired.
std::optional<TokenInfo> Sim::take_refresh_token(const std::string& token, bool& expired) {
  expired = false;
  auto it = refresh_tokens_.find(token);
  if (it == refresh_tokens_.end()) return std::nullopt;
  TokenInfo info = it->second;
  // Refresh tokens are used once: the answer carries a new one.
  refresh_tokens_.erase(it);
  if (Clock::now() >= info.expires) {
    expired = true;
    return std::nullopt;
  }
  return info;
}

void Sim::expire_tokens(bool access, bool refresh) {
  // Setting the expiry one second in the past makes every now >= expires check fail at once while
  // keeping the tokens. Callers then get "Token has expired" instead of "Invalid token".
  auto past = Clock::now() - std::chrono::seconds(1);
  if (access)
    for (auto& [_, t] : access_tokens_) t.expires = past;
  if (refresh)
    for (auto& [_, t] : refresh_tokens_) t.expires = past;
}

void Sim::drop_tokens() {
  access_tokens_.clear();
  refresh_tokens_.clear();
}

// Checks in order that a token is present, known and unexpired, and that its user record still
// exists. Each failure gives a 401 with a WWW-Authenticate header.
std::optional<Identity> Sim::authenticate(const Call& call, Reply& refusal) {
  auto it = call.headers.find("authorization");
  std::string token;
  // The scheme is matched in any case. substr(0, 7) of a shorter header yields the whole header,
  // which then fails the comparison.
  if (it != call.headers.end() && to_lower(it->second.substr(0, 7)) == "bearer ") token = it->second.substr(7);
  auto refuse = [&](const std::string& error, const std::string& text) {
    refusal = error_reply(401, error, text);
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    return std::nullopt;
  };
  if (token.empty()) return refuse("unauthorized", "Authentication credentials were not provided");
  auto t = access_tokens_.find(token);
  if (t == access_tokens_.end()) return refuse("invalid_token", "Invalid token");
  if (Clock::now() >= t->second.expires) return refuse("invalid_token", "Token has expired");
  if (!find("/v1/iam/users/", t->second.user_uuid)) return refuse("invalid_token", "Token holder no longer exists");
  return Identity{t->second.user_uuid, t->second.scope};
}

// --- routing -----------------------------------------------------------------

Reply Sim::handle(Call& call) {
  // The root path has no segments and answers a fixed service description, to GET only.
  if (split_path(call.path).empty()) {
    if (call.method != "GET") return error_reply(405, "method_not_allowed", "Method not allowed");
    return Reply{200, json{{"service", "realm-simulator"}, {"versions", json::array({"v1"})}}, {}};
  }
  // Own routes are looked up with a trailing slash, so /x and /x/ reach the same handler. They
  // take precedence over collection routing.
  auto own = routes.find(call.path.back() == '/' ? call.path : call.path + "/");
  if (own != routes.end()) return own->second(*this, call);
  return handle_collection(call);
}

Reply Sim::handle_collection(Call& call) {
  std::string missing_parent;
  auto r = route(call.path, missing_parent);
  // A missing parent gives "Resource <path> not found"; any other miss gives "Path <path> not
  // found".
  if (!r) return not_found(missing_parent.empty() ? "Path " + call.path : "Resource " + missing_parent);
  const CollectionSpec& spec = *r->spec;
  call.collection = r->collection;
  const auto& tail = r->tail;

  // Actions are dispatched before authentication, because each action decides through needs_token
  // whether it needs one.
  if (tail.size() >= 3) {
    call.id = tail[0];
    return action(spec, call, tail[2], tail.size() == 4);
  }
  Reply refusal;
  call.who = authenticate(call, refusal);
  if (!call.who) return refusal;
  if (tail.empty()) {
    if (call.method == "GET") return list(spec, call);
    if (call.method == "POST") return create(spec, call);
    return error_reply(405, "method_not_allowed", "Method " + call.method + " not allowed on a collection");
  }
  call.id = tail[0];
  if (call.method == "GET") {
    json* rec = find(call.collection, call.id);
    if (!rec) return not_found("Resource " + call.collection + call.id);
    // on_read may change the stored record before it is presented, as count_read_to_active does.
    if (spec.on_read)
      if (auto refusal = spec.on_read(*this, call, *rec)) return *refusal;
    std::vector<std::string> fields;
    // On a single read only fields entries matter; other query keys are ignored.
    for (auto& [k, v] : call.query)
      if (k == "fields") fields.push_back(v);
    return Reply{200, present(spec, *rec, fields), {}};
  }
  if (call.method == "PUT" || call.method == "PATCH") return update(spec, call);
  if (call.method == "DELETE") return remove(spec, call);
  return error_reply(405, "method_not_allowed", "Method " + call.method + " not allowed on a resource");
}

// Every query key other than fields is a filter, and name maps to the spec's name_field. Values of
// one key are ORed and keys are ANDed. For example, ?status=NEW&status=ACTIVE&user=u keeps records
// whose status is either value and whose user is u.
Reply Sim::list(const CollectionSpec& spec, Call& call) {
  std::vector<std::string> fields;
  std::map<std::string, std::vector<std::string>> filters;
  for (auto& [k, v] : call.query) {
    if (k == "fields") fields.push_back(v);
    else filters[k == "name" ? spec.name_field : k].push_back(v);
  }
  json out = json::array();
  for (const auto& rec : records(call.collection)) {
    bool keep = true;
    for (auto& [field, wanted] : filters) {
      // Filtering on a hidden field drops every record, so which records match never reveals a
      // hidden value.
      bool hidden = std::find(spec.hidden.begin(), spec.hidden.end(), field) != spec.hidden.end();
      if (hidden || !rec.contains(field) ||
          std::none_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return value_matches(rec[field], w); })) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(present(spec, rec, fields));
  }
  return Reply{200, std::move(out), {}};
}

// A reference must equal target + uuid once trailing slashes are dropped. With target
// "/v1/compute/nodes/", both "/v1/compute/nodes/abc" and ".../abc/" pass. A bare "abc" or a value
// that is not text fails as not a path, while an absent or null field is skipped.
std::optional<Reply> Sim::check_refs(const CollectionSpec& spec, const json& record) {
  for (auto& [field, target] : spec.refs) {
    if (!record.contains(field) || record[field].is_null()) continue;
    const json& v = record[field];
    std::string ref = v.is_string() ? v.get<std::string>() : "";
    while (ref.size() > 1 && ref.back() == '/') ref.pop_back();
    auto uuid = last_segment(ref);
    if (ref != target + uuid || uuid.empty())
      return error_reply(400, "bad_request", "Field '" + field + "' must be a resource path under " + target);
    if (!find(target, uuid)) return error_reply(400, "bad_request", "Field '" + field + "' names an unknown " + ref);
  }
  return std::nullopt;
}

std::optional<Reply> Sim::check_unique(const CollectionSpec& spec, const std::string& collection, const json& record,
                                       const std::string& self_uuid) {
  // uuid is always unique. The name field is unique only when unique_name is set, plus any listed
  // fields. Absent or null values never conflict.
  std::vector<std::string> keys{"uuid"};
  if (spec.unique_name) keys.push_back(spec.name_field);
  keys.insert(keys.end(), spec.unique.begin(), spec.unique.end());
  for (const auto& other : records(collection)) {
    // On update the record being changed is skipped, so it does not conflict with its own old
    // values.
    if (other.value("uuid", std::string()) == self_uuid) continue;
    for (const auto& k : keys) {
      if (record.contains(k) && !record[k].is_null() && other.contains(k) && other[k] == record[k])
        return error_reply(409, "conflict",
                           "A record with " + k + " " + (record[k].is_string() ? record[k].get<std::string>() : record[k].dump()) +
                               " already exists in " + collection);
    }
  }
  return std::nullopt;
}

Reply Sim::create(const CollectionSpec& spec, Call& call) {
  json body = json::parse(call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error_reply(400, "bad_request", "The body must be a JSON object");
  if (body.contains("uuid") && !valid_id(body["uuid"]))
    return error_reply(400, "bad_request", "Field 'uuid' must be a non-empty text without '/'");
  // Check on a draft; only a record that passes every check is stored.
  json& stored = insert_raw(call.collection, std::move(body));
  // The copy must be taken before pop_back, which destroys the element that stored refers to.
  json draft = stored;
  // insert_raw only builds the full record here (uuid, defaults, parent fields). Removing it at
  // once means a refused create leaves the store unchanged, and the hooks see the store without
  // it.
  records(call.collection).pop_back();
  if (spec.on_create)
    if (auto refusal = spec.on_create(*this, call, draft)) return *refusal;
  if (auto refusal = check_refs(spec, draft)) return *refusal;
  if (auto refusal = check_unique(spec, call.collection, draft, "")) return *refusal;
  // The checked draft is appended, so changes made by the hook, such as status fields, are kept.
  records(call.collection).push_back(draft);
  return Reply{201, present(spec, draft), {}};
}

Reply Sim::update(const CollectionSpec& spec, Call& call) {
  json* rec = find(call.collection, call.id);
  if (!rec) return not_found("Resource " + call.collection + call.id);
  // An empty body counts as {}, so a bare PUT just reruns the hook and the checks.
  json body = json::parse(call.body.empty() ? std::string("{}") : call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error_reply(400, "bad_request", "The body must be a JSON object");
  if (body.contains("uuid") && body["uuid"] != (*rec)["uuid"])
    return error_reply(400, "bad_request", "Field 'uuid' cannot be changed");
  json merged = *rec;
  // PUT and PATCH both merge shallowly: body keys replace top-level keys, other keys are kept, and
  // a nested object is replaced whole.
  for (auto it = body.begin(); it != body.end(); ++it) merged[it.key()] = it.value();
  if (spec.on_update)
    if (auto refusal = spec.on_update(*this, call, merged)) return *refusal;
  if (auto refusal = check_refs(spec, merged)) return *refusal;
  if (auto refusal = check_unique(spec, call.collection, merged, call.id)) return *refusal;
  rec = find(call.collection, call.id);  // hooks may have touched the store
  if (!rec) return not_found("Resource " + call.collection + call.id);
  *rec = std::move(merged);
  return Reply{200, present(spec, *rec), {}};
}

Reply Sim::remove(const CollectionSpec& spec, Call& call) {
  auto& bucket = records(call.collection);
  // The search uses an iterator rather than find, so the match can be erased directly.
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const json& r) { return r.value("uuid", std::string()) == call.id; });
  if (it == bucket.end()) return not_found("Resource " + call.collection + call.id);
  bucket.erase(it);
  // Nested collections go with their parent.
  auto prefix = call.collection + call.id + "/";
  for (auto s = store_.begin(); s != store_.end();) {
    if (s->first.compare(0, prefix.size(), prefix) == 0) s = store_.erase(s);
    else ++s;
  }
  return Reply{204, nullptr, {}};
}

Reply Sim::action(const CollectionSpec& spec, Call& call, const std::string& name, bool invoke) {
  auto it = spec.actions.find(name);
  if (it == spec.actions.end()) return not_found("Action " + name + " of " + call.collection);
  const ActionSpec& act = it->second;
  // A plain action path answers only GET, and only when via_get is set. The /invoke form answers
  // only POST, and only when via_invoke is set.
  bool allowed = invoke ? (act.via_invoke && call.method == "POST") : (act.via_get && call.method == "GET");
  if (!allowed) return error_reply(405, "method_not_allowed", "Method " + call.method + " not allowed on this action");
  if (act.needs_token) {
    Reply refusal;
    call.who = authenticate(call, refusal);
    if (!call.who) return refusal;
  }
  json* rec = find(call.collection, call.id);
  // Without needs_record the action still runs, with a null rec, when the id is unknown.
  if (!rec && act.needs_record) return not_found("Resource " + call.collection + call.id);
  if (invoke) {
    // Form bodies are matched by prefix, so a charset parameter after the type is allowed.
    if (call.content_type.rfind("application/x-www-form-urlencoded", 0) == 0) {
      call.args = parse_form(call.body);
    } else {
      call.args = json::parse(call.body.empty() ? std::string("{}") : call.body, nullptr, false);
      if (call.args.is_discarded() || !call.args.is_object())
        return error_reply(400, "bad_request", "The body must be a JSON object");
    }
  } else {
    call.args = json::object();
    // Query arguments stay text. A repeated key becomes a list in the order call.query yields it,
    // so ?k=a&k=b gives {k: ["a", "b"]}.
    for (auto& [k, v] : call.query) {
      if (!call.args.contains(k)) call.args[k] = v;
      else {
        if (!call.args[k].is_array()) call.args[k] = json::array({call.args[k]});
        call.args[k].push_back(v);
      }
    }
  }
  return act.run(*this, call, rec);
}

// Sets the starting status and the number of reads left before count_read_to_active switches the
// record to ACTIVE.
void start_activation(json& record, const std::string& status, long long reads) {
  record["status"] = status;
  record["sim_reads_left"] = reads;
}

// Serves as an on_read hook, and each read decrements sim_reads_left. The read that brings it to 0
// or below sets ACTIVE and removes the counter before the record is presented. With 2, the first
// read shows the old status and the second shows ACTIVE; 0 activates on the first read. A negative
// count, or a counter that is absent or not an integer, leaves the record untouched.
std::optional<Reply> count_read_to_active(Sim&, Call&, json& rec) {
  if (!rec.contains("sim_reads_left") || !rec["sim_reads_left"].is_number_integer()) return std::nullopt;
  long long left = rec["sim_reads_left"].get<long long>();
  if (left < 0) return std::nullopt;
  rec["sim_reads_left"] = --left;
  if (left <= 0) {
    rec["status"] = "ACTIVE";
    rec.erase("sim_reads_left");
  }
  return std::nullopt;
}

}  // namespace realm_sim
