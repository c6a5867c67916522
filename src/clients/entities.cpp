#include "clients/entities.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "utils/errors.hpp"
#include "clients/encryptor.hpp"
#include "output/table.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"
#include "utils/json_read.hpp"
#include "utils/url.hpp"
#include "utils/json_integers.hpp"

namespace zandrel {

std::shared_ptr<CollectionBaseClient> get_user_api_client(const AuthData& auth, std::pair<double, double> timeouts) {
  auto http = std::make_shared<HttpClient>(timeouts.first, timeouts.second);
  IamAuthParams p;
  static_cast<Credentials&>(p) = auth;
  p.http_client = http;
  auto authenticator = std::make_shared<CoreIamAuthenticator>(auth.endpoint, p);
  return std::make_shared<CollectionBaseClient>(auth.endpoint, http, authenticator);
}

Json list_entities(CollectionBaseClient& client, const std::string& collection, const Json& filters) {
  return client.filter(collection, filters);
}

namespace {

// The single entity of that name, listed; nullopt when there is none.
std::optional<Json> listed_by_name(CollectionBaseClient& client, const std::string& collection, const std::string& name) {
  Json found = client.filter(collection, Json{{"name", name}});
  if (!found.is_array()) found = Json::array();
  if (found.size() > 1) throw EntityError("Multiple entities (" + collection + ") with name " + name + " found");
  if (found.empty()) return std::nullopt;
  return found[0];
}

Json find_by_name(CollectionBaseClient& client, const std::string& collection, const std::string& name) {
  auto found = listed_by_name(client, collection, name);
  if (!found) throw EntityError("entity (" + collection + ") with name " + name + " not found");
  return *found;
}

std::string uuid_of(const Json& entity) {
  auto it = entity.find("uuid");
  if (it != entity.end() && it->is_string()) return it->get<std::string>();
  throw ValueError("the platform returned a record without a uuid");
}

}  // namespace

std::string resolve_entity_uuid(CollectionBaseClient& client, const std::string& collection,
                                const std::string& uuid_or_name) {
  if (is_valid_uuid(uuid_or_name)) return uuid_or_name;
  return uuid_of(find_by_name(client, collection, uuid_or_name));
}

Json get_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name) {
  if (is_valid_uuid(uuid_or_name)) return client.get(collection, uuid_or_name);
  return find_by_name(client, collection, uuid_or_name);
}

std::optional<Json> find_entity(CollectionBaseClient& client, const std::string& collection,
                                const std::string& uuid_or_name) {
  if (!is_valid_uuid(uuid_or_name)) return listed_by_name(client, collection, uuid_or_name);
  try {
    return client.get(collection, uuid_or_name);
  } catch (const HttpNotFound&) {
    return std::nullopt;
  }
}

Json add_entity(CollectionBaseClient& client, const std::string& collection, const Json& body, bool handle_conflict_error) {
  try {
    return client.create(collection, body);
  } catch (const HttpConflict&) {
    if (!handle_conflict_error) throw;
    throw EntityError("Already exists: " + cell_text(body));
  }
}

Json update_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name,
                   const Json& fields) {
  return client.update(collection, resolve_entity_uuid(client, collection, uuid_or_name), fields);
}

void delete_entity(CollectionBaseClient& client, const std::string& collection, const std::string& uuid_or_name) {
  client.remove(collection, resolve_entity_uuid(client, collection, uuid_or_name));
}

void action_entity(CollectionBaseClient& client, const std::string& collection, const std::string& action,
                   const std::string& uuid, bool invoke, const Json& arguments) {
  try {
    client.do_action(collection, action, uuid, invoke, arguments);
  } catch (const HttpNotFound&) {
    throw EntityError("UUID " + uuid + " not found");
  }
}

std::string add_fields_to_url(const std::string& collection, const std::vector<std::string>& fields) {
  if (fields.empty()) return collection;
  std::vector<std::string> parts;
  for (const auto& f : fields) parts.push_back("fields=" + percent_encode(f, true));
  return collection + (collection.find('?') == std::string::npos ? "?" : "&") + join(parts, "&");
}

std::string fill_collection(const std::string& collection, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t i = 0;
  while (i < collection.size()) {
    size_t open = collection.find('{', i);
    if (open == std::string::npos) break;
    size_t close = collection.find('}', open);
    if (close == std::string::npos) break;
    auto it = values.find(collection.substr(open + 1, close - open - 1));
    out += collection.substr(i, open - i);
    out += it != values.end() ? it->second : collection.substr(open, close - open + 1);
    i = close + 1;
  }
  return out + collection.substr(i);
}

std::string uuid_from_ref(const std::string& ref) {
  std::string r = ref;
  while (!r.empty() && r.back() == '/') r.pop_back();
  auto slash = r.rfind('/');
  return slash == std::string::npos ? r : r.substr(slash + 1);
}

// ------------------------------------------------------------------ values

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; the underscores removed.
// Returns false when the underscores are misplaced.
bool strip_digit_underscores(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
      continue;
    }
    out += s[i];
  }
  return true;
}

std::optional<Json> as_integer(const std::string& text) {
  std::string s = trim(text), digits;
  if (s.empty()) return std::nullopt;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start >= s.size() || !is_digit(s[start])) return std::nullopt;
  for (size_t i = start; i < s.size(); ++i)
    if (!is_digit(s[i]) && s[i] != '_') return std::nullopt;
  if (!strip_digit_underscores(s, digits)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno != ERANGE) return Json(v);
  if (digits[0] != '-') {
    errno = 0;
    unsigned long long u = std::strtoull(digits.c_str(), &end, 10);
    if (errno != ERANGE) return Json(u);
  }
  // Beyond 64 bits: a number with every digit, never a rounded float.
  std::size_t first = digits.find_first_not_of("+-0");
  return big_integer_json((digits[0] == '-' ? "-" : "") + digits.substr(first));
}

std::optional<Json> as_number(const std::string& text) {
  std::string s = trim(text), clean;
  if (s.empty()) return std::nullopt;
  std::string body = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  std::string word = to_lower(body);
  if (word == "inf" || word == "infinity" || word == "nan") {
    double v = word == "nan" ? std::nan("") : INFINITY;
    return Json(s[0] == '-' ? -v : v);
  }
  // Decimal digits, one point, an exponent: nothing else (no hex forms).
  for (char c : body)
    if (!is_digit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-' && c != '_') return std::nullopt;
  if (!strip_digit_underscores(s, clean)) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end == clean.c_str() || *end != '\0') return std::nullopt;
  return Json(v);
}

}  // namespace

Json convert_to_nearest_type(const std::string& text) {
  std::string lower = to_lower(text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (auto i = as_integer(text)) return *i;
  if (auto d = as_number(text)) return *d;
  if (text.size() >= 2 && ((text.front() == '[' && text.back() == ']') || (text.front() == '{' && text.back() == '}'))) {
    // Too deep is an error; other bad JSON stays text.
    check_json_nesting(text, "the value");
    if (Json v; try_parse_json(text, v)) return v;
  }
  return text;
}

namespace {

// Arguments go out as JSON, which holds only UTF-8 text.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2)) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    if (n == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0)) return false;  // overlong, surrogates
    }
    if (n == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xf0 && d < 0x90) || c > 0xf4 || (c == 0xf4 && d >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

Json convert_input_multiply(const std::vector<std::string>& params) {
  Json out = Json::object();
  for (const auto& param : params) {
    auto eq = param.find('=');
    if (eq == std::string::npos)
      throw InvalidVariableError("Invalid variable format: '" + param + "'. Expected 'key=value'.");
    std::string key = param.substr(0, eq);
    if (!valid_utf8(param))
      throw InvalidVariableError("Invalid variable format: '" + param + "'. It is not UTF-8 text.");
    try {
      out[key] = convert_to_nearest_type(param.substr(eq + 1));
    } catch (const ValueError& e) {
      throw ValueError("Invalid value of '" + key + "': " + e.what());
    }
  }
  return out;
}

Json load_yaml(const std::filesystem::path& path) { return yaml_load(read_text_file(path)); }

void dump_yaml(const Json& document, std::ostream& out) { out << yaml_dump(document); }

}  // namespace zandrel
