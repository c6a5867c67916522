// Border rules as written on the command line, and the edits of a border's
// rule lists. SNAT: "<source_cidr>" (masquerade) or "<source_cidr>=<snat_to>".
// Forward: "<tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>][+nat]".
#pragma once
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace zandrel {

// Each parser throws CommandError with the user-facing message; nothing is
// sent before they pass.
Json parse_snat(const std::string& spec);
Json parse_forward(const std::string& spec);

// The key of a forward, "<tcp|udp>:<listen_port>".
struct ForwardKey {
  std::string proto;
  std::string port;  // one or more decimal digits
};
ForwardKey parse_forward_key(const std::string& listen);

// New rule lists; `current` may be null or missing (an empty list).
// Adding replaces the rule with the same key and appends the new one.
Json snat_rules_with(const Json& current, const Json& rule);
Json forwards_with(const Json& current, const Json& forward);
// Removing; nullopt when nothing matched.
std::optional<Json> snat_rules_without(const Json& current, const std::string& source_cidr);
std::optional<Json> forwards_without(const Json& current, const ForwardKey& key);

}  // namespace zandrel
