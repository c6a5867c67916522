#include "output/qr_code.hpp"

#include <qrencode.h>

#include <memory>

#include "utils/errors.hpp"
#include "utils/lazy_lib.hpp"

namespace zandrel {

namespace {

constexpr const char* kLight = "\x1b[0;37;47m  ";
constexpr const char* kDark = "\x1b[0;37;40m  ";
constexpr const char* kReset = "\x1b[0m";

// Few commands draw a code, so the encoder is not loaded at start-up.
LazyLibrary& qrencode_library() {
  static LazyLibrary lib("the QR code library libqrencode", {"libqrencode.so.4", "libqrencode.so"});
  return lib;
}

}  // namespace

QrSymbol encode_qr(const std::string& text) {
  auto& lib = qrencode_library();
  auto encode = lib.fn<decltype(&QRcode_encodeString)>("QRcode_encodeString");
  auto release = lib.fn<decltype(&QRcode_free)>("QRcode_free");
  // Version 0: the smallest that holds the text; case kept (URIs are
  // case-sensitive).
  std::unique_ptr<QRcode, decltype(release)> code(encode(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), release);
  if (!code) throw ZandrelException("cannot encode the text as a QR code");
  QrSymbol symbol;
  size_t n = static_cast<size_t>(code->width);
  symbol.dark.assign(n, std::vector<bool>(n, false));
  // The low bit of each module byte is its colour.
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x) symbol.dark[y][x] = code->data[y * n + x] & 1;
  return symbol;
}

std::string render_qr(const QrSymbol& symbol) {
  size_t n = symbol.size();
  std::string quiet_line;
  for (size_t i = 0; i < n + 2; ++i) quiet_line += kLight;
  quiet_line += std::string(kReset) + "\n";
  std::string out = quiet_line;
  for (const auto& row : symbol.dark) {
    out += kLight;
    for (bool dark : row) out += dark ? kDark : kLight;
    out += kLight;
    out += std::string(kReset) + "\n";
  }
  return out + quiet_line;
}

}  // namespace zandrel
