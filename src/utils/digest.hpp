// SHA-256 digests as lower-case hex, of text or of a file read in pieces.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace zandrel {

std::string sha256_hex(std::string_view text);

// Reads the file in 64 KiB pieces; a file that cannot be read
// raises the usual file error (see throw_os_error).
std::string file_sha256_hex(const std::filesystem::path& path);

}  // namespace zandrel
