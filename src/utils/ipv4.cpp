/*
 * Parses and prints dotted-quad IPv4 text. parse_quad turns exactly four decimal groups into one
 * 32-bit value, first group highest, and quad prints such a value back; mask_of gives the netmask
 * for a prefix length. IPv4Network::parse splits at the first '/', reads the prefix and refuses an
 * address with host bits set, which lets at and contains rely on a clear network address.
 */
#include "utils/ipv4.hpp"

#include <charconv>
#include <optional>

#include "utils/errors.hpp"

namespace zandrel {

namespace {

std::optional<uint32_t> parse_quad(std::string_view text) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int group = 0; group < 4; ++group) {
    size_t end = text.find('.', pos);
    // The last group must run to the end of the text, so a fifth group ("1.2.3.4.5") is refused.
    if (group == 3) {
      if (end != std::string_view::npos) return std::nullopt;
      end = text.size();
    } else if (end == std::string_view::npos) {
      return std::nullopt;
    }
    auto part = text.substr(pos, end - pos);
    // One to three decimal digits; no sign, no blanks, no leading zeros
    // (which some parsers read as octal).
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned octet = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), octet);
    if (ec != std::errc() || p != part.data() + part.size() || octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    pos = end + 1;
  }
  return value;
}

std::string quad(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// Prefix 0 is handled on its own because shifting a 32-bit value by 32 is undefined; /22 shifts by
// 10, leaving the top 22 bits set.
uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

IPv4Address IPv4Address::parse(std::string_view text) {
  auto v = parse_quad(text);
  if (!v) throw ValueError("'" + std::string(text) + "' does not appear to be an IPv4 address");
  return {*v};
}

bool IPv4Address::is_valid(std::string_view text) { return parse_quad(text).has_value(); }

std::string IPv4Address::str() const { return quad(value); }

IPv4Network IPv4Network::parse(std::string_view text) {
  auto slash = text.find('/');
  auto addr = parse_quad(text.substr(0, slash));
  int prefix = 32;
  bool ok = addr.has_value();
  if (ok && slash != std::string_view::npos) {
    auto p = text.substr(slash + 1);
    // The prefix must be one or two digits with nothing after them and lie in 0..32; a '/' with
    // nothing after it fails on p.empty().
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    ok = !p.empty() && p.size() <= 2 && ec == std::errc() && end == p.data() + p.size() && prefix >= 0 && prefix <= 32;
  }
  if (!ok) throw ValueError("'" + std::string(text) + "' does not appear to be an IPv4 network");
  if ((*addr & ~mask_of(prefix)) != 0) throw ValueError(std::string(text) + " has host bits set");
  return {*addr, prefix};
}

std::string IPv4Network::str() const { return quad(address) + "/" + std::to_string(prefix); }

IPv4Address IPv4Network::netmask() const { return {mask_of(prefix)}; }

IPv4Address IPv4Network::at(uint64_t index) const {
  uint64_t size = uint64_t{1} << (32 - prefix);
  if (index >= size) throw ValueError("address index " + std::to_string(index) + " is outside " + str());
  return {static_cast<uint32_t>(address + index)};
}

// Compares the masked address with the stored network address, which parse keeps free of host
// bits.
bool IPv4Network::contains(IPv4Address a) const { return (a.value & mask_of(prefix)) == address; }

}  // namespace zandrel
