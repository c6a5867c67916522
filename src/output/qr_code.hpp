// QR codes drawn on a terminal with background colours, two spaces per
// cell, for authenticator apps to scan.
#pragma once
#include <string>
#include <vector>

namespace zandrel {

// A square symbol; `dark[y][x]` is true for a dark cell.
struct QrSymbol {
  std::vector<std::vector<bool>> dark;
  size_t size() const { return dark.size(); }
};

// `text` at error-correction level L in the smallest version that holds
// it. The encoder library is opened on first use.
QrSymbol encode_qr(const std::string& text);

// One line per row with a quiet zone of one light cell on every side; each
// line ends with the reset sequence and a line break.
std::string render_qr(const QrSymbol& symbol);

}  // namespace zandrel
