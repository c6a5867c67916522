/*
 * Decides whether a configured realm is local to this machine and finds the local IPv4 address to
 * serve it from. The realm is looked up by name or through current-realm, and its meta.cidr is
 * parsed into a strict network. The kernel's route into that network then supplies the local
 * address. is_local_realm and local_bind_address both follow this path: the first treats a missing
 * cidr as local, the second turns any gap into a CatalogError.
 */
#include "repo/local_realm.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>

#include "repo/errors.hpp"
#include "settings/config.hpp"

namespace zandrel {

namespace {

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 22 gives
// 0xFFFFFC00.
uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

Json realm_entry(const Json& cfg, const std::string& realm_name) {
  std::string name = realm_name;
  if (name.empty()) {
    Json current = get_current_realm(cfg);
    // An empty name falls back to current-realm. When that is not a non-empty string, there is no
    // realm to find.
    if (!current.is_string() || current.get<std::string>().empty()) return Json::object();
    name = current.get<std::string>();
  }
  if (!cfg.is_object() || !cfg.contains("realms") || !cfg["realms"].is_object() || !cfg["realms"].contains(name))
    return Json::object();
  const Json& entry = cfg["realms"][name];
  return entry.is_object() ? entry : Json::object();
}

// meta.cidr as text, when set.
std::optional<std::string> realm_cidr(const Json& entry) {
  auto meta = entry.find("meta");
  if (meta == entry.end() || !meta->is_object()) return std::nullopt;
  auto cidr = meta->find("cidr");
  if (cidr == meta->end() || cidr->is_null()) return std::nullopt;
  // A non-string value is passed on as its JSON text, so the network parser judges it by the same
  // rules.
  return cidr->is_string() ? cidr->get<std::string>() : cidr->dump();
}

}  // namespace

bool Ipv4Network::contains(uint32_t ip) const { return (ip & mask_of(prefix)) == address; }

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
  auto slash = text.find('/');
  std::string addr(text.substr(0, slash));
  in_addr a{};
  if (addr.empty() || ::inet_pton(AF_INET, addr.c_str(), &a) != 1) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars must consume every digit, so '/22x', '/' and '/+22' fail. A negative value fails
    // the range check.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > 32)
      return std::nullopt;
  }
  uint32_t ip = ntohl(a.s_addr);
  if ((ip & ~mask_of(prefix)) != 0) return std::nullopt;
  return Ipv4Network{ip, prefix};
}

std::optional<std::string> local_address_in_network(const Ipv4Network& network) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // Connecting needs some port; port 1 is arbitrary because no datagram is sent.
  peer.sin_port = htons(1);
  peer.sin_addr.s_addr = htonl(network.address);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a datagram socket only picks the outgoing interface.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(fd);
  // The route into the network may leave from an address outside it, for example through a default
  // gateway. That counts as no address.
  if (!ok || !network.contains(ntohl(local.sin_addr.s_addr))) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

bool is_local_realm(const Json& cfg, const std::string& realm_name) {
  Json entry = realm_entry(cfg, realm_name);
  auto local = entry.find("local");
  if (local == entry.end() || !local->is_boolean() || !local->get<bool>()) return false;
  auto cidr = realm_cidr(entry);
  // Without a cidr, the local flag alone decides. With an unparsable cidr, the realm is not local.
  if (!cidr) return true;
  auto network = parse_ipv4_network(*cidr);
  return network && local_address_in_network(*network).has_value();
}

std::string local_bind_address(const Json& cfg, const std::string& realm_name) {
  Json entry = realm_entry(cfg, realm_name);
  auto cidr = realm_cidr(entry);
  auto network = cidr ? parse_ipv4_network(*cidr) : std::nullopt;
  auto address = network ? local_address_in_network(*network) : std::nullopt;
  // The local flag is not checked here, and every failure along the chain gives the same error.
  if (!address)
    throw CatalogError(
        "Unable to determine a local IP address reachable from the realm. Ensure the current realm has a valid "
        "'meta.cidr' set and this machine has an interface in that network.");
  return *address;
}

}  // namespace zandrel
