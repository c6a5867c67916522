/*
 * Turns border rule specs from the command line into JSON records, and builds edited copies of a
 * border's SNAT and forward lists. The parsers check the whole spec and throw CommandError before
 * returning anything. The list editors never change `current`. Each one copies every entry except
 * those with the matching key, then either appends the new rule or returns nullopt when nothing
 * matched. SNAT rules are keyed by source_cidr, and forwards by proto plus an integer listen_port,
 * so a key from parse_forward_key is turned into that integer form before comparing.
 */
#include "commands/network/rules.hpp"

#include <algorithm>

#include "utils/errors.hpp"
#include "clients/entities.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

namespace {

// Quoted in parse_forward's error message so the user sees the expected shape.
const char* const kForwardGrammar = "<tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>][+nat]";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

bool is_proto(const std::string& s) { return s == "tcp" || s == "udp"; }

// Every separator yields a part, empty ones included: "a::b" gives three parts with an empty
// middle, and "" gives one empty part, so parse_forward's count of exactly four holds.
std::vector<std::string> split_all(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // i is assigned in the condition before any use, and start moves past each separator found.
  for (size_t i; (i = s.find(sep, start)) != std::string::npos; start = i + 1) parts.push_back(s.substr(start, i - start));
  parts.push_back(s.substr(start));
  return parts;
}

// The integer rule of "key=value" input: sign, digits, underscores between
// digits, blanks around; a value too large for 64 bits is no port.
std::optional<long long> as_port(const std::string& text) {
  // Only an integer result counts: "8080" gives 8080, while text that converts to anything else
  // gives nullopt.
  Json v = convert_to_nearest_type(text);
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<long long>();
}

// A null, missing or non-array value is treated as an empty list.
Json rules_list(const Json& current) { return current.is_array() ? current : Json::array(); }

// Both comparisons are JSON equality, so the port must be passed as an integer Json; a string "80"
// would not match a stored 80.
bool same_forward(const Json& rule, const std::string& proto, const Json& port) {
  return rule.is_object() && rule.value("proto", Json()) == Json(proto) && rule.value("listen_port", Json()) == port;
}

}  // namespace

// The split is at the first '=', so later '=' characters stay in the target. "net" gives
// masquerade with a null snat_to, "net=addr" gives mode snat, and "=addr" or "net=" throw.
Json parse_snat(const std::string& spec) {
  auto eq = spec.find('=');
  std::string source = spec.substr(0, eq);
  bool has_target = eq != std::string::npos;
  std::string target = has_target ? spec.substr(eq + 1) : std::string();
  if (source.empty() || (has_target && target.empty())) throw CommandError("Invalid SNAT spec: " + quoted(spec));
  if (!has_target) return Json{{"source_cidr", spec}, {"mode", "masquerade"}, {"snat_to", nullptr}};
  return Json{{"source_cidr", source}, {"mode", "snat"}, {"snat_to", target}};
}

Json parse_forward(const std::string& spec) {
  std::string rest = spec;
  // The suffix is stripped before '@' is looked for, so "+nat" is only recognised as the very last
  // part of the spec.
  bool full_nat = rest.size() >= 4 && rest.compare(rest.size() - 4, 4, "+nat") == 0;
  if (full_nat) rest.resize(rest.size() - 4);
  auto at = rest.find('@');
  std::string body = rest.substr(0, at);
  bool has_public = at != std::string::npos;
  std::string public_ip = has_public ? rest.substr(at + 1) : std::string();
  auto parts = split_all(body, ':');
  // A to_host containing ':' produces more than four parts and is rejected here.
  if (parts.size() != 4 || !is_proto(parts[0]) || (has_public && public_ip.empty()))
    throw CommandError("Invalid forward spec: " + quoted(spec) + " (expected " + kForwardGrammar + ")");
  // Ports are converted only after the structure passes, so a malformed spec reports the grammar
  // rather than a port error.
  auto listen_port = as_port(parts[1]);
  auto to_port = as_port(parts[3]);
  if (!listen_port || !to_port) throw CommandError("Invalid port in forward spec: " + quoted(spec));
  // For example, "udp:53:dns:5353@pub" gives proto udp, listen_port 53, to_host dns, to_port 5353
  // and public_ip pub. public_ip is always present and is null without '@', while full_nat appears
  // only when the suffix was given.
  Json forward{{"proto", parts[0]},
               {"public_ip", has_public ? Json(public_ip) : Json(nullptr)},
               {"listen_port", *listen_port},
               {"to_host", parts[2]},
               {"to_port", *to_port}};
  if (full_nat) forward["full_nat"] = true;
  return forward;
}

// Accepts only plain digits after the first ':'. Signs, underscores and blanks are rejected,
// unlike as_port, and "tcp", "tcp:" and "tcp:80:x" all throw. The port is kept as text.
ForwardKey parse_forward_key(const std::string& listen) {
  auto colon = listen.find(':');
  std::string proto = listen.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : listen.substr(colon + 1);
  bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!is_proto(proto) || !digits)
    throw CommandError("Invalid forward key: " + quoted(listen) + " (expected <tcp|udp>:<listen_port>)");
  return {proto, port};
}

// Every entry with the same source_cidr is dropped, duplicates included, while non-object entries
// are kept. A replaced rule therefore moves to the end of the list.
Json snat_rules_with(const Json& current, const Json& rule) {
  Json out = Json::array();
  for (const auto& r : rules_list(current))
    if (!(r.is_object() && r.value("source_cidr", Json()) == rule["source_cidr"])) out.push_back(r);
  out.push_back(rule);
  return out;
}

// All matching entries are removed; nullopt tells the caller that no rule had this source_cidr.
std::optional<Json> snat_rules_without(const Json& current, const std::string& source_cidr) {
  Json out = Json::array();
  bool removed = false;
  for (const auto& r : rules_list(current)) {
    if (r.is_object() && r.value("source_cidr", Json()) == Json(source_cidr)) removed = true;
    else out.push_back(r);
  }
  if (!removed) return std::nullopt;
  return out;
}

// proto must be a string, as parse_forward produces. public_ip is not part of the key, so a
// forward on the same proto and port replaces one bound to a different public address.
Json forwards_with(const Json& current, const Json& forward) {
  Json out = Json::array();
  std::string proto = forward["proto"].get<std::string>();
  for (const auto& f : rules_list(current))
    if (!same_forward(f, proto, forward["listen_port"])) out.push_back(f);
  out.push_back(forward);
  return out;
}

std::optional<Json> forwards_without(const Json& current, const ForwardKey& key) {
  // Digits beyond 64 bits name no stored port.
  auto port = as_port(key.port);
  Json out = Json::array();
  bool removed = false;
  for (const auto& f : rules_list(current)) {
    // A port that did not convert matches nothing, so every entry is kept and the result is
    // nullopt.
    if (port && same_forward(f, key.proto, Json(*port))) removed = true;
    else out.push_back(f);
  }
  if (!removed) return std::nullopt;
  return out;
}

}  // namespace zandrel
