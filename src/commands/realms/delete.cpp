// `realms delete`: an ecosystem realm, else a local stand, else the local
// stand behind a configured realm; the first match wins.
#include "clients/collections.hpp"
#include "clients/ecosystem.hpp"
#include "clients/entities.hpp"
#include "clients/http_errors.hpp"
#include "commands/base/records.hpp"
#include "commands/realms/realms.hpp"
#include "infra/driver/libvirt_driver.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

// Returns true only when a listed realm matched and was deleted. An unreachable service, missing
// credentials, or an HTTP error while listing all give false, so the caller goes on to local
// stands. An HTTP error raised before the client exists is rethrown, and errors from the deletion
// itself propagate.
bool delete_ecosystem_realm(Invocation& inv, const std::string& name_uuid) {
  Json listed = Json::array();
  std::shared_ptr<CollectionBaseClient> client;
  try {
    client = get_ecosystem_client(inv.obj().auth_data, 1);
    listed = list_entities(*client, ECOSYSTEM_REALM_COLLECTION);
  } catch (const TransportError&) {
    return false;  // out of reach: nothing of it can match
  } catch (const ValueError&) {
    return false;  // no credentials to sign in with
  } catch (const HttpStatusError&) {
    // client is still empty only when get_ecosystem_client itself threw.
    if (!client) throw;  // signing in was refused
    return false;
  }
  // The first realm whose name or uuid equals the argument wins. It is deleted by its uuid even
  // when it matched by name.
  for (const auto& realm : listed.is_array() ? listed : Json::array()) {
    if (text_field(realm, "name") != name_uuid && text_field(realm, "uuid") != name_uuid) continue;
    delete_entity(*client, ECOSYSTEM_REALM_COLLECTION, text_field(realm, "uuid"));
    echo(inv.io(), std::string(REALM_ENTITY) + " " + name_uuid + " deleted");
    return true;
  }
  return false;
}

}  // namespace

// Registers "realms delete". It tries the ecosystem first, then a local stand of that name, then
// the stand whose core address equals a configured realm's endpoint host.
void add_realms_delete(CommandGroup& realms) {
  Command& del = realms.command("delete", "Delete realm", {"d"});
  auto name_uuid_arg = del.argument("NAME_UUID", {.required = true});
  del.handler([=](Invocation& inv) {
    const std::string name_uuid = *name_uuid_arg.get();
    if (delete_ecosystem_realm(inv, name_uuid)) return;

    // Stands are listed once and reused by the configured-realm fallback below.
    auto stands = infra::LibvirtInfraDriver().list_stands();
    for (const auto& s : stands)
      if (s.name == name_uuid) return delete_local_realm(inv, s);

    const Json& cfg = inv.obj().cfg;
    // A configured realm is found by its key under "realms", never by its endpoint.
    if (cfg.is_object() && cfg.contains("realms") && cfg["realms"].is_object() && cfg["realms"].contains(name_uuid)) {
      const Json& realm = cfg["realms"][name_uuid];
      std::string endpoint = realm.is_object() ? text_field(realm, "endpoint") : "";
      try {
        std::string ip = get_ip_from_url(endpoint);
        for (const auto& s : stands)
          if (get_stand_core_ip(s) == ip) return delete_local_realm(inv, s);
      } catch (const ValueError& e) {
        // A bad endpoint is reported, and the command then ends with the not-found error below.
        echo(inv.io(), std::string("Error while converting IP address: ") + e.what());
      }
    }
    throw CommandError("Local realm " + name_uuid + " not found");
  });
}

}  // namespace zandrel
