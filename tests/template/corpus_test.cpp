// The template engine against the corpus of templates whose expected
// results were produced by the reference engine (corpus/reference.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "template/template_engine.hpp"

namespace fs = std::filesystem;
using zandrel::tmpl::CallArgs;
using zandrel::tmpl::TemplateError;
using zandrel::tmpl::Value;

namespace {

// line is the 1-based line of the case marker; kind stays empty when no "--- " section follows the
// template.
struct Case {
  std::string file;
  int line = 0;
  std::string name;
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  std::string error_contains;
  std::string templ;
  std::string kind;  // "expected" or "error"
  std::string result;
};

// A trailing newline yields a trailing empty string, e.g. "a\nb\n" gives {"a", "b", ""}, and
// join_lines turns that back into the same text.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Same format as reference.py's parse().
std::vector<Case> parse_corpus(const fs::path& path) {
  std::vector<std::string> lines = split_lines(testing_support::read_file(path));
  std::vector<Case> cases;
  const std::string marker = "### case: ";
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].rfind(marker, 0) != 0) {
      ++i;
      continue;
    }
    Case c;
    c.file = path.filename().string();
    c.line = static_cast<int>(i) + 1;
    c.name = lines[i].substr(marker.size());
    ++i;
    for (; i < lines.size() && lines[i] != "--- template"; ++i) {
      if (lines[i].rfind("vars: ", 0) == 0) c.vars = nlohmann::ordered_json::parse(lines[i].substr(6));
      if (lines[i].rfind("error-contains: ", 0) == 0) c.error_contains = lines[i].substr(16);
    }
    // Steps over the "--- template" line; when it is missing, i already points past the end and
    // the template stays empty.
    ++i;
    std::vector<std::string> body;
    while (i < lines.size() && lines[i] != "--- expected" && lines[i] != "--- error" && lines[i].rfind(marker, 0) != 0)
      body.push_back(lines[i++]);
    c.templ = join_lines(body);
    // Any "--- " line is taken as the kind; check_case rejects anything other than "expected" and
    // "error".
    if (i < lines.size() && lines[i].rfind("--- ", 0) == 0) {
      c.kind = lines[i].substr(4);
      ++i;
      body.clear();
      while (i < lines.size() && lines[i].rfind(marker, 0) != 0) body.push_back(lines[i++]);
      // One separator line break before the next case marker or the end.
      if (!body.empty() && body.back().empty()) body.pop_back();
      c.result = join_lines(body);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The test functions that "@func:NAME" variables stand for.
Value number_or_text_sum(const Value& a, const Value& b) {
  // Two strings concatenate, two ints add as ints, and any other mix adds as floats, e.g. 1 and
  // 2.5 give 3.5.
  if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) return Value(a.as_string() + b.as_string());
  if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) return Value(a.as_int() + b.as_int());
  return Value(a.as_float() + b.as_float());
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

Value function_named(const std::string& name) {
  if (name == "add")
    return Value::function([](const CallArgs& a) {
      // The second operand is the second positional argument, else the keyword b, else 1, so
      // add(4) gives 5.
      const Value* b = a.args.size() > 1 ? &a.args[1] : a.kwarg("b");
      return number_or_text_sum(a.args.at(0), b ? *b : Value(1));
    });
  if (name == "csv_list")
    return Value::function([](const CallArgs& a) {
      Value out = Value::list();
      // Splits text on sep (default ","), trimming each piece and dropping empty ones, e.g. " a,
      // ,b " gives ["a", "b"]; a list has its items stringified and trimmed with None items
      // dropped, and None or undefined gives an empty list.
      Value v = a.args.empty() ? Value(nullptr) : a.args[0];
      std::string sep = a.args.size() > 1 ? a.args[1].as_string() : ",";
      if (v.is_none() || v.is_undefined()) return out;
      if (v.kind() == Value::Kind::List) {
        for (const Value& item : v.as_list()) {
          if (item.is_none()) continue;
          std::string t = trimmed(item.str());
          if (!t.empty()) out.push_back(Value(t));
        }
        return out;
      }
      std::string text = v.str();
      std::size_t start = 0;
      while (true) {
        std::size_t hit = text.find(sep, start);
        std::string t = trimmed(text.substr(start, hit == std::string::npos ? std::string::npos : hit - start));
        if (!t.empty()) out.push_back(Value(t));
        if (hit == std::string::npos) break;
        start = hit + sep.size();
      }
      return out;
    });
  if (name == "describe")
    return Value::function([](const CallArgs& a) {
      std::vector<std::pair<std::string, Value>> kw = a.kwargs;
      // Keyword arguments are sorted by name, so the output does not depend on the order they were
      // passed.
      std::sort(kw.begin(), kw.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      std::string kws = "[";
      for (std::size_t i = 0; i < kw.size(); ++i) {
        if (i) kws += ", ";
        kws += "(" + Value(kw[i].first).repr() + ", " + kw[i].second.repr() + ")";
      }
      kws += "]";
      return Value("args=" + Value::list(a.args).repr() + " kwargs=" + kws);
    });
  if (name == "fail")
    return Value::function([](const CallArgs&) -> Value { throw std::runtime_error("division by zero"); });
  throw std::runtime_error("unknown test function " + name);
}

Value bind(const nlohmann::ordered_json& j) {
  // "@func:NAME" strings become the functions above; arrays and objects are converted recursively,
  // so functions can sit inside lists and maps, and everything else is handed to Value as JSON.
  if (j.is_string() && j.get<std::string>().rfind("@func:", 0) == 0) return function_named(j.get<std::string>().substr(6));
  if (j.is_array()) {
    Value out = Value::list();
    for (const auto& item : j) out.push_back(bind(item));
    return out;
  }
  if (j.is_object()) {
    Value out = Value::map();
    for (const auto& [k, v] : j.items()) out.set(k, bind(v));
    return out;
  }
  return Value(j);
}

fs::path corpus_dir() { return testing_support::source_dir() / "tests/template/corpus"; }

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus_dir()))
    if (e.path().extension() == ".corpus") files.push_back(e.path());
  // Sorted so cases run in the same file order on every system.
  std::sort(files.begin(), files.end());
  return files;
}

void check_case(const Case& c) {
  SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + ": " + c.name);
  ASSERT_TRUE(c.kind == "expected" || c.kind == "error") << "case has no expected result; run reference.py write";
  std::string out;
  try {
    // The template name is always "case.j2"; the error checks below compare against it.
    out = zandrel::tmpl::render_template(c.templ, bind(c.vars), "case.j2");
  } catch (const TemplateError& e) {
    ASSERT_EQ(c.kind, "error") << "unexpected error: " << e.what();
    std::string reference = c.result;
    ASSERT_EQ(reference.rfind("line ", 0), 0u);
    int line = std::stoi(reference.substr(5));
    std::string message = reference.substr(reference.find(": ") + 2);
    EXPECT_EQ(e.line(), line) << e.what();
    EXPECT_EQ(e.template_name(), "case.j2");
    // what() must be exactly the template name, the line and the message joined with colons.
    EXPECT_EQ(std::string(e.what()), "case.j2:" + std::to_string(e.line()) + ": " + e.message());
    // With error-contains set, the message only has to contain that text instead of matching the
    // reference exactly.
    if (c.error_contains.empty())
      EXPECT_EQ(e.message(), message);
    else
      EXPECT_NE(e.message().find(c.error_contains), std::string::npos) << e.message();
    return;
  }
  ASSERT_EQ(c.kind, "expected") << "rendered instead of failing with " << c.result << "; output: " << out;
  EXPECT_EQ(out, c.result);
}

}  // namespace

TEST(TemplateCorpus, RendersEveryCaseAsTheReferenceEngine) {
  std::size_t total = 0;
  for (const fs::path& file : corpus_files()) {
    for (const Case& c : parse_corpus(file)) {
      check_case(c);
      ++total;
    }
  }
  // Fails when 100 or fewer cases ran, which catches an empty or misread corpus folder passing
  // silently.
  EXPECT_GT(total, 100u);
}

// Re-renders the corpus with the reference engine where it is installed, so
// the checked-in expectations cannot drift from it.
TEST(TemplateCorpus, ExpectationsMatchTheReferenceEngine) {
  // Skipped unless /usr/bin/python3 can import jinja2; reference.py's check mode gets every corpus
  // file, and exit 0 means its results agree with the checked-in ones.
  if (!fs::exists("/usr/bin/python3") ||
      testing_support::run_program({"/usr/bin/python3", "-c", "import jinja2"}).status != 0)
    GTEST_SKIP() << "python3-jinja2 is not installed";
  std::vector<std::string> argv = {"/usr/bin/python3", (corpus_dir() / "reference.py").string(), "check"};
  for (const fs::path& f : corpus_files()) argv.push_back(f.string());
  auto r = testing_support::run_program(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}
