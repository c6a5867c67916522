#include "utils/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <regex>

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
  logger().log(lvl, "{}", mask_secrets(msg));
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

std::string mask_secrets(std::string_view text) {
  static const char* keys = "password|passwd|access_token|refresh_token|token|id_token|secret|client_secret|otp|otp_code|private_key|api_key";
  static const std::regex header(R"(((?:authorization|proxy-authorization|x-otp|cookie|x-auth-token)\s*:\s*)((?:basic|bearer)\s+)?[^\r\n,}]*)",
                                 std::regex::icase);
  static const std::regex json_pair(std::string(R"((["'](?:)") + keys + R"()["']\s*:\s*)(["'])(?:\\.|(?!\2).)*\2)",
                                    std::regex::icase);
  static const std::regex form_pair(std::string(R"((^|[?&\s,;(])()") + keys + R"()=[^&\s,;)]*)", std::regex::icase);
  std::string s(text);
  s = std::regex_replace(s, header, "$1$2***");
  s = std::regex_replace(s, json_pair, "$1$2***$2");
  s = std::regex_replace(s, form_pair, "$1$2=***");
  return s;
}

}  // namespace zandrel::log
