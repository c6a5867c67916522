// What commands use to reach platform objects: the authenticated client,
// list/get/add/update/delete/act with name-or-UUID lookup, and readable
// errors for the common failures.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/credentials.hpp"
#include "clients/collection_client.hpp"
#include "utils/errors.hpp"
#include "utils/json.hpp"
#include "utils/typed_values.hpp"
#include "utils/typed_values.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

// A name that matches no entity or several, a record that already exists,
// an action on a UUID the service does not know.
class EntityError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

inline constexpr double CONNECT_TIMEOUT = 5.0;
inline constexpr double READ_TIMEOUT = 5.0;

// An authenticated client for the invocation's endpoint. No request is sent
// (the token cache may be read); fails when there are no credentials.
std::shared_ptr<CollectionBaseClient> get_user_api_client(
    const AuthData& auth_data, std::pair<double, double> timeouts = {CONNECT_TIMEOUT, READ_TIMEOUT});

Json list_entities(CollectionBaseClient& client, const std::string& collection, const Json& filters = Json::object());
// By UUID (fetched) or by name (the single listed match, no second request).
Json get_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name);
// As get_entity, but nullopt when no such entity exists (a 404 or no name
// match); several of that name still fail.
std::optional<Json> find_entity(CollectionBaseClient& client, const std::string& collection,
                                const std::string& uuid_or_name);
// The UUID of a UUID or a name; a UUID is taken as it is, unchecked.
std::string resolve_entity_uuid(CollectionBaseClient& client, const std::string& collection,
                                const std::string& uuid_or_name);
// A 409 becomes the EntityError "Already exists: {data}" unless
// `handle_conflict_error` is off.
Json add_entity(CollectionBaseClient& client, const std::string& collection, const Json& body,
                bool handle_conflict_error = true);
Json update_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name,
                   const Json& fields);
void delete_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name);
// A 404 becomes the command error "UUID {uuid} not found".
void action_entity(CollectionBaseClient& client, const std::string& collection, const std::string& action,
                   const std::string& uuid, bool invoke = true, const Json& arguments = Json::object());

std::string add_fields_to_url(const std::string& collection, const std::vector<std::string>& fields);

// "{name}" placeholders of a collection path filled from `values`.
std::string fill_collection(const std::string& collection, const std::map<std::string, std::string>& values);

// The last path segment of a resource path ("/v1/iam/roles/<uuid>" -> uuid).
std::string uuid_from_ref(const std::string& ref);

}  // namespace zandrel
