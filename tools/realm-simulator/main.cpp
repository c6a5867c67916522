// realm-simulator: serves in-memory realm services over HTTP for tests and
// demos. See README.md for the flags, the seed format and the /__sim/ endpoints.
#include "sim.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace realm_sim {
namespace {

// The store and settings as they stood right after the seed file and the TTL flags were applied; a
// reset with a state argument goes back to this. Seeds posted later through /__sim/seed do not
// change it.
struct Seeded {
  std::map<std::string, std::vector<json>> store;
  Settings settings;
};

// Splits the raw target after '?' on '&', keeping order and repeated keys and skipping empty
// pairs. A key without '=' gets an empty value, so "?a=1&&b" gives (a,"1") and (b,"").
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string qs = target.substr(q + 1);
  size_t i = 0;
  while (i < qs.size()) {
    size_t j = qs.find('&', i);
    if (j == std::string::npos) j = qs.size();
    auto pair = qs.substr(i, j - i);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      out.emplace_back(url_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
    }
    i = j + 1;
  }
  return out;
}

// Null for an empty body, a parsed form for form posts, parsed JSON when the body parses, and
// otherwise the raw text, since the non-throwing parse returns a discarded value.
json log_body(const Call& call) {
  if (call.body.empty()) return nullptr;
  // rfind at position 0 is a prefix test, so a type with parameters such as "; charset=utf-8"
  // still counts as a form.
  if (call.content_type.rfind("application/x-www-form-urlencoded", 0) == 0) return parse_form(call.body);
  json j = json::parse(call.body, nullptr, false);
  return j.is_discarded() ? json(call.body) : j;
}

// Query values are gathered into one array per key, so "?a=1&a=2" logs {"a":["1","2"]}. Only three
// headers are kept; they are looked up by their lower-case names, which is how the handler stores
// them, and shown in their usual case.
json log_entry(const Call& call, int status) {
  json query = json::object();
  for (auto& [k, v] : call.query) query[k].push_back(v);
  json headers = json::object();
  for (auto [lower, shown] : {std::pair<const char*, const char*>{"authorization", "Authorization"},
                              {"x-otp", "X-OTP"},
                              {"content-type", "Content-Type"}}) {
    auto it = call.headers.find(lower);
    if (it != call.headers.end()) headers[shown] = it->second;
  }
  return json{{"method", call.method}, {"path", call.path}, {"query", query},
              {"headers", headers},    {"body", log_body(call)}, {"status", status}};
}

// Serves the /__sim/ endpoints by method and the rest of the path. arg returns the first query
// value for a key, or an empty string when the key is absent.
Reply control(Sim& sim, const Seeded& seeded, Call& call) {
  const std::string what = call.path.substr(std::string("/__sim/").size());
  auto arg = [&](const std::string& key) {
    for (auto& [k, v] : call.query)
      if (k == key) return v;
    return std::string();
  };
  // Only non-control calls are logged, so this shows client traffic alone.
  if (call.method == "GET" && what == "requests") return Reply{200, sim.request_log, {}};
  if (call.method == "GET" && what == "stats") {
    json out = json::object();
    out["requests"] = sim.request_log.size();
    // The two token counters start at 0 so they are present even before any token call; real
    // counters then overwrite them.
    for (const char* k : {"token_requests", "tokens_issued"}) out[k] = 0;
    for (auto& [k, v] : sim.counters) out[k] = v;
    return Reply{200, out, {}};
  }
  if (call.method == "GET" && what == "store") return Reply{200, sim.dump_store(), {}};
  if (call.method == "GET" && what == "otp") {
    // The code an authenticator app would show now (or at Unix time `at`).
    std::string secret = arg("secret");
    if (secret.empty()) {
      // If several users share the username, the last one with a text otp_secret wins.
      for (json* u : sim.filter("/v1/iam/users/", "username", arg("username")))
        if (u->contains("otp_secret") && (*u)["otp_secret"].is_string()) secret = (*u)["otp_secret"].get<std::string>();
      if (secret.empty()) return error_reply(404, "not_found", "No user " + arg("username") + " with an OTP secret");
    }
    // Dividing by 30 gives the TOTP step. std::stoll throws on text that is not a number or is out
    // of range, and totp_code throws on a secret that is not base32; both end as a 400 here.
    long long at = std::time(nullptr);
    try {
      if (!arg("at").empty()) at = std::stoll(arg("at"));
      return Reply{200, json{{"code", totp_code(secret, at / 30)}}, {}};
    } catch (const std::exception& e) {
      return error_reply(400, "bad_request", e.what());
    }
  }
  // The log and counters are always cleared; the store, settings and tokens are only rolled back
  // when state is given and is not "0".
  if (call.method == "POST" && what == "reset") {
    sim.request_log = json::array();
    sim.counters.clear();
    if (!arg("state").empty() && arg("state") != "0") {
      sim.restore(seeded.store);
      sim.settings = seeded.settings;
      sim.drop_tokens();
    }
    return Reply{204, nullptr, {}};
  }
  if (call.method == "POST" && what == "seed") {
    try {
      // The seed is applied on top of whatever is stored now and does not update `seeded`.
      apply_seed(sim, parse_seed_text(call.body));
    } catch (const std::exception& e) {
      return error_reply(400, "bad_request", e.what());
    }
    return Reply{204, nullptr, {}};
  }
  if (call.method == "POST" && what == "settings") {
    // An empty body counts as {}; text that fails to parse becomes a discarded value, which is not
    // an object and gets a 400.
    json body = json::parse(call.body.empty() ? std::string("{}") : call.body, nullptr, false);
    if (!body.is_object()) return error_reply(400, "bad_request", "The body must be a JSON object");
    // Keys that are absent stay as they are, null clears a limit, and a number sets it. A bad
    // value stops the loop, but keys handled before it have already been changed.
    for (auto [key, field] : {std::pair<const char*, std::optional<double>*>{"access_ttl", &sim.settings.access_ttl},
                              {"refresh_ttl", &sim.settings.refresh_ttl},
                              {"ssh_key_reads", &sim.settings.ssh_key_reads}}) {
      if (!body.contains(key)) continue;
      if (body[key].is_null()) field->reset();
      else if (body[key].is_number()) *field = body[key].get<double>();
      else return error_reply(400, "bad_request", std::string(key) + " must be a number or null");
    }
    // The reply shows all three settings, with null for the unset ones.
    auto shown = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    return Reply{200, json{{"access_ttl", shown(sim.settings.access_ttl)}, {"refresh_ttl", shown(sim.settings.refresh_ttl)},
                           {"ssh_key_reads", shown(sim.settings.ssh_key_reads)}}, {}};
  }
  if (call.method == "POST" && what == "expire") {
    std::string which = arg("tokens").empty() ? "all" : arg("tokens");
    if (which != "all" && which != "access" && which != "refresh")
      return error_reply(400, "bad_request", "tokens must be access, refresh or all");
    // The first flag is for access tokens and the second for refresh tokens: "all" expires both,
    // "access" gives (true,false) and "refresh" gives (false,true).
    sim.expire_tokens(which != "refresh", which != "access");
    return Reply{204, nullptr, {}};
  }
  return error_reply(404, "not_found", "Path " + call.path + " not found");
}

// Writes to a side file and renames it over the target, so a process polling the path finds either
// no file or the whole port line. Returns false when the flush or the rename fails.
bool write_port_file(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace
}  // namespace realm_sim

int main(int argc, char** argv) {
  using namespace realm_sim;
  CLI::App app{"Serves in-memory realm services over HTTP for tests and demos."};
  std::string host = "127.0.0.1", seed_path, port_file;
  int port = 0;
  // -1 marks a flag that was not given; the NonNegativeNumber checks make sure a given value can
  // never be confused with it.
  double access_ttl = -1, refresh_ttl = -1;
  app.add_option("--host", host, "Address to listen on")->capture_default_str();
  app.add_option("--port", port, "TCP port; 0 picks a free one")->check(CLI::Range(0, 65535))->capture_default_str();
  app.add_option("--seed", seed_path, "YAML or JSON file with the initial users and records")->check(CLI::ExistingFile);
  app.add_option("--access-ttl", access_ttl, "Lifetime of issued access tokens in seconds, whatever clients ask for")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--refresh-ttl", refresh_ttl, "Lifetime of issued refresh tokens in seconds, whatever clients ask for")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--port-file", port_file, "Write the port to this file once listening");
  CLI11_PARSE(app, argc, argv);

  Sim sim;
  Seeded seeded;
  try {
    // A bad seed file ends the process with status 1 before anything listens.
    if (!seed_path.empty()) apply_seed(sim, load_seed_file(seed_path));
  } catch (const std::exception& e) {
    std::cerr << "realm-simulator: " << e.what() << "\n";
    return 1;
  }
  if (access_ttl >= 0) sim.settings.access_ttl = access_ttl;
  if (refresh_ttl >= 0) sim.settings.refresh_ttl = refresh_ttl;
  // The snapshot is taken after the TTL flags so that a reset with state keeps them.
  seeded.store = sim.snapshot();
  seeded.settings = sim.settings;

  // Signals are taken by one thread so that stopping the server happens
  // outside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the signal mask, so this has to come before any thread starts. Otherwise a
  // server thread could take SIGINT and its default action would end the process without stopping
  // the server.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server svr;
  // Headers and body go out in separate writes; without this, Nagle and
  // delayed ACKs hold every keep-alive answer back by tens of milliseconds.
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1000);
  // Turns each request into a Call with lower-cased header names, and answers it.
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    Call call;
    call.method = req.method;
    call.path = req.path;
    call.query = parse_query(req.target);
    call.body = req.body;
    for (auto& [k, v] : req.headers) call.headers.emplace(to_lower(k), v);
    call.content_type = req.get_header_value("Content-Type");
    Reply reply;
    // The lock covers handling and logging, so requests reach the simulator one at a time.
    std::lock_guard<std::recursive_mutex> lock(sim.mutex);
    bool is_control = call.path.rfind("/__sim/", 0) == 0;
    try {
      // An exception from any handler becomes a 500 carrying its message.
      reply = is_control ? control(sim, seeded, call) : sim.handle(call);
    } catch (const std::exception& e) {
      reply = error_reply(500, "internal_error", e.what());
    }
    if (!is_control) {
      sim.request_log.push_back(log_entry(call, reply.status));
    }
    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    // A null reply body, as for a 204, sends no content.
    if (!reply.body.is_null()) res.set_content(reply.body.dump(), "application/json");
  };
  // The ".*" pattern sends every path of these five methods to the one handler; other methods are
  // not registered.
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  svr.Delete(".*", handler);

  // bind_to_any_port returns the chosen port, or a negative number on failure. Both kinds of
  // failure are turned into 0 and reported below.
  if (port == 0) {
    port = svr.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!svr.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::cerr << "realm-simulator: cannot listen on " << host << "\n";
    return 1;
  }
  // std::endl flushes, so a parent reading stdout sees the line at once.
  std::cout << "listening on " << host << ":" << port << std::endl;
  if (!port_file.empty() && !write_port_file(port_file, port)) {
    std::cerr << "realm-simulator: cannot write " << port_file << "\n";
    return 1;
  }

  // Waits for SIGINT or SIGTERM; svr.stop makes listen_after_bind return so main can join this
  // thread.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    svr.stop();
  });
  // Blocks until the server stops; it returns false when serving fails.
  bool ok = svr.listen_after_bind();
  if (!ok) {
    std::cerr << "realm-simulator: the server stopped unexpectedly\n";
    // The stopper waits for a signal; send it one so the process can end.
    kill(getpid(), SIGTERM);
  }
  stopper.join();
  return ok ? 0 : 1;
}
