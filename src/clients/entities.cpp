/*
 * Builds an authenticated collection client and wraps its filter, get, create, update, remove and
 * action calls so that callers may name an entity either by UUID or by name. A string that passes
 * is_valid_uuid is used as it is. Any other string is resolved by listing the collection filtered
 * on "name" and demanding exactly one match. Conflict and not-found answers become EntityError
 * messages where these wrappers choose to. Small path helpers append field selectors, fill
 * placeholders and take a reference's last segment.
 */
#include "clients/entities.hpp"

#include "utils/errors.hpp"
#include "clients/encryptor.hpp"
#include "output/table.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace zandrel {

std::shared_ptr<CollectionBaseClient> get_user_api_client(const AuthData& auth, std::pair<double, double> timeouts) {
  // The pair is (connect, read) in seconds, and one HttpClient is shared by the authenticator and
  // the collection client.
  auto http = std::make_shared<HttpClient>(timeouts.first, timeouts.second);
  IamAuthParams p;
  // Assigns through the Credentials base, so only the credential part of auth is copied and the
  // other IamAuthParams fields keep their defaults.
  static_cast<Credentials&>(p) = auth;
  p.http_client = http;
  auto authenticator = std::make_shared<CoreIamAuthenticator>(auth.endpoint, p);
  auto client = std::make_shared<CollectionBaseClient>(auth.endpoint, http, authenticator);
  if (auth.dry_run) client->set_dry_run(auth.dry_run);
  return client;
}

Json list_entities(CollectionBaseClient& client, const std::string& collection, const Json& filters) {
  return client.filter(collection, filters);
}

namespace {

// The single entity of that name, listed; nullopt when there is none.
std::optional<Json> listed_by_name(CollectionBaseClient& client, const std::string& collection, const std::string& name) {
  // A result that is not an array counts as no match, so it yields nullopt instead of an index
  // error.
  Json found = client.filter(collection, Json{{"name", name}});
  if (!found.is_array()) found = Json::array();
  if (found.size() > 1) throw EntityError("Multiple entities (" + collection + ") with name " + name + " found");
  if (found.empty()) return std::nullopt;
  return found[0];
}

Json find_by_name(CollectionBaseClient& client, const std::string& collection, const std::string& name) {
  auto found = listed_by_name(client, collection, name);
  if (!found) throw EntityError("entity (" + collection + ") with name " + name + " not found");
  return *found;
}

std::string uuid_of(const Json& entity) {
  auto it = entity.find("uuid");
  if (it != entity.end() && it->is_string()) return it->get<std::string>();
  throw ValueError("the platform returned a record without a uuid");
}

}  // namespace

std::string resolve_entity_uuid(CollectionBaseClient& client, const std::string& collection,
                                const std::string& uuid_or_name) {
  // A UUID-shaped string is never tried as a name, so an entity whose name looks like a UUID
  // cannot be reached by that name.
  if (is_valid_uuid(uuid_or_name)) return uuid_or_name;
  return uuid_of(find_by_name(client, collection, uuid_or_name));
}

Json get_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name) {
  if (is_valid_uuid(uuid_or_name)) return client.get(collection, uuid_or_name);
  return find_by_name(client, collection, uuid_or_name);
}

std::optional<Json> find_entity(CollectionBaseClient& client, const std::string& collection,
                                const std::string& uuid_or_name) {
  // The name path lets the "Multiple entities" EntityError through; only a 404 on the UUID path
  // becomes nullopt.
  if (!is_valid_uuid(uuid_or_name)) return listed_by_name(client, collection, uuid_or_name);
  try {
    return client.get(collection, uuid_or_name);
  } catch (const HttpNotFound&) {
    return std::nullopt;
  }
}

Json add_entity(CollectionBaseClient& client, const std::string& collection, const Json& body, bool handle_conflict_error) {
  try {
    return client.create(collection, body);
  } catch (const HttpConflict&) {
    // Rethrows the original HttpConflict, so callers can inspect its status and body.
    if (!handle_conflict_error) throw;
    throw EntityError("Already exists: " + cell_text(body));
  }
}

Json update_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name,
                   const Json& fields) {
  // A name costs one filter request before the update request.
  return client.update(collection, resolve_entity_uuid(client, collection, uuid_or_name), fields);
}

void delete_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name) {
  client.remove(collection, resolve_entity_uuid(client, collection, uuid_or_name));
}

void action_entity(CollectionBaseClient& client, const std::string& collection, const std::string& action,
                   const std::string& uuid, bool invoke, const Json& arguments) {
  try {
    client.do_action(collection, action, uuid, invoke, arguments);
  } catch (const HttpNotFound&) {
    // Only a 404 is reworded; other HTTP errors pass through unchanged.
    throw EntityError("UUID " + uuid + " not found");
  }
}

std::string add_fields_to_url(const std::string& collection, const std::vector<std::string>& fields) {
  if (fields.empty()) return collection;
  std::vector<std::string> parts;
  for (const auto& f : fields) parts.push_back("fields=" + percent_encode(f, true));
  // For example, "users?limit=5" with fields {"a b"} gives "users?limit=5&fields=a%20b" if
  // percent_encode escapes a space as %20.
  return collection + (collection.find('?') == std::string::npos ? "?" : "&") + join(parts, "&");
}

std::string fill_collection(const std::string& collection, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t i = 0;
  while (i < collection.size()) {
    // For example, "/x/{id}/y" with {id: "7"} gives "/x/7/y". An unknown "{other}" is copied
    // literally, and a '{' with no later '}' ends the loop so that the rest is copied unchanged.
    size_t open = collection.find('{', i);
    if (open == std::string::npos) break;
    size_t close = collection.find('}', open);
    if (close == std::string::npos) break;
    auto it = values.find(collection.substr(open + 1, close - open - 1));
    out += collection.substr(i, open - i);
    out += it != values.end() ? it->second : collection.substr(open, close - open + 1);
    i = close + 1;
  }
  return out + collection.substr(i);
}

std::string uuid_from_ref(const std::string& ref) {
  std::string r = ref;
  while (!r.empty() && r.back() == '/') r.pop_back();
  auto slash = r.rfind('/');
  return slash == std::string::npos ? r : r.substr(slash + 1);
}

}  // namespace zandrel
