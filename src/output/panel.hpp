// A framed box of key/value lines with a title in its top border, as wide
// as its content.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "output/console.hpp"

namespace zandrel {

struct PanelRow {
  std::string key;    // shown bold cyan
  std::string value;
  Color value_color = Color::None;
};

// Rounded box in `border` colour; the title bold in `border` colour; keys in
// one column, values two blanks after the longest key.
std::string render_panel(const std::string& title, const std::vector<PanelRow>& rows, Color border, bool colors_on);

}  // namespace zandrel
