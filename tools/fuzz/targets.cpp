/*
 * Gathers the fuzz targets the runner can pick from. Each run function feeds one byte string to
 * one of the program's readers and then either returns, throws one of the program's errors, or
 * throws std::logic_error when its own check fails. targets() builds the registry once and returns
 * the same list on every call, each entry holding a name, help text, runner and seeds. The runner
 * calls is_clean_refusal to tell an expected refusal from a finding.
 */
#include "targets.hpp"

#include "utils/errors.hpp"
#include "clients/entities.hpp"
#include "settings/config.hpp"
#include "git/git_objects.hpp"
#include "utils/json_read.hpp"
#include "utils/yaml.hpp"
#include "template/template_engine.hpp"
#include "utils/typed_values.hpp"

namespace fuzz {

using zandrel::Json;

namespace {

// Loads, writes and loads again; a mismatch throws std::logic_error, which is not a clean refusal,
// so the runner saves the input as a finding.
void run_yaml(std::string_view input) {
  Json doc = zandrel::yaml_load(input);
  // What was read must write out and read back the same.
  std::string text = zandrel::yaml_dump(doc);
  Json back = zandrel::yaml_load(text);
  // NaN prints as null on both sides, so the printed forms must agree.
  if (back.dump() != doc.dump()) throw std::logic_error("YAML round trip changed the document:\n" + text);
}

void run_config(std::string_view input) {
  Json cfg = zandrel::yaml_load(input);
  // Lookups need a mapping at the top, so any other document is accepted without further work.
  if (!cfg.is_object()) return;
  Json realm = zandrel::get_realm(cfg, "");
  // A CommandError here is swallowed so that the repository lookup and the sorted dump still run
  // on the same document.
  try {
    zandrel::get_context(realm, "", "r");
  } catch (const zandrel::CommandError&) {
  }
  zandrel::get_repo(cfg, "main");
  (void)zandrel::yaml_dump(cfg, {.sort_keys = true});
}

void run_json(std::string_view input) {
  Json doc = zandrel::parse_json(input, "the input");
  (void)doc.dump(2);
  (void)zandrel::yaml_dump(doc);
}

// Lines of key=value, as -f and --manifest-var take them, then into
// template values as a manifest rendering does.
void run_convert(std::string_view input) {
  std::vector<std::string> params;
  std::size_t start = 0;
  // Keeps only lines with an equals sign. For a=1, newline, b, newline, the loop reads a=1, then
  // b, then an empty last line, so params holds just a=1; the <= test lets that final empty line
  // be read once before the break.
  while (start <= input.size()) {
    std::size_t nl = input.find('\n', start);
    std::string line(input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.find('=') != std::string::npos) params.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  Json vars = zandrel::convert_input_multiply(params);
  zandrel::tmpl::Value v(vars);
  (void)v.repr();
  (void)vars.dump();
}

void run_template(std::string_view input) {
  using zandrel::tmpl::Value;
  // A fixed set of variables: a string, a list of mixed types and a nested map holding a list,
  // which the template seeds reach through filters, loops and indexing.
  Value vars = Value::map();
  vars.set("name", "core");
  vars.set("items", Value::list({Value(1), Value("two"), Value(3.5)}));
  Value nested = Value::map();
  nested.set("k", Value::list({Value("x")}));
  vars.set("cfg", nested);
  (void)zandrel::tmpl::render_template(input, vars, "fuzz.j2");
}

}  // namespace

bool is_clean_refusal(const std::exception& e) {
  // Matches by dynamic type, so subclasses of these errors count too; anything else, including the
  // round-trip logic_error, is a finding.
  return dynamic_cast<const zandrel::ValueError*>(&e) || dynamic_cast<const zandrel::UsageError*>(&e) ||
         dynamic_cast<const zandrel::CommandError*>(&e) || dynamic_cast<const zandrel::tmpl::TemplateError*>(&e) ||
         dynamic_cast<const zandrel::git::GitFormatError*>(&e) ||
         // The libraries' own refusals of bad input.
         dynamic_cast<const zandrel::SettingsError*>(&e) || dynamic_cast<const zandrel::InvalidVariableError*>(&e);
}

const std::vector<Target>& targets() {
  // The git-objects seed list holds one empty input, which that target returns on at once, so the
  // runner's random pick from the corpus always has an entry even when git_object_seeds fails and
  // returns nothing.
  static const std::vector<Target> all = {
      {"yaml", "YAML documents: read, write, read back", run_yaml,
       {"a: 1\nb: [x, 'y', \"z\"]\nc: {d: ~}\n", "- &a [1, 2]\n- *a\n- !!str 5\n- 1:30\n", "k: |\n  text\n  more\n",
        "? complex\n: value\n<<: {x: 1}\n"}},
      {"config", "the configuration file and its lookups", run_config,
       {"current-realm: r\nrealms:\n  r:\n    endpoint: http://h\n    current-context: c\n    contexts:\n      c: {user: u}\n"
        "repositories:\n  main: {driver: fs, url: /tmp/x}\n"}},
      {"json", "JSON documents from files and answers", run_json,
       {"{\"a\": [1, 2.5, -3e10, true, null, \"\\u00e9\"]}", "[[[{}]]]", "12345678901234567890123"}},
      {"convert", "key=value lines (-f, --manifest-var) into template values", run_convert,
       {"a=1\nb=TRUE\nc=[1, 2]\nd={\"x\": {\"y\": 1}}\ne=1e3\nf=nan\ng=text=more\n"}},
      {"template", "templates rendered with a few variables", run_template,
       {"{{ name | upper }}{% for i in items %}{{ loop.index }}{{ i }}{% endfor %}",
        "{% set x = [1, 2, 3] %}{{ x[::-1] }}{{ range(3) | list }}{{ 'ab' * 3 }}{{ cfg.k[0] | replace('x', 'y') }}",
        "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1) }}{{ '%s-%d' % ('a', 2) }}{{ {'a': 1} | dictsort }}"}},
      {"request-head", "the deploy file server's request heads and the files they name", run_request_head,
       {"GET /zandrel-elements/inventory.json HTTP/1.1\r\nHost: h\r\n\r\n",
        "HEAD /a%20b.txt?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /inside.json HTTP/1.1\r\n\r\n",
        "GET /zandrel-elements/%2e%2e/../leak.txt HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}},
      {"git-objects", "git loose objects, packs and pack indexes from bytes", run_git_objects, {""},
       git_object_seeds},
  };
  return all;
}

}  // namespace fuzz
