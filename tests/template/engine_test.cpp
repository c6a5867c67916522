// The template engine's interface: values handed in by callers (typed
// manifest variables, functions, objects), errors, reuse of a parsed
// template, and the limits that stop runaway templates.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "template/template_engine.hpp"
#include "utils/json_integers.hpp"

using zandrel::tmpl::CallArgs;
using zandrel::tmpl::render_template;
using zandrel::tmpl::Template;
using zandrel::tmpl::TemplateError;
using zandrel::tmpl::Value;
using Json = nlohmann::ordered_json;

namespace {

// Renders through render_template under the fixed name "test.j2", which is the name error text
// such as "test.j2:2: no clock" carries; the default vars is an empty map, so every name in the
// source is undefined.
std::string render(const std::string& source, const Value& vars = Value::map()) {
  return render_template(source, vars, "test.j2");
}

// Returns the TemplateError that rendering throws; if rendering succeeds it records a non-fatal
// failure and returns a blank error, so the caller's own checks still run and fail on its empty
// message.
TemplateError render_error(const std::string& source, const Value& vars = Value::map()) {
  try {
    render(source, vars);
  } catch (const TemplateError& e) {
    return e;
  }
  // ADD_FAILURE rather than FAIL, because FAIL returns from the function and can only be used in
  // functions returning void.
  ADD_FAILURE() << "no error for: " << source;
  return TemplateError("", 0, "");
}

}  // namespace

// A JSON document turned into a Value keeps each JSON type as the matching kind, integers wider
// than 64 bits included.
TEST(TemplateValues, JsonValuesKeepTheirTypes) {
  Json j = Json::parse(R"({"b": true, "i": 3, "neg": -4, "u": 18446744073709551615, "f": 2.0,
                           "s": "x", "n": null, "l": [1, "a"], "m": {"z": 1, "a": 2}})");
  // Integers beyond 64 bits as the program's JSON reader keeps them.
  j["big"] = zandrel::big_integer_json("-123456789012345678901234567890");
  Value v(j);
  ASSERT_EQ(v.kind(), Value::Kind::Map);
  EXPECT_EQ(v.find("b")->kind(), Value::Kind::Bool);
  EXPECT_EQ(v.find("i")->as_int(), 3);
  EXPECT_EQ(v.find("neg")->as_int(), -4);
  // Beyond 64 bits: integers still, with every digit.
  EXPECT_EQ(v.find("u")->kind(), Value::Kind::Int);
  // "u" is 2^64 - 1, which fits no signed 64-bit integer: its kind is still Int but as_int throws,
  // while template arithmetic stays exact (u + 1 prints 18446744073709551616, big - 1 gives
  // ...891).
  EXPECT_THROW(v.find("u")->as_int(), std::overflow_error);
  EXPECT_EQ(render("{{ u + 1 }} {{ big - 1 }} {{ big is integer }} {{ [u]|tojson }}", v),
            "18446744073709551616 -123456789012345678901234567891 True [18446744073709551615]");
  // Callers read every digit, even where templates stop at the reference's
  // limit of 4300; values of any size are taken as they come.
  Json huge = Json::object();
  // A "9" followed by 4400 zeros, 4401 digits in all.
  huge["n"] = zandrel::big_integer_json("9" + std::string(4400, '0'));
  Value h(huge);
  EXPECT_EQ(h.find("n")->str().size(), 4401u);
  EXPECT_EQ(h.repr().size(), 4401u + 7);
  // str() above returned all 4401 digits, yet printing the same number from a template fails at
  // 4300 digits.
  EXPECT_NE(render_error("{{ n }}", h).message().find("Exceeds the limit (4300 digits)"), std::string::npos);
  EXPECT_EQ(v.find("f")->kind(), Value::Kind::Float);
  EXPECT_TRUE(v.find("n")->is_none());
  // An absent key yields nullptr from find rather than an exception.
  EXPECT_EQ(v.find("missing"), nullptr);
  // Maps keep member order; values print as the template language prints them.
  EXPECT_EQ(v.find("m")->str(), "{'z': 1, 'a': 2}");
  // A float with an integral value keeps its ".0", null prints as None, and list items are quoted
  // as in the template language.
  EXPECT_EQ(render("{{ b }} {{ f }} {{ l }} {{ n }} {{ i is integer }} {{ f is float }}", v),
            "True 2.0 [1, 'a'] None True True");
}

TEST(TemplateValues, MapsListsAndText) {
  Value m = Value::map();
  m.set("a", 1);
  m.set("b", "two");
  // Setting an existing key keeps its position, so "a" stays first after it takes 3.5.
  m.set("a", 3.5);  // replaces in place
  ASSERT_EQ(m.entries().size(), 2u);
  EXPECT_EQ(m.entries()[0].first.as_string(), "a");
  EXPECT_EQ(m.str(), "{'a': 3.5, 'b': 'two'}");

  Value l = Value::list();
  l.push_back(Value("é"));
  l.push_back(nullptr);
  l.push_back(true);
  EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(l.str(), "['é', None, True]");
  // "héllo" takes 6 bytes in UTF-8 but counts 5, since size counts code points.
  EXPECT_EQ(Value("héllo").size(), 5u);  // code points
  // A string holding a single quote is printed between double quotes.
  EXPECT_EQ(Value("it's").repr(), "\"it's\"");

  // Equality follows numeric value across int, float and bool, but a string never equals a number.
  EXPECT_TRUE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(true) == Value(1));
  EXPECT_FALSE(Value("1") == Value(1));
  Value m2 = Value::map();
  m2.set("b", "two");
  m2.set("a", 3.5);
  EXPECT_TRUE(m == m2);  // maps compare regardless of order

  // A default Value and 0.0 are false; the non-empty string "0" is true.
  EXPECT_FALSE(Value().truthy());
  EXPECT_FALSE(Value(0.0).truthy());
  EXPECT_TRUE(Value("0").truthy());
  // An accessor of the wrong kind throws logic_error, and set throws on any Value that is not a
  // map.
  EXPECT_THROW(Value("x").as_int(), std::logic_error);
  EXPECT_THROW(Value(1).as_string(), std::logic_error);
  EXPECT_THROW(Value(1).set("k", 1), std::logic_error);
}

TEST(TemplateValues, CopiesShareContainersAsReferencesDo) {
  Value list = Value::list();
  Value vars = Value::map();
  // The map holds the same list as `list`, so the template's append is seen through the test's own
  // handle.
  vars.set("items", list);
  EXPECT_EQ(render("{% set _ = items.append(1) %}{{ items }}", vars), "[1]");
  EXPECT_EQ(list.str(), "[1]");
}

// Positional arguments arrive in order in a.args; kwarg returns a pointer, null when that keyword
// was not passed, so the second render, which unpacks *[1, 2] into two positionals, adds no
// "sep=".
TEST(TemplateFunctions, ReceivePositionalAndKeywordArguments) {
  Value vars = Value::map();
  vars.set("join", Value::function([](const CallArgs& a) {
             std::string out;
             for (const Value& v : a.args) out += v.str() + ";";
             if (const Value* sep = a.kwarg("sep")) out += "sep=" + sep->str();
             return Value(out);
           }));
  EXPECT_EQ(render("{{ join(1, 'a', none, sep='|') }}", vars), "1;a;None;sep=|");
  EXPECT_EQ(render("{{ join is callable }} {{ join(*[1, 2]) }}", vars), "True 1;2;");
}

// An exception thrown from a caller's function becomes a TemplateError carrying the exception's
// message and the line of the call; what() prefixes "name:line: ".
TEST(TemplateFunctions, ExceptionsBecomeTemplateErrorsAtTheCallLine) {
  Value vars = Value::map();
  vars.set("boom", Value::function([](const CallArgs&) -> Value { throw std::runtime_error("no clock"); }));
  TemplateError e = render_error("line one\n{{ boom() }}", vars);
  EXPECT_EQ(e.line(), 2);
  EXPECT_EQ(e.message(), "no clock");
  EXPECT_STREQ(e.what(), "test.j2:2: no clock");
}

TEST(TemplateFunctions, ObjectsExposeAttributesAndMethods) {
  // How a caller hands in a date: attributes, a method, and a printed form.
  Value attrs = Value::map();
  attrs.set("year", 2024);
  attrs.set("strftime", Value::function([](const CallArgs& a) {
              // The method only knows "%Y"; any other format gives "?".
              return Value(a.args.at(0).as_string() == "%Y" ? "2024" : "?");
            }));
  // Value::object pairs an attribute map with the text printed when the object itself is output;
  // an attribute not in the map, such as month, is undefined rather than an error.
  Value now = Value::object(attrs, "2024-05-01 12:00:00");
  Value functions = Value::map();
  // The lambda captures now by value and returns it on every call.
  functions.set("now", Value::function([now](const CallArgs&) { return now; }));
  Value vars = Value::map();
  vars.set("functions", functions);
  EXPECT_EQ(render("{{ functions.now() }}|{{ functions.now().year + 1 }}|{{ functions.now().strftime('%Y') }}|"
                   "{{ functions.now().month is defined }}",
                   vars),
            "2024-05-01 12:00:00|2025|2024|False");
}

// One parse serves many renders with different variables; the trailing {{ missing }} prints
// nothing because undefined names render empty.
TEST(TemplateEngine, ParsedTemplateRendersManyTimes) {
  Template t("{% for i in items %}{{ i * factor }},{% endfor %}{{ missing }}", "many.j2");
  EXPECT_EQ(t.name(), "many.j2");
  for (int f = 1; f <= 3; ++f) {
    Value vars(Json{{"items", {1, 2}}, {"factor", f}});
    EXPECT_EQ(t.render(vars), std::to_string(f) + "," + std::to_string(2 * f) + ",");
  }
  // With Value(nullptr) as variables, items is undefined and the loop runs zero times.
  EXPECT_EQ(t.render(Value(nullptr)), "");  // no variables: every name is undefined
}

// Four threads render the same Template at once, each with its own variables, and every result
// must equal the single-threaded output.
TEST(TemplateEngine, RendersConcurrently) {
  Template t("{% for i in range(n) %}{{ i }}{% endfor %}", "threads.j2");
  Value vars(Json{{"n", 200}});
  std::string expected = t.render(vars);
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&t, &r] { r = t.render(Value(Json{{"n", 200}})); });
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// Caller variables named range and loop hide the built-ins at the top level, yet inside a for loop
// `loop` is the loop object again, giving index 1.
TEST(TemplateEngine, CallerVariablesOverrideBuiltInNames) {
  Value vars(Json{{"range", "mine"}, {"loop", "not a loop"}});
  EXPECT_EQ(render("{{ range }} {{ loop }} {% for x in [1] %}{{ loop.index }}{% endfor %}", vars),
            "mine not a loop 1");
}

TEST(TemplateEngine, SyntaxErrorsNameTheTemplateAndLine) {
  try {
    Template t("ok\n\n{% for x in y %}\n{{ x }", "core.yaml.j2");
    FAIL() << "parsed a broken template";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "core.yaml.j2");
    EXPECT_EQ(e.line(), 4);
    EXPECT_STREQ(e.what(), "core.yaml.j2:4: unexpected '}'");
  }
}

// Runaway templates stop with an error instead of exhausting memory or the
// stack (the reference engine would grind on or crash its interpreter).
TEST(TemplateEngine, LimitsStopRunawayTemplates) {
  // message_part is a substring the error message must contain.
  struct Case {
    std::string source;
    std::string message_part;
  };
  std::vector<Case> cases = {
      {"{{ 'x' * 200000000 }}", "result too large"},
      {"{{ [0] * 20000000 }}", "result too large"},
      {"{{ range(1000000000)|length }}", "result too large"},
      {"{{ 'x'|center(1000000000) }}", "result too large"},
      {"{{ '%*d' % (1000000000, 1) }}", "result too large"},
      {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "maximum recursion depth exceeded"},
      {"{{ " + std::string(300, '(') + "1" + std::string(300, ')') + " }}", "nested more than"},
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "{% if true %}";
         return s;
       }(),
       "nested more than"},
      {"{{ 1" + [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += " + 1";
         return s;
       }() + " }}",
       "too deeply nested or too long"},
      {"{% set a = [] %}{% set b = [] %}{% set _ = a.append(a) %}{% set _ = b.append(b) %}{{ a == b }}",
       "maximum recursion depth exceeded in comparison"},
      // Integers of any size, up to a size no memory need hold.
      {"{{ 2 ** (10 ** 9) }}", "result too large: more than 10000000 bits"},
      {"{{ (2 ** 9000000) * (2 ** 9000000) }}", "result too large"},
      {"{% set ns = namespace(n=3) %}{% for i in range(40) %}{% set ns.n = ns.n * ns.n %}{% endfor %}",
       "result too large"},
      {"{{ 10 ** (2 ** 64) }}", "result too large"},
      {"{{ range(0, 2 ** 64) }}", "result too large"},
      // Every kind of node counts against the nesting guard.
      {"{{ " + [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "1 if x else ";
         return s + "2 }}";
       }(),
       "nested more than"},
      {"{{ " + std::string(100000, '[') + std::string(100000, ']') + " }}", "nested more than"},
      {"{{ " + [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "not -";
         return s + "1 }}";
       }(),
       "nested"},
      {"{{ " + [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{'a': ";
         return s + "1" + std::string(100000, '}') + " }}";
       }(),
       "nested more than"},
      {"{{ x" + [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "|default(1";
         return s + std::string(100000, ')') + " }}";
       }(),
       "nested more than"},
      // Growth paths under the size caps.
      // (a namespace carries a value across loop iterations)
      {"{% set ns = namespace(s='x' * 1000000) %}{% for i in range(200) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "result too large"},
      {"{% set ns = namespace(s=['x']) %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
       "result too large"},
      {"{% set ns = namespace(s='x' * 1000000) %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
       "result too large"},
      {"{{ ('x' * 20000000)|replace('', 'abcdef') }}", "result too large"},
      {"{{ ('x' * 20000000).replace('', 'abcdef') }}", "result too large"},
      // A loop growing the list it walks.
      {"{% set l = [1] %}{% for x in l %}{% set _ = l.extend(l) %}{% endfor %}", "result too large"},
      {"{% set l = [1] * 9999999 %}{% set _ = l.append(1) %}{% set _ = l.append(1) %}", "result too large"},
      {"{% set ns = namespace(l=['x' * 100]) %}{% for i in range(40) %}{% set ns.l = [ns.l, ns.l] %}{% endfor %}"
       "{{ ns.l }}",
       "result too large"},
      {"{% set ns = namespace(l=['x' * 100]) %}{% for i in range(40) %}{% set ns.l = [ns.l, ns.l] %}{% endfor %}"
       "{{ ns.l|tojson }}",
       "result too large"},
      {"{% for i in range(10000) %}{% for j in range(1000) %}{{ 'x' * 1000 }}{% endfor %}{% endfor %}",
       "result too large"},
      {"{{ (['x' * 1000] * 200000)|join('') }}", "result too large"},
      {"{{ ''.join(['x' * 1000] * 200000) }}", "result too large"},
  };
  // Each case must throw a TemplateError whose message holds message_part; an empty message_part
  // would accept rendering without error, though no case here has one, and an exception of another
  // type escapes and fails the test.
  for (const Case& c : cases) {
    // Only the first 80 characters are traced, since some sources run to hundreds of kilobytes.
    SCOPED_TRACE(c.source.substr(0, 80));
    try {
      render(c.source);
      EXPECT_TRUE(c.message_part.empty()) << "rendered without error";
    } catch (const TemplateError& e) {
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(TemplateEngine, ArithmeticNearThe64BitLimitEnds) {
  // Slice steps and bounds of 2^63 - 1 work without overflow: a step that large on three items
  // keeps only the first item, the negative step keeps only the last, and 'abc'[1::step] keeps
  // "b".
  EXPECT_EQ(render("{{ [1, 2, 3][::9223372036854775807] }}|{{ [1, 2, 3][::-9223372036854775807] }}"
                   "|{{ 'abc'[1::9223372036854775807] }}|{{ [1, 2, 3][-9223372036854775807:] }}"),
            "[1]|[3]|b|[1, 2, 3]");
  // From 9223372036854775805 with step 5, the next value would pass the 64-bit maximum, so the
  // range holds one item; stop in the second range is the 64-bit minimum, written as a
  // subtraction, and -...805 - 4 already lies below it.
  EXPECT_EQ(render("{{ range(9223372036854775805, 9223372036854775807, 5)|list }}"
                   "{{ range(-9223372036854775805, -9223372036854775807 - 1, -4)|list }}"),
            "[9223372036854775805][-9223372036854775805]");
  // A list that holds itself prints as [...].
  EXPECT_EQ(render("{% set l = [1] %}{% set _ = l.append(l) %}{{ l }}"), "[1, [...]]");
}

// 300000 lists each nested in the next; the outermost holds one item, and the test needs the whole
// chain destroyed at the end without one stack frame per level.
TEST(TemplateEngine, VeryDeepValuesAreFreedWithoutExhaustingTheStack) {
  EXPECT_EQ(render("{% set ns = namespace(v=[]) %}{% for i in range(300000) %}{% set ns.v = [ns.v] %}{% endfor %}"
                   "{{ ns.v|length }}"),
            "1");
}

// Only 2000 levels, far fewer than the 300000 built above, are enough to make printing fail with
// the recursion limit.
TEST(TemplateEngine, DeepValuesFailToPrintInsteadOfCrashing) {
  TemplateError e = render_error(
      "{% set ns = namespace(v=[]) %}{% for i in range(2000) %}{% set ns.v = [ns.v] %}{% endfor %}{{ ns.v }}");
  EXPECT_NE(e.message().find("maximum recursion depth exceeded"), std::string::npos) << e.what();
}
