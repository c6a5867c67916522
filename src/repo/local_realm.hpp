// Whether a realm is a stand on this machine, and which of this machine's
// addresses the stand can reach: what deploy needs to serve a build locally.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "repo/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

struct Ipv4Network {
  uint32_t address = 0;  // host byte order, no host bits set
  int prefix = 0;
  bool contains(uint32_t ip) const;
};

// "10.20.0.0/22" in strict form (no host bits set); nothing otherwise.
std::optional<Ipv4Network> parse_ipv4_network(std::string_view text);

// The address of this machine that traffic into the network leaves from,
// when it lies in the network; nothing on any failure. Sends nothing.
std::optional<std::string> local_address_in_network(const Ipv4Network& network);

// The realm of that name (or the current realm when empty) is marked
// `local` and, when it names a `meta.cidr`, this machine is in that network.
bool is_local_realm(const Json& cfg, const std::string& realm_name);

// The address to serve a local realm from; CatalogError when there is none.
std::string local_bind_address(const Json& cfg, const std::string& realm_name);

}  // namespace zandrel
