#include "utils/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>

#include "utils/safe_text.hpp"

namespace zandrel::log {

namespace {

bool g_verbose = false;

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("zandrel", sink);
    lg->set_pattern("%Y-%m-%d %H:%M:%S,%e %^%l%$ %v");
    lg->set_level(g_verbose ? spdlog::level::debug : spdlog::level::warn);
    lg->flush_on(spdlog::level::debug);
    return lg;
  }();
  return *l;
}

bool enabled(spdlog::level::level_enum lvl) { return lvl >= (g_verbose ? spdlog::level::debug : spdlog::level::warn); }

void emit(spdlog::level::level_enum lvl, std::string_view msg) {
  if (!enabled(lvl)) return;
  // Records often quote servers: no secrets, no terminal control sequences.
  logger().log(lvl, "{}", printable(mask_secrets(hide_url_passwords(msg)), true));
}

}  // namespace

void set_verbose(bool on) {
  g_verbose = on;
  logger().set_level(on ? spdlog::level::debug : spdlog::level::warn);
}

bool verbose() { return g_verbose; }

void debug(std::string_view msg) { emit(spdlog::level::debug, msg); }
void info(std::string_view msg) { emit(spdlog::level::info, msg); }
void warning(std::string_view msg) { emit(spdlog::level::warn, msg); }
void error(std::string_view msg) { emit(spdlog::level::err, msg); }

namespace {

// Key names whose values are never logged: anything that mentions one of
// these, in any letter case.
constexpr std::string_view kSensitive[] = {"password", "passwd", "secret", "token", "code", "key",
                                           "otp", "authorization", "cookie", "credential"};

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool space_char(char c) { return c == ' ' || c == '\t'; }

bool icontains(std::string_view word, std::string_view part) {
  if (part.size() > word.size()) return false;
  for (size_t i = 0; i + part.size() <= word.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && std::tolower(static_cast<unsigned char>(word[i + k])) == part[k]) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool starts_with_icase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  return true;
}

}  // namespace

bool is_sensitive_key(std::string_view name) {
  if (name.size() > 256) return false;
  for (auto part : kSensitive)
    if (icontains(name, part)) return true;
  return false;
}

// One pass over the text: a sensitive key followed by ":" or "=" has its
// value replaced. Values are a quoted string (to its closing quote), a
// header value (after an optional "Bearer "/"Basic " scheme, to the end of
// the line or entry) or a bare word. No backtracking: the cost stays linear
// whatever the input.
std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!word_char(text[i])) {
      out += text[i++];
      continue;
    }
    size_t start = i;
    while (i < n && word_char(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    out.append(word);
    if (!is_sensitive_key(word)) continue;
    // Optional closing quote of a JSON or Python-style key, then blanks.
    size_t j = i;
    if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < n && space_char(text[j])) ++j;
    if (j >= n || (text[j] != ':' && text[j] != '=')) continue;
    char sep = text[j++];
    while (j < n && space_char(text[j])) ++j;
    out.append(text.substr(i, j - i));
    i = j;
    if (i >= n) break;
    char c = text[i];
    if (c == '"' || c == '\'') {
      // A quoted value: skip to the unescaped closing quote (or the end).
      size_t k = i + 1;
      while (k < n && text[k] != c) k += (text[k] == '\\' && k + 1 < n) ? 2 : 1;
      out += c;
      out += "***";
      if (k < n) out += c;
      i = k < n ? k + 1 : n;
      continue;
    }
    if (c == '{' || c == '[') continue;  // a nested value: its own keys decide
    if (sep == ':') {
      // A header value keeps its scheme word.
      for (std::string_view scheme : {"bearer ", "basic ", "token "}) {
        if (starts_with_icase(text, i, scheme)) {
          out.append(text.substr(i, scheme.size()));
          i += scheme.size();
          break;
        }
      }
    }
    size_t k = i;
    const std::string_view stop = sep == ':' ? std::string_view(",}]\r\n") : std::string_view("&,;) \t\r\n\"'}");
    while (k < n && stop.find(text[k]) == std::string_view::npos) ++k;
    if (k > i) out += "***";
    i = k;
  }
  return out;
}

}  // namespace zandrel::log
