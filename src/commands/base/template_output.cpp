/*
 * Renders service records through the template engine for -o template=TEXT and -o
 * template-file=PATH. load_output_template parses the template in advance. print_template binds
 * parsed JSON, while print_template_text first scans the raw answer for the spans of a top-level
 * list. Those spans are bound as a lazy list whose items are parsed only when the template reaches
 * them, and text that is not a list is parsed as a whole instead. Rendering writes straight to the
 * output stream and flushes it, even when the template fails.
 */
#include "commands/base/template_output.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "output/io.hpp"
#include "template/template_engine.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/json_read.hpp"

namespace zandrel {

const char* const TEMPLATE_OUTPUT_HELP =
    "; template=TEXT or template-file=PATH render the records as the service sent them (a list as `items`, one "
    "record by its keys and as `item`), e.g. -o template='{% for u in items %}{{ u.username }}{{ \"\\n\" }}{% endfor %}'";

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The records of a JSON list held as text, parsed one at a time when a
// template walks them.
class JsonListSource : public tmpl::ItemSource {
public:
  // Keeps the whole answer text and each item's begin and end offsets. size() comes from the spans
  // without parsing, and restart() lets a template walk the list again.
  JsonListSource(std::string text, std::vector<std::pair<std::size_t, std::size_t>> spans)
      : text_(std::move(text)), spans_(std::move(spans)) {}
  std::size_t size() override { return spans_.size(); }
  void restart() override { next_ = 0; }
  bool next(tmpl::Value& out) override {
    if (next_ >= spans_.size()) return false;
    auto [begin, end] = spans_[next_++];
    // Every visit parses its span again, so walking the list twice parses each item twice.
    out = tmpl::Value(parse_json(std::string_view(text_).substr(begin, end - begin), "the answer"));
    return true;
  }

private:
  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::size_t next_ = 0;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where each element of a top-level JSON list lies in `text`, or nothing
// when the text is not shaped as one list. Elements are checked as they are
// parsed.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> list_spans(const std::string& text) {
  // Finds element boundaries without parsing, by tracking bracket depth and strings. For "[ 1 , 2
  // ]" it gives spans (2,3) and (6,7) with blanks trimmed; "[]" gives no spans.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0, n = text.size();
  while (i < n && blank(text[i])) ++i;
  if (i >= n || text[i] != '[') return std::nullopt;
  ++i;
  while (i < n && blank(text[i])) ++i;
  if (i < n && text[i] == ']') {
    ++i;
  } else {
    while (true) {
      while (i < n && blank(text[i])) ++i;
      std::size_t begin = i;
      int depth = 0;
      bool in_string = false;
      for (; i < n; ++i) {
        char c = text[i];
        if (in_string) {
          // A backslash skips the next character, so an escaped quote does not end the string.
          if (c == '\\') ++i;
          else if (c == '"') in_string = false;
          continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
          if (depth == 0) break;
          --depth;
        } else if (c == ',' && depth == 0) break;
      }
      if (i >= n || in_string) return std::nullopt;
      std::size_t end = i;
      while (end > begin && blank(text[end - 1])) --end;
      // An empty element, as in "[1,]" or "[,1]", means the text is not treated as a list.
      if (end == begin) return std::nullopt;
      spans.emplace_back(begin, end);
      char c = text[i++];
      if (c == ']') break;
      if (c != ',') return std::nullopt;
    }
  }
  while (i < n && blank(text[i])) ++i;
  // Any non-blank text after the closing bracket means the text is not treated as a list.
  if (i != n) return std::nullopt;
  return spans;
}

void render(const Io& io, const tmpl::Template& tpl, const tmpl::Value& vars) {
  try {
    tpl.render_to(vars, [&](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), io.out); });
  } catch (const tmpl::TemplateError& e) {
    // Flushes what was already written before the template error is raised as a ZandrelException.
    std::fflush(io.out);
    throw ZandrelException(e.what());
  }
  std::fflush(io.out);
}

}  // namespace

bool is_template_output(const std::string& output) {
  return starts_with(output, TEMPLATE_PREFIX) || starts_with(output, TEMPLATE_FILE_PREFIX);
}

std::shared_ptr<const tmpl::Template> load_output_template(const std::string& output) {
  std::string source, name;
  if (starts_with(output, TEMPLATE_FILE_PREFIX)) {
    name = output.substr(std::string(TEMPLATE_FILE_PREFIX).size());
    // An empty path after the prefix is a usage error. The path is passed as the template's name;
    // inline text is named "template".
    if (name.empty()) throw UsageError("-o template-file= needs the path of a template file");
    try {
      source = read_text_file(name);
    } catch (const std::exception& e) {
      throw ZandrelException("Cannot read the template file " + name + ": " + e.what());
    }
  } else {
    name = "template";
    source = output.substr(std::string(TEMPLATE_PREFIX).size());
  }
  try {
    return std::make_shared<const tmpl::Template>(source, name);
  } catch (const tmpl::TemplateError& e) {
    throw ZandrelException(e.what());
  }
}

void print_template(const Io& io, const tmpl::Template& tpl, const Json& data) {
  tmpl::Value vars = tmpl::Value::map();
  if (data.is_array()) {
    vars.set("items", tmpl::Value(data));
  } else {
    tmpl::Value record(data);
    // Top-level keys are set before `item`, so a record key named item is replaced by the whole
    // record. Values that are neither a list nor an object bind only `item`.
    if (data.is_object())
      for (auto it = data.begin(); it != data.end(); ++it) vars.set(it.key(), *record.find(it.key()));
    vars.set("item", record);
  }
  render(io, tpl, vars);
}

void print_template_text(const Io& io, const tmpl::Template& tpl, std::string text) {
  auto spans = list_spans(text);
  if (!spans) {
    print_template(io, tpl, parse_json(text, "the answer"));
    return;
  }
  tmpl::Value vars = tmpl::Value::map();
  vars.set("items", tmpl::Value::lazy_list(std::make_shared<JsonListSource>(std::move(text), std::move(*spans))));
  render(io, tpl, vars);
}

}  // namespace zandrel
