// Named colours of the terminal's 256-colour palette, for widgets that pick
// their colours by name ("grey50", "sky_blue1", "cyan", ...).
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace zandrel {

// The SGR parameters of a named colour ("38;5;244" for grey50); empty for
// an unknown name.
std::string color_sgr(std::string_view name);

// `text` in the named colour (and bold) when `stream` takes colours
// (color_enabled), else unchanged.
std::string paint(std::string_view text, std::string_view color, std::FILE* stream, bool bold = false);

}  // namespace zandrel
