// IPv4 addresses and networks in their dotted text forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel {

struct IPv4Address {
  uint32_t value = 0;

  // "10.20.0.1"; throws ValueError "'{text}' does not appear to be an IPv4 address".
  static IPv4Address parse(std::string_view text);
  static bool is_valid(std::string_view text);
  std::string str() const;
  bool operator==(const IPv4Address&) const = default;
};

struct IPv4Network {
  uint32_t address = 0;  // the network address (host bits clear)
  int prefix = 32;

  // "10.20.0.0/22" (a bare address is a /32). Host bits must be clear:
  // "10.20.0.1/22" fails with "10.20.0.1/22 has host bits set".
  static IPv4Network parse(std::string_view text);
  std::string str() const;
  IPv4Address netmask() const;
  // The address at `index` counted from the network address; ValueError
  // when it lies outside the network.
  IPv4Address at(uint64_t index) const;
  bool contains(IPv4Address a) const;
  bool operator==(const IPv4Network&) const = default;
};

}  // namespace zandrel
