// `realms list`: the ecosystem's realms, the local stands and the configured
// realms, gathered at the same time so that a slow source delays only itself.
#include <future>
#include <unordered_map>
#include <vector>

#include "clients/collections.hpp"
#include "clients/ecosystem.hpp"
#include "clients/entities.hpp"
#include "clients/http_errors.hpp"
#include "utils/url.hpp"
#include "commands/realms/realms.hpp"
#include "infra/driver/libvirt_driver.hpp"
#include "output/table.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

struct Realm {
  std::string name, ip, provider, status;
};
// Keyed by name (ecosystem) or address (local and configured), in the order
// the keys were first added; the index keeps merging linear in the number
// of realms.
struct RealmMap {
  std::vector<std::pair<std::string, Realm>> rows;
  std::unordered_map<std::string, size_t> index;
};

Realm* find_key(RealmMap& map, const std::string& key) {
  auto it = map.index.find(key);
  return it == map.index.end() ? nullptr : &map.rows[it->second].second;
}

void add(RealmMap& map, const std::string& key, Realm realm) {
  map.index.emplace(key, map.rows.size());
  map.rows.emplace_back(key, std::move(realm));
}

void put(RealmMap& map, const std::string& key, Realm realm) {
  if (Realm* existing = find_key(map, key)) *existing = std::move(realm);
  else
    add(map, key, std::move(realm));
}

RealmMap ecosystem_realms(const AuthData& auth) {
  std::shared_ptr<CollectionBaseClient> client;
  try {
    client = get_ecosystem_client(auth, 1);
  } catch (const TransportError&) {
    return {};  // the service (or the realm signing in to it) is out of reach
  } catch (const ValueError&) {
    return {};  // no credentials to sign in with
  }
  Json listed;
  try {
    listed = list_entities(*client, ECOSYSTEM_REALM_COLLECTION);
  } catch (const std::exception&) {
    return {};  // a source that cannot be read lists nothing; the others still show
  }
  RealmMap out;
  for (const auto& r : listed.is_array() ? listed : Json::array()) {
    if (!r.is_object()) continue;
    std::string name = cell_text(r.value("name", Json(nullptr)));
    put(out, name, {name, cell_text(r.value("domain", Json(nullptr))), "ecosystem", cell_text(r.value("status", Json(nullptr)))});
  }
  return out;
}

RealmMap local_realms() {
  RealmMap out;
  try {
    for (const auto& stand : infra::LibvirtInfraDriver().list_stands())
      if (auto ip = get_stand_core_ip(stand)) put(out, *ip, {stand.name, *ip, "local", "ACTIVE"});
  } catch (const std::exception&) {
    return {};  // no libvirt here: no local realms
  }
  return out;
}

RealmMap configured_realms(const Json& cfg) {
  RealmMap out;
  if (!cfg.is_object() || !cfg.contains("realms") || !cfg["realms"].is_object()) return out;
  for (const auto& [name, realm] : cfg["realms"].items()) {
    if (!realm.is_object() || !realm.contains("endpoint") || !realm["endpoint"].is_string()) continue;
    std::string endpoint = realm["endpoint"].get<std::string>();
    if (endpoint.empty() || url_host(endpoint).empty()) continue;
    std::string ip = get_ip_from_url(endpoint);
    put(out, ip, {name, ip, "remote", check_api(endpoint) ? "CONNECTED" : "DISCONNECTED"});
  }
  return out;
}

}  // namespace

void add_realms_list(CommandGroup& realms) {
  Command& list = realms.command("list", "List of realms", {"l"});
  list.handler([](Invocation& inv) {
    const AuthData auth = inv.obj().auth_data;
    const Json cfg = inv.obj().cfg;
    // Each lookup reads only its own copy of the invocation's data.
    auto eco = std::async(std::launch::async, [auth] { return ecosystem_realms(auth); });
    auto local = std::async(std::launch::async, [] { return local_realms(); });
    auto configured = std::async(std::launch::async, [cfg] { return configured_realms(cfg); });
    RealmMap merged = eco.get();
    RealmMap local_map = local.get();
    RealmMap configured_map = configured.get();

    for (auto& [key, realm] : local_map.rows) put(merged, key, realm);
    for (auto& [key, realm] : configured_map.rows) {
      if (Realm* same = find_key(merged, key)) same->name = realm.name;
      else
        add(merged, key, realm);
    }
    Table table = get_table({"Name", "Address", "Provider", "Status"});
    for (const auto& [_, r] : merged.rows) table.add_row({r.name, r.ip, r.provider, r.status});
    print_table(inv.io(), table);
  });
}

}  // namespace zandrel
