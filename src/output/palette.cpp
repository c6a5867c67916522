/*
 * Maps colour names to SGR parameters by searching a fixed table, and paint builds one escape
 * sequence from them, optionally bold, with a reset after the text.
 */
#include "output/palette.hpp"

#include <utility>

#include "output/console.hpp"

namespace zandrel {

std::string color_sgr(std::string_view name) {
  // The standard colours, then the palette entries widgets use by name.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"black", "30"},           {"red", "31"},          {"green", "32"},       {"yellow", "33"},
      {"blue", "34"},            {"magenta", "35"},      {"cyan", "36"},        {"white", "37"},
      {"grey37", "38;5;59"},     {"grey50", "38;5;244"}, {"grey58", "38;5;246"}, {"grey70", "38;5;249"},
      {"grey80", "38;5;252"},    {"grey93", "38;5;255"}, {"sky_blue1", "38;5;117"},
      {"sky_blue2", "38;5;111"}, {"deep_sky_blue1", "38;5;39"},
  };
  for (const auto& [n, code] : kNames)
    if (n == name) return std::string(code);
  return {};
}

std::string paint(std::string_view text, std::string_view color, std::FILE* stream, bool bold) {
  if (text.empty() || !color_enabled(stream)) return std::string(text);
  std::string code = color_sgr(color);
  // Bold goes first: grey50 gives "1;38;5;244", and bold with no known colour gives "1" alone.
  if (bold) code = code.empty() ? "1" : "1;" + code;
  // An unknown name without bold leaves the text untouched instead of emitting an empty sequence.
  if (code.empty()) return std::string(text);
  return "\x1b[" + code + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace zandrel
