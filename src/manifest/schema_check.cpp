/*
 * Checks a document against an OpenAPI-style schema and reports a single violation as a ValueError
 * "{message} in {path}". validate_document first rejects schemas whose references loop back onto
 * the same value. It then converts the schema to draft 4 JSON Schema: annotation keywords are
 * dropped, nullable becomes a null type, readOnly names leave required, and dangling references
 * become a marker enum. It compiles that schema with valijson and validates twice, collecting
 * violations only when the quick pass fails. The library's pattern and properties checks are
 * replaced so every regex runs through PCRE2 with step limits. The collected violations are
 * grouped under their anyOf/oneOf summaries, and one is picked, located in the document and
 * worded.
 */
#include "manifest/schema_check.hpp"

// The validator reports schema problems by exception; without this it
// would print them and abort the process.
#define VALIJSON_USE_EXCEPTIONS 1
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <set>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validation_visitor.hpp>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "utils/errors.hpp"
#include "utils/text.hpp"

namespace zandrel {
namespace {

// `pattern` runs with a step limit: a pattern such as ^(a|a)*$ backtracks
// exponentially, and the library's own engine would hang (or overflow the
// stack on long values).
constexpr uint32_t kPatternStepLimit = 1'000'000;

// Owns the compiled code with pcre2_code_free as its deleter, so a cached pattern is freed when
// its thread's cache is destroyed.
struct CompiledPattern {
  std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> code{nullptr, pcre2_code_free};
};

// Each pattern text is compiled once per thread. The returned reference stays valid because
// unordered_map never moves its elements on rehash. A pattern that fails to compile is not cached,
// so it throws again on every use.
const CompiledPattern& compiled_pattern(const std::string& pattern) {
  thread_local std::unordered_map<std::string, CompiledPattern> cache;
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  int err = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF makes both the pattern and the subject UTF-8; a pattern with invalid UTF-8 fails
  // here.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw ValueError("the pattern '" + pattern + "' is not a valid regular expression: " +
                     reinterpret_cast<const char*>(buf));
  }
  CompiledPattern c;
  c.code.reset(code);
  return cache.emplace(pattern, std::move(c)).first->second;
}

// This is an unanchored search, so "ab" matches "xaby" unless the pattern itself uses ^ and $, as
// JSON Schema's pattern keyword expects. Invalid patterns and runaway matches throw ValueError.
bool pattern_matches(const std::string& pattern, const std::string& text) {
  const CompiledPattern& c = compiled_pattern(pattern);
  // A fresh match context per call carries the step and depth limits.
  std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> ctx(pcre2_match_context_create(nullptr),
                                                                          pcre2_match_context_free);
  pcre2_set_match_limit(ctx.get(), kPatternStepLimit);
  pcre2_set_depth_limit(ctx.get(), 10'000);
  // The match data is sized from the pattern's own capture count.
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
      pcre2_match_data_create_from_pattern(c.code.get(), nullptr), pcre2_match_data_free);
  int rc = pcre2_match(c.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                       ctx.get());
  // A zero return means a match whose captures did not all fit, which still counts as a match.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Long values are cut for the message: a 50-character value shows its first 37 characters plus
  // "...", 40 in all.
  std::string shown = text.size() > 40 ? text.substr(0, 37) + "..." : text;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    throw ValueError("the pattern '" + pattern + "' takes too many steps to check the value '" + shown + "'");
  return false;  // text that is not UTF-8 cannot match
}

}  // namespace
}  // namespace zandrel

// The library's pattern check, for the one adapter the program uses, through
// the step-limited engine above.
template <>
bool valijson::ValidationVisitor<valijson::adapters::NlohmannJsonAdapter>::visit(
    const valijson::constraints::PatternConstraint& constraint) {
  // As in draft 4, the pattern applies only to strings; any other value passes this check.
  if ((m_strictTypes && !m_target.isString()) || !m_target.maybeString()) return true;
  std::string pattern(constraint.getPattern<std::string::allocator_type>());
  if (!zandrel::pattern_matches(pattern, m_target.asString())) {
    // m_results is null on the quick first pass, so text is only recorded while collecting. word()
    // recognises this exact sentence.
    if (m_results) m_results->pushError(m_context, "Failed to match regex specified by 'pattern' constraint.");
    return false;
  }
  return true;
}

// The library matches 'patternProperties' with its own backtracking engine,
// which a hostile pattern or key can hang; this is its properties check with
// the patterns run through the step-limited engine, the rest unchanged.
template <>
bool valijson::ValidationVisitor<valijson::adapters::NlohmannJsonAdapter>::visit(
    const valijson::constraints::PropertiesConstraint& constraint) {
  // Non-objects pass; only object members are checked here.
  if ((m_strictTypes && !m_target.isObject()) || !m_target.maybeObject()) return true;
  bool validated = true;
  std::set<std::string> matched;
  const auto object = m_target.asObject();
  // The library's own helper checks the named properties, adds each matched name to `matched` and
  // clears `validated` on a failure.
  constraint.applyToProperties(ValidatePropertySubschemas(object, m_context, true, m_results != nullptr, true,
                                                          m_strictTypes, m_results, &matched, &validated,
                                                          m_regexesCache));
  // Without collection the first failure settles the answer; while collecting, the checks go on so
  // every violation is recorded.
  if (!validated && !m_results) return false;

  // Every pattern is tried on every member, so one member can be checked against several pattern
  // subschemas. Returning true keeps the iteration going over all patterns.
  constraint.applyToPatternProperties([&](const auto& pattern_property, const valijson::Subschema* subschema) {
    const std::string pattern(pattern_property.c_str());
    for (const auto member : object) {
      if (!zandrel::pattern_matches(pattern, member.first)) continue;
      matched.insert(member.first);
      // The "[name]" context part has the library's format; validate_document later strips the
      // brackets.
      std::vector<std::string> context = m_context;
      context.push_back("[" + member.first + "]");
      ValidationVisitor validator(member.second, context, m_strictTypes, m_results, m_regexesCache);
      if (validator.validateSchema(*subschema)) continue;
      if (m_results)
        m_results->pushError(m_context, "Failed to validate against schema associated with pattern '" + pattern + "'.");
      validated = false;
    }
    return true;
  });

  // Without an additional-properties subschema, every member must have been matched by name or by
  // pattern.
  const valijson::Subschema* additional = constraint.getAdditionalPropertiesSubschema();
  if (!additional) {
    // `matched` holds only member names, so equal counts mean no member is left over.
    if (matched.size() == m_target.getObjectSize()) return validated;
    if (m_results) {
      std::string unwanted;
      for (const auto member : object)
        if (!matched.count(member.first)) {
          // The first unmatched member in object order is named in the message.
          unwanted = member.first;
          break;
        }
      // This sentence must stay equal to the prefix that word() strips to find the member name.
      m_results->pushError(m_context, "Object contains a property that could not be validated using 'properties' "
                                      "or 'additionalProperties' constraints: '" + unwanted + "'.");
    }
    return false;
  }
  // Only members matched neither by name nor by pattern reach the additional subschema.
  for (const auto member : object) {
    if (matched.count(member.first)) continue;
    std::vector<std::string> context = m_context;
    context.push_back("[" + member.first + "]");
    ValidationVisitor validator(member.second, context, m_strictTypes, m_results, m_regexesCache);
    if (!validator.validateSchema(*additional)) {
      if (m_results) m_results->pushError(m_context, "Failed to validate against additional properties schema");
      validated = false;
    }
  }
  return validated;
}

#include <valijson/validator.hpp>

namespace zandrel {

namespace {

using PlainJson = nlohmann::json;

// Treats null, empty containers, an empty string, false and zero as empty. validate_yaml skips any
// such document or schema, so a document of 0 or {} passes any schema.
bool is_empty_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::string: return v.empty() || (v.is_string() && v.get_ref<const std::string&>().empty());
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return v.get<long long>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    default: return false;
  }
}

// Keywords that only annotate, or whose checks the reference behaviour
// doesn't make (formats are annotations unless asked for).
bool dropped_keyword(const std::string& k) {
  // "nullable" is dropped from the output but still read from the source node in convert_node.
  // Dropping "default" means defaults are never checked against their own schema.
  static const char* const names[] = {"nullable", "example", "examples", "format", "readOnly", "writeOnly",
                                      "xml", "externalDocs", "deprecated", "discriminator", "description",
                                      "title", "default"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return k == n; });
}

// Declared ahead because convert_map and convert_node call each other.
PlainJson convert_node(const Json& s);

// The keys here are names, not keywords, so a property called "format" or "description" survives;
// only the values are converted as schemas.
PlainJson convert_map(const Json& m) {
  if (!m.is_object()) return PlainJson(m);
  PlainJson out = PlainJson::object();
  for (const auto& [k, v] : m.items()) out[k] = convert_node(v);
  return out;
}

// Converts one schema object to draft 4; non-objects such as boolean schemas are copied unchanged.
PlainJson convert_node(const Json& s) {
  if (!s.is_object()) return PlainJson(s);
  PlainJson out = PlainJson::object();
  for (const auto& [k, v] : s.items()) {
    if (dropped_keyword(k)) continue;
    // These keywords hold maps from names to schemas.
    if (k == "properties" || k == "patternProperties" || k == "definitions") {
      out[k] = convert_map(v);
    } else if (k == "items" && v.is_array()) {
      PlainJson arr = PlainJson::array();
      for (const auto& item : v) arr.push_back(convert_node(item));
      out[k] = std::move(arr);
    } else if (k == "items" || k == "additionalProperties" || k == "additionalItems" || k == "not") {
      out[k] = convert_node(v);
    } else if ((k == "allOf" || k == "anyOf" || k == "oneOf") && v.is_array()) {
      PlainJson arr = PlainJson::array();
      for (const auto& item : v) arr.push_back(convert_node(item));
      out[k] = std::move(arr);
    } else {
      // Every other keyword, such as $ref, type, enum and required, is copied as it stands.
      out[k] = PlainJson(v);
    }
  }
  // What the platform fills in is never required from the sender.
  if (out.contains("required") && out["required"].is_array() && s.contains("properties") &&
      s["properties"].is_object()) {
    // The source's properties are read because the output has already lost readOnly. For example,
    // required ["id","name"] with id readOnly becomes ["name"], and required ["id"] alone removes
    // the keyword.
    const Json& props = s["properties"];
    PlainJson kept = PlainJson::array();
    for (const auto& name : out["required"]) {
      bool read_only = name.is_string() && props.contains(name.get<std::string>()) &&
                       props[name.get<std::string>()].is_object() &&
                       props[name.get<std::string>()].value("readOnly", false) == true;
      if (!read_only) kept.push_back(name);
    }
    if (kept.empty()) out.erase("required");  // draft 4 wants at least one name
    else out["required"] = std::move(kept);
  }
  // A type "string" becomes ["string","null"], and a type array gains "null" once. Without a type,
  // the schema is wrapped as anyOf [null, schema] and returned at once. An enum also gains null,
  // since draft 4's enum would otherwise reject null even where the type now allows it.
  if (s.contains("nullable") && s["nullable"] == true) {
    if (out.contains("type") && out["type"].is_string()) {
      out["type"] = PlainJson::array({out["type"], "null"});
    } else if (out.contains("type") && out["type"].is_array()) {
      if (std::find(out["type"].begin(), out["type"].end(), "null") == out["type"].end())
        out["type"].push_back("null");
    } else {
      PlainJson alt = PlainJson::object();
      alt["anyOf"] = PlainJson::array({PlainJson{{"type", "null"}}, std::move(out)});
      return alt;
    }
    if (out.contains("enum") && out["enum"].is_array() &&
        std::find(out["enum"].begin(), out["enum"].end(), nullptr) == out["enum"].end())
      out["enum"].push_back(nullptr);
  }
  return out;
}

// Stands in for a reference that leads nowhere: the validator would refuse
// the whole schema, while only the values that reach the reference are
// affected by it.
const std::string kUnresolved = "\x01unresolved reference ";

// Only local "#..." references count. They are looked up in the converted root, so a pointer into
// a dropped keyword, such as an example, does not resolve.
bool resolves(const std::string& ref, const PlainJson& root) {
  if (ref.empty() || ref[0] != '#') return false;  // no outside documents
  try {
    return root.contains(PlainJson::json_pointer(ref.substr(1)));
  } catch (const nlohmann::json::exception&) {
    return false;  // not a JSON pointer
  }
}

// A node whose $ref leads nowhere is replaced whole, siblings included, by a one-value enum
// holding the marker, which word_enum_violation recognises. Enum and const hold data rather than
// schemas, so the walk does not descend into them.
void mark_dangling(PlainJson& node, const PlainJson& root) {
  if (node.is_object()) {
    auto ref = node.find("$ref");
    if (ref != node.end() && ref->is_string() && !resolves(ref->get<std::string>(), root)) {
      node = PlainJson{{"enum", PlainJson::array({kUnresolved + ref->get<std::string>()})}};
      return;
    }
    for (auto& [k, v] : node.items())
      if (k != "enum" && k != "const") mark_dangling(v, root);
  } else if (node.is_array()) {
    for (auto& v : node) mark_dangling(v, root);
  }
}

// convert_node copies "components" verbatim as an unknown keyword. Here it is replaced so that
// components/schemas is converted as a name map; other component kinds stay unconverted.
PlainJson convert_schema(const Json& schema) {
  PlainJson root = convert_node(schema);
  if (schema.is_object() && schema.contains("components") && schema["components"].is_object()) {
    PlainJson components = PlainJson(schema["components"]);
    if (schema["components"].contains("schemas"))
      components["schemas"] = convert_map(schema["components"]["schemas"]);
    root["components"] = std::move(components);
  }
  mark_dangling(root, root);
  return root;
}

// ---- choosing and wording one violation ----------------------------------

struct Violation {
  // The path parts are kept with their brackets stripped; whether a part is a key or an index is
  // settled later against the document.
  std::vector<std::string> context;  // without the root marker
  std::string description;
  bool wrapper = false;   // only says that a part below failed
  bool summary = false;   // anyOf / oneOf with no matching alternative
  // Indices of the violations from this summary's alternatives, in document order.
  std::vector<size_t> children;
  // Set once a summary takes the violation, so it is never claimed twice or picked on its own.
  bool claimed = false;
};

// rfind from position 0 can only match at the start, which makes this a prefix test.
bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// These are the sentences the library records on a parent when something below failed. They must
// equal its wording exactly.
bool is_wrapper(const std::string& d) {
  return starts(d, "Failed to validate against schema associated with property name") ||
         starts(d, "Failed to validate item #") ||
         starts(d, "Failed to validate against additional properties schema") ||
         starts(d, "Failed to validate against schema associated with pattern") ||
         starts(d, "Failed to validate against child schema #") ||
         starts(d, "Failed to validate against dependent schema") ||
         starts(d, "Failed to validate against a conditional schema");
}

// For example, ["a"] is a prefix of ["a","b"]; an empty prefix matches every context.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& v) {
  return prefix.size() <= v.size() && std::equal(prefix.begin(), prefix.end(), v.begin());
}

// The alternatives' violations come right before the summary of an anyOf
// or oneOf and lie at or below its location; nested summaries bring their
// own run along.
void group_children(std::vector<Violation>& vs) {
  // Summaries are taken in order, so inner ones, which come earlier, claim their runs first. For
  // example, [X at a.b, Y at a.c, S summary at a] gives S the children [0,1]. The walk stops at
  // the first claimed violation or the first one outside S's location.
  for (size_t k = 0; k < vs.size(); ++k) {
    if (!vs[k].summary) continue;
    size_t j = k;
    while (j > 0) {
      size_t i = j - 1;
      if (vs[i].claimed || !is_prefix(vs[k].context, vs[i].context)) break;
      vs[i].claimed = true;
      vs[k].children.push_back(i);
      j = i;
      if (vs[i].summary) {
        // Skip over the nested summary's own run.
        size_t lowest = i;
        for (size_t c : vs[i].children) lowest = std::min(lowest, c);
        // Jumps past the inner summary's run, which that summary already claimed.
        j = lowest;
      }
    }
    // The backward walk collected the children last to first.
    std::reverse(vs[k].children.begin(), vs[k].children.end());
  }
}

// Needs at least one violation. It starts from the shallowest unclaimed non-wrapper, taking the
// earliest one on ties. Then it descends into summaries: children at depths 3 and 2 choose the
// depth-3 one, while two at depth 3 keep the summary. A chosen child that is itself a summary is
// descended in turn.
size_t pick(const std::vector<Violation>& vs) {
  size_t best = vs.size();
  for (size_t i = 0; i < vs.size(); ++i) {
    if (vs[i].claimed || vs[i].wrapper) continue;
    if (best == vs.size() || vs[i].context.size() < vs[best].context.size()) best = i;
  }
  if (best == vs.size()) {
    // Only wrappers (should not happen): take the deepest one.
    best = 0;
    for (size_t i = 1; i < vs.size(); ++i)
      if (vs[i].context.size() > vs[best].context.size()) best = i;
    return best;
  }
  // Within a failed anyOf/oneOf, the deepest violation tells most, unless
  // two alternatives fail equally deep: then the summary is fairer.
  while (vs[best].summary) {
    std::vector<size_t> cands;
    for (size_t c : vs[best].children)
      if (!vs[c].wrapper) cands.push_back(c);
    if (cands.empty()) break;
    // stable_sort keeps earlier violations first among equally deep ones.
    std::stable_sort(cands.begin(), cands.end(),
                     [&](size_t a, size_t b) { return vs[a].context.size() > vs[b].context.size(); });
    if (cands.size() >= 2 && vs[cands[0]].context.size() == vs[cands[1]].context.size()) break;
    best = cands[0];
  }
  return best;
}

// One step of a location: an array index or an object key.
struct Step {
  bool is_index = false;
  size_t index = 0;
  std::string key;
};

// A part counts as an index only where the document holds an array there. Once a step misses, the
// node stays null and the remaining parts become keys. A part that is not a number becomes index
// 0.
std::vector<Step> locate(const PlainJson& doc, const std::vector<std::string>& context,
                         const PlainJson** node_out) {
  std::vector<Step> steps;
  const PlainJson* node = &doc;
  for (const auto& part : context) {
    Step st;
    if (node && node->is_array()) {
      st.is_index = true;
      st.index = std::strtoul(part.c_str(), nullptr, 10);
      node = st.index < node->size() ? &(*node)[st.index] : nullptr;
    } else {
      st.key = part;
      node = node && node->is_object() && node->contains(part) ? &(*node)[part] : nullptr;
    }
    steps.push_back(std::move(st));
  }
  *node_out = node;
  return steps;
}

// For example, key resources, index 2 and key name give "$.resources[2].name".
std::string path_text(const std::vector<Step>& steps) {
  std::string p = "$";
  for (const auto& s : steps) p += s.is_index ? "[" + std::to_string(s.index) + "]" : "." + s.key;
  return p;
}

// A missing value reads "the value". Strings go through quoted_literal, and texts over 80
// characters are cut to 77 plus "...".
std::string value_text(const PlainJson* v) {
  if (!v) return "the value";
  std::string t = v->is_string() ? quoted_literal(v->get_ref<const std::string&>()) : v->dump();
  if (t.size() > 80) t = t.substr(0, 77) + "...";
  return t;
}

// Schemas that apply at a location, following $ref, allOf/anyOf/oneOf,
// properties, additionalProperties and items; used only for wording.
void expand(const PlainJson& node, const PlainJson& root, std::vector<const PlainJson*>& out, int depth) {
  // The depth cap ends reference loops here; validation already refuses such loops. As in draft 4,
  // the siblings of a $ref are not consulted.
  if (depth > 32 || !node.is_object()) return;
  if (node.contains("$ref") && node["$ref"].is_string()) {
    std::string ref = node["$ref"].get<std::string>();
    if (!starts(ref, "#")) return;
    try {
      const PlainJson& target = root.at(PlainJson::json_pointer(ref.substr(1)));
      expand(target, root, out, depth + 1);
    } catch (const nlohmann::json::exception&) {
      // A reference to nothing adds nothing to the wording.
    }
    return;
  }
  out.push_back(&node);
  for (const char* kw : {"allOf", "anyOf", "oneOf"})
    if (node.contains(kw) && node[kw].is_array())
      for (const auto& sub : node[kw]) expand(sub, root, out, depth + 1);
}

// Starts from every schema that applies at the root. Index steps follow items in either form; key
// steps follow properties, then patternProperties, then additionalProperties. An empty result
// leads to generic wording.
std::vector<const PlainJson*> schemas_at(const PlainJson& root, const std::vector<Step>& steps) {
  std::vector<const PlainJson*> cur;
  expand(root, root, cur, 0);
  for (const auto& st : steps) {
    std::vector<const PlainJson*> next;
    for (const PlainJson* s : cur) {
      if (st.is_index) {
        if (!s->contains("items")) continue;
        const PlainJson& items = (*s)["items"];
        if (items.is_object()) expand(items, root, next, 0);
        else if (items.is_array() && st.index < items.size()) expand(items[st.index], root, next, 0);
      } else {
        // A named property settles the step for this schema; its patterns and additional schema
        // are not consulted.
        if (s->contains("properties") && (*s)["properties"].is_object() && (*s)["properties"].contains(st.key)) {
          expand((*s)["properties"][st.key], root, next, 0);
          continue;
        }
        bool matched = false;
        if (s->contains("patternProperties") && (*s)["patternProperties"].is_object()) {
          for (const auto& [pat, sub] : (*s)["patternProperties"].items()) {
            // Through the step-limited engine, as `pattern` is: a key is
            // outside input. A bad or runaway pattern matches nothing here;
            // validation reports it.
            try {
              if (pattern_matches(pat, st.key)) {
                expand(sub, root, next, 0);
                matched = true;
              }
            } catch (const ValueError&) {
            }
          }
        }
        if (!matched && s->contains("additionalProperties") && (*s)["additionalProperties"].is_object())
          expand((*s)["additionalProperties"], root, next, 0);
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Both integer kinds read "integer"; floats, and any other kind, read "number".
std::string json_type_name(const PlainJson& v) {
  switch (v.type()) {
    case PlainJson::value_t::null: return "null";
    case PlainJson::value_t::boolean: return "boolean";
    case PlainJson::value_t::object: return "object";
    case PlainJson::value_t::array: return "array";
    case PlainJson::value_t::string: return "string";
    case PlainJson::value_t::number_integer:
    case PlainJson::value_t::number_unsigned: return "integer";
    default: return "number";
  }
}

// Lists the types the schemas at the location allow, without duplicates. If the value's own type
// is among them (integer counts as number), the listed types are not what failed, so the wording
// stays generic. Otherwise an integer rule on "x" reads as its quoted text plus " is not of type
// 'integer'".
std::string word_type_violation(const PlainJson& root, const std::vector<Step>& steps, const PlainJson* value) {
  std::vector<std::string> types;
  for (const PlainJson* s : schemas_at(root, steps)) {
    if (!s->contains("type")) continue;
    const PlainJson& t = (*s)["type"];
    auto add = [&](const PlainJson& x) {
      if (x.is_string() && std::find(types.begin(), types.end(), x.get<std::string>()) == types.end())
        types.push_back(x.get<std::string>());
    };
    if (t.is_array()) for (const auto& x : t) add(x);
    else add(t);
  }
  bool own_type_listed = false;
  if (value) {
    std::string own = json_type_name(*value);
    for (const auto& t : types)
      if (t == own || (t == "number" && own == "integer")) own_type_listed = true;
  }
  if (types.empty() || own_type_listed) return value_text(value) + " is not of an allowed type";
  std::vector<std::string> quoted;
  for (const auto& t : types) quoted.push_back("'" + t + "'");
  return value_text(value) + " is not of type " + join(quoted, ", ");
}

// Uses the first enum found. A marker enum means an unresolved reference and is reported under the
// reference's text; other lists are shown as JSON cut to 200 characters.
std::string word_enum_violation(const PlainJson& root, const std::vector<Step>& steps, const PlainJson* value) {
  for (const PlainJson* s : schemas_at(root, steps))
    if (s->contains("enum") && (*s)["enum"].is_array()) {
      const PlainJson& e = (*s)["enum"];
      if (e.size() == 1 && e[0].is_string() && starts(e[0].get<std::string>(), kUnresolved.c_str()))
        return "Reference '" + e[0].get<std::string>().substr(kUnresolved.size()) + "' cannot be resolved";
      std::string list = (*s)["enum"].dump();
      if (list.size() > 200) list = list.substr(0, 197) + "...";
      return value_text(value) + " is not one of " + list;
    }
  return value_text(value) + " is not one of the allowed values";
}

std::string strip_period(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Recognises the library's sentences word for word; any other sentence is passed through without
// its final period. For example, "Missing required property 'x'." yields the name x.
std::string word(const Violation& v, const PlainJson& root, const std::vector<Step>& steps,
                 const PlainJson* value) {
  const std::string& d = v.description;
  if (d == "Value type not permitted by 'type' constraint.") return word_type_violation(root, steps, value);
  if (d == "Failed to match against any enum values.") return word_enum_violation(root, steps, value);
  if (starts(d, "Missing required property '")) {
    std::string name = d.substr(std::string("Missing required property '").size());
    if (name.size() >= 2) name = name.substr(0, name.size() - 2);  // "'."
    return quoted_literal(name) + " is a required property";
  }
  const std::string extra = "Object contains a property that could not be validated using 'properties' or "
                            "'additionalProperties' constraints: '";
  if (starts(d, extra.c_str())) {
    std::string name = d.substr(extra.size());
    if (name.size() >= 2) name = name.substr(0, name.size() - 2);
    return "Additional property " + quoted_literal(name) + " is not allowed";
  }
  // Checked before the oneOf wording, since a summary can come from either keyword.
  if (v.summary) return value_text(value) + " is not valid under any of the allowed schemas";
  if (d == "Failed to validate against exactly one child schema.")
    return value_text(value) + " is valid under more than one of the exclusive schemas";
  if (d == "Failed to match regex specified by 'pattern' constraint.")
    return value_text(value) + " does not match the required pattern";
  return strip_period(d);
}

}  // namespace

Json openapi_to_json_schema(const Json& schema) { return Json(convert_schema(schema)); }

// An empty document or schema, such as an empty map, passes without a check.
void validate_yaml(const Json& document, const Json& schema) {
  if (is_empty_value(document) || is_empty_value(schema)) return;
  validate_document(PlainJson(document), schema);
}

namespace {

// Depth-first search along the edges that apply a schema to the same value.
class CycleFinder {
public:
  explicit CycleFinder(const Json& root) : root_(root) {}

  // Starts a visit at every object, so loops in definitions no path reaches are also found. The
  // node states persist across starts, so each node is explored only once.
  void all(const Json& node) {
    if (node.is_object()) {
      visit(node, "#");
      for (const auto& [k, v] : node.items()) all(v);
    } else if (node.is_array()) {
      for (const auto& v : node) all(v);
    }
  }

private:
  // Resolves against the unconverted schema, the one the search walks.
  const Json* resolve(const std::string& ref) const {
    if (ref.empty() || ref[0] != '#') return nullptr;
    try {
      const Json& t = root_.at(Json::json_pointer(ref.substr(1)));
      return &t;
    } catch (const nlohmann::json::exception&) {
      return nullptr;  // a reference to nothing ends no cycle
    }
  }

  // Follows only the edges that apply a schema to the same value: $ref, allOf, anyOf, oneOf and
  // not. Reaching a node still on the path means that value would be checked without end.
  // Recursion through properties or items moves to a child value and is allowed. `via` names the
  // reference that closes the loop, or "#" at a start.
  void visit(const Json& node, const std::string& via) {
    if (!node.is_object()) return;
    // The state is keyed by node address and starts at 0 for unseen nodes, so root_ must outlive
    // the finder and stay unchanged.
    int& state = state_[&node];
    if (state == 2) return;
    if (state == 1) throw ValueError("the schema reference " + via + " leads back to itself");
    state = 1;
    if (auto r = node.find("$ref"); r != node.end() && r->is_string()) {
      if (const Json* t = resolve(r->get<std::string>())) visit(*t, r->get<std::string>());
    }
    for (const char* kw : {"allOf", "anyOf", "oneOf"})
      if (auto a = node.find(kw); a != node.end() && a->is_array())
        for (const auto& sub : *a) visit(sub, via);
    if (auto n = node.find("not"); n != node.end()) visit(*n, via);
    state = 2;
  }

  const Json& root_;
  std::unordered_map<const Json*, int> state_;  // 1: on the path, 2: done
};

}  // namespace

void check_schema_cycles(const Json& schema) { CycleFinder(schema).all(schema); }

// Steps: cycle check, conversion, compilation, a quick pass, then a collecting pass whose first
// chosen violation is thrown. An empty schema accepts anything.
void validate_document(const PlainJson& plain_doc, const Json& schema) {
  if (is_empty_value(schema)) return;
  try {
    check_schema_cycles(schema);
  } catch (const ValueError& e) {
    throw ValueError(std::string("Invalid schema: ") + e.what());
  }
  // The cycle check runs on the source schema; conversion follows only once no loop is found.
  PlainJson plain_schema = convert_schema(schema);

  valijson::Schema compiled;
  try {
    // The converted output follows draft 4, for example by omitting required rather than leaving
    // it empty.
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
    valijson::adapters::NlohmannJsonAdapter schema_adapter(plain_schema);
    parser.populateSchema(schema_adapter, compiled);
  } catch (const std::exception& e) {
    // Whatever the validator cannot compile is the schema's fault.
    throw ValueError(std::string("Invalid schema: ") + e.what());
  }

  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter doc_adapter(plain_doc);
  try {
    // Collecting violations costs a third more; only a failure needs them.
    if (validator.validate(compiled, doc_adapter, nullptr)) return;
    validator.validate(compiled, doc_adapter, &results);
  } catch (const std::exception& e) {
    // The validator fails only on what the schema asks of it.
    throw ValueError(std::string("Invalid schema: ") + e.what());
  }

  std::vector<Violation> vs;
  for (const auto& err : results) {
    Violation v;
    for (size_t i = 0; i < err.context.size(); ++i) {
      const std::string& c = err.context[i];
      // The library opens each context with "<root>", which is dropped so paths start at the
      // document.
      if (i == 0 && c == "<root>") continue;
      // Members and items both come as "[...]"; the document tells which.
      v.context.push_back(c.size() >= 2 && c.front() == '[' && c.back() == ']' ? c.substr(1, c.size() - 2) : c);
    }
    v.description = err.description;
    v.wrapper = is_wrapper(v.description);
    // Summaries are recognised by wording, for anyOf and oneOf alike.
    v.summary = v.description.find("allowed by anyOf constraint") != std::string::npos ||
                v.description.find("allowed by oneOf constraint") != std::string::npos;
    vs.push_back(std::move(v));
  }
  // A failed collecting pass with no recorded violation falls back to the root path.
  if (vs.empty()) throw ValueError("The document does not match the schema in $");
  group_children(vs);
  const Violation& chosen = vs[pick(vs)];
  const PlainJson* value = nullptr;
  auto steps = locate(plain_doc, chosen.context, &value);
  // For example, a missing member reads as the member's quoted name plus " is a required property
  // in $.resources[0]".
  throw ValueError(word(chosen, plain_schema, steps, value) + " in " + path_text(steps));
}

}  // namespace zandrel
