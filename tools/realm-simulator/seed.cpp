// Seeds: the state a simulator starts from, in YAML or JSON.
//
//   settings:    {access_ttl: 60, refresh_ttl: 600}
//   collections: [/v1/extra/things/]          # served as plain record stores
//   users:       [{username: admin, password: secret, otp_secret: ..., otp_codes: [...]}]
//   records:     {/v1/iam/projects/: [{name: demo}], ...}
#include "sim.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace realm_sim {

namespace {

// Gives a plain YAML scalar a JSON type by trying booleans, nulls, whole numbers and then
// decimals, and otherwise keeps it as text. For example "42" becomes 42, and "1e3" fails the
// whole-number parse but becomes 1000.0. "1.2.3" passes the character check, but strtod stops at
// the second dot, so it stays text.
json scalar_to_json(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return s;  // quoted: always text
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  long long i = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && end == s.data() + s.size()) return i;
  // Limiting the text to these characters keeps strtod from accepting words such as inf or nan and
  // hex forms. Requiring at least one digit keeps a lone "+" or "." as text.
  if (s.find_first_not_of("0123456789+-.eE") == std::string::npos && s.find_first_of("0123456789") != std::string::npos) {
    char* stop = nullptr;
    double d = std::strtod(s.c_str(), &stop);
    if (stop && *stop == '\0') return d;
  }
  return s;
}

json yaml_to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return scalar_to_json(n);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& e : n) out.push_back(yaml_to_json(e));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      // Keys stay raw text and are never typed the way values are.
      for (const auto& kv : n) out[kv.first.Scalar()] = yaml_to_json(kv.second);
      return out;
    }
    default:
      // Null and undefined nodes become JSON null.
      return nullptr;
  }
}

// Passwords and codes are texts even when YAML reads them as numbers.
void as_text(json& rec, const std::string& key) {
  if (!rec.contains(key)) return;
  // A number is turned back into its JSON spelling. An unquoted 0123 was already read as 123 by
  // scalar_to_json, so it becomes "123".
  auto fix = [](json& v) {
    if (v.is_number()) v = v.dump();
  };
  if (rec[key].is_array()) {
    for (auto& e : rec[key]) fix(e);
  } else {
    fix(rec[key]);
  }
}

}  // namespace

json parse_seed_text(const std::string& text) {
  // JSON is tried first without exceptions. Only text that is not JSON goes to the YAML reader,
  // whose errors surface as YAML::Exception.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) doc = yaml_to_json(YAML::Load(text));
  // An empty file, or the JSON text null, yields an empty seed rather than an error.
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) throw std::runtime_error("a seed must be a mapping");
  return doc;
}

json load_seed_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read seed file " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    return parse_seed_text(ss.str());
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("seed file " + path + ": " + e.what());
  }
}

void apply_seed(Sim& sim, const json& seed) {
  // Sections apply in a fixed order (settings, extra collections, users, records), so records can
  // target collections declared in the same seed.
  if (auto it = seed.find("settings"); it != seed.end()) {
    if (!it->is_object()) throw std::runtime_error("seed: settings must be a mapping");
    // get<double> throws a json type error when the value is not a number.
    if (it->contains("access_ttl")) sim.settings.access_ttl = (*it)["access_ttl"].get<double>();
    if (it->contains("refresh_ttl")) sim.settings.refresh_ttl = (*it)["refresh_ttl"].get<double>();
    // Kept as a double and truncated toward zero when an SSH key is created, so 2.7 gives 2 reads.
    if (it->contains("ssh_key_reads")) sim.settings.ssh_key_reads = (*it)["ssh_key_reads"].get<double>();
  }
  if (auto it = seed.find("collections"); it != seed.end()) {
    for (const auto& path : *it) {
      auto p = path.get<std::string>();
      if (p.empty() || p.front() != '/' || p.back() != '/')
        throw std::runtime_error("seed: collection path " + p + " must begin and end with '/'");
      // A path that is already served keeps its existing spec, so a seed cannot replace a built-in
      // collection's hooks.
      if (!sim.spec_for(p)) {
        CollectionSpec s;
        s.path = p;
        sim.add_collection(s);
      }
    }
  }
  if (auto it = seed.find("users"); it != seed.end()) {
    // Each user is taken by value, so the normalizing below never changes the seed document.
    for (json u : *it) {
      if (!u.is_object() || !u.contains("username")) throw std::runtime_error("seed: every user needs a username");
      for (const char* k : {"password", "otp_secret", "otp_code", "otp_codes", "username", "login"}) as_text(u, k);
      if (u.contains("otp_code")) {
        // A single otp_code is folded into a one-element otp_codes list.
        u["otp_codes"] = json::array({u["otp_code"]});
        u.erase("otp_code");
      }
      // OTP is switched on when OTP material is present, unless the seed sets otp_enabled itself,
      // including to false.
      if ((u.contains("otp_secret") || u.contains("otp_codes")) && !u.contains("otp_enabled")) u["otp_enabled"] = true;
      // insert_raw runs no hooks and no reference or uniqueness checks, and it assigns a uuid when
      // none is given.
      sim.insert_raw("/v1/iam/users/", u);
    }
  }
  if (auto it = seed.find("records"); it != seed.end()) {
    if (!it->is_object()) throw std::runtime_error("seed: records must map collection paths to lists");
    for (auto c = it->begin(); c != it->end(); ++c) {
      if (!c.value().is_array()) throw std::runtime_error("seed: records of " + c.key() + " must be a list");
      for (const auto& rec : c.value()) {
        if (!rec.is_object()) throw std::runtime_error("seed: records of " + c.key() + " must be mappings");
        // A key may be a concrete nested path. insert_raw throws when no template matches it
        // exactly.
        sim.insert_raw(c.key(), rec);
      }
    }
  }
}

}  // namespace realm_sim
