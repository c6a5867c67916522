/*
 * Renders project files from template directories. TemplateEngine flattens an answered scenario
 * tree and gives each scenario that has a template a TemplateSetting, which copies its directory
 * to a private temporary directory. Plain answers of scenarios without a template become extra
 * variables. run() merges every answer and the helper functions now, csv_list, yaml and shell into
 * one variable map. It then renders each file's path and content, checks that the paths stay below
 * the target, and only then writes or reports the files through plan_. On failure, files the run
 * created are removed.
 */
#include "wizards/project_templates.hpp"

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/yaml_scalar.hpp"
#include "utils/text.hpp"

namespace zandrel::wizards {

namespace fs = std::filesystem;

namespace {

// A scenario answer becomes the scenario's name, or empty text for a null pointer, so templates
// see for example "python" for project_type.
tmpl::Value to_template_value(const ActionValue& v) {
  struct {
    tmpl::Value operator()(std::monostate) const { return tmpl::Value::none(); }
    tmpl::Value operator()(bool b) const { return tmpl::Value(b); }
    tmpl::Value operator()(long long i) const { return tmpl::Value(i); }
    tmpl::Value operator()(double d) const { return tmpl::Value(d); }
    tmpl::Value operator()(const std::string& s) const { return tmpl::Value(s); }
    tmpl::Value operator()(const ScenarioPtr& s) const { return tmpl::Value(s ? s->name : std::string()); }
  } visit;
  return std::visit(visit, v);
}

// Broken-down time in a named zone (TZ rules), or local time without one.
tm time_in_zone(time_t t, const std::optional<std::string>& zone, std::string& zone_name, long& offset) {
  // TZ is process-wide, so the mutex serializes the set, tzset, localtime_r and restore sequence
  // between callers of this function.
  static std::mutex m;
  std::lock_guard lock(m);
  std::optional<std::string> saved;
  if (zone) {
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", zone->c_str(), 1);
    ::tzset();
  }
  tm out{};
  ::localtime_r(&t, &out);
  // tm_zone and tm_gmtoff are read while the requested TZ is still in force, so they describe that
  // zone.
  zone_name = out.tm_zone ? out.tm_zone : "";
  offset = out.tm_gmtoff;
  // Puts back the previous TZ, or unsets it if it was unset, and calls tzset again so later
  // local-time calls use the original zone.
  if (zone) {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  return out;
}

std::string format_time(const tm& t, const std::string& fmt) {
  char buf[256];
  // strftime returns 0 when the result does not fit in 256 bytes, and the text is then empty.
  size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &t);
  return std::string(buf, n);
}

tmpl::Value now_fn(const tmpl::CallArgs& a) {
  std::optional<std::string> zone;
  // The zone comes from the first positional argument or the tz keyword; none or undefined means
  // local time.
  const tmpl::Value* z = !a.args.empty() ? &a.args[0] : a.kwarg("tz");
  if (z && !z->is_none() && !z->is_undefined()) zone = z->str();
  std::string zone_name;
  long offset = 0;
  tm t = time_in_zone(::time(nullptr), zone, zone_name, offset);
  char off[32];
  // The offset in seconds becomes ±HH:MM: -12600 gives "-03:30" (12600 / 3600 = 3 hours, with a
  // remainder of 1800 seconds, or 30 minutes).
  long a_off = offset < 0 ? -offset : offset;
  std::snprintf(off, sizeof off, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a_off / 3600, (a_off % 3600) / 60);
  std::string iso = format_time(t, "%Y-%m-%dT%H:%M:%S") + off;
  tmpl::Value attrs = tmpl::Value::map();
  attrs.set("year", t.tm_year + 1900);
  attrs.set("month", t.tm_mon + 1);
  attrs.set("day", t.tm_mday);
  attrs.set("hour", t.tm_hour);
  attrs.set("minute", t.tm_min);
  attrs.set("second", t.tm_sec);
  attrs.set("tzname", zone_name);
  attrs.set("strftime", tmpl::Value::function(
                            [t](const tmpl::CallArgs& c) {
                              return tmpl::Value(format_time(t, c.args.empty() ? std::string() : c.args[0].str()));
                            },
                            "strftime"));
  attrs.set("isoformat", tmpl::Value::function([iso](const tmpl::CallArgs&) { return tmpl::Value(iso); }, "isoformat"));
  // Prints as "YYYY-MM-DD HH:MM:SS+HH:MM". The fields, strftime and isoformat all use the captured
  // time, so every part of one now() value agrees.
  return tmpl::Value::object(attrs, format_time(t, "%Y-%m-%d %H:%M:%S") + off);
}

// Each item of a list is trimmed, and none, undefined and empty items are dropped. Any other value
// is split by its text.
tmpl::Value csv_list_fn(const tmpl::CallArgs& a) {
  tmpl::Value out = tmpl::Value::list();
  const tmpl::Value* value = !a.args.empty() ? &a.args[0] : a.kwarg("value");
  if (!value || value->is_none() || value->is_undefined()) return out;
  if (value->kind() == tmpl::Value::Kind::List) {
    for (const auto& item : value->as_list()) {
      if (item.is_none() || item.is_undefined()) continue;
      std::string s = trim(item.str());
      if (!s.empty()) out.push_back(s);
    }
    return out;
  }
  std::string sep = ",";
  if (a.args.size() > 1) sep = a.args[1].str();
  else if (const tmpl::Value* s = a.kwarg("separator")) sep = s->str();
  std::string text = value->str();
  // An empty separator would let find match at the same position without end, so it falls back to
  // a comma.
  if (sep.empty()) sep = ",";
  size_t start = 0;
  // For example, " a, ,b" with "," gives ["a", "b"]: pieces are trimmed and empty ones dropped.
  while (true) {
    size_t end = text.find(sep, start);
    std::string piece = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string::npos) break;
    start = end + sep.size();
  }
  return out;
}

// The text of an answer for the escaping functions: absent answers are
// empty, the rest as the template language prints them.
std::optional<std::string> answer_text(const tmpl::CallArgs& a) {
  const tmpl::Value* value = !a.args.empty() ? &a.args[0] : a.kwarg("value");
  if (!value || value->is_none() || value->is_undefined()) return std::nullopt;
  return value->str();
}

// yaml(value[, template]): the answer as one YAML scalar on one line, as the
// YAML writer quotes it (absent: empty, which YAML reads as null). With
// `template` true the file is a template rendered again later (a manifest
// template): braces are written as escapes inside double quotes, so no
// answer can open a tag there.
tmpl::Value yaml_fn(const tmpl::CallArgs& a) {
  auto text = answer_text(a);
  if (!text) return tmpl::Value(std::string());
  const tmpl::Value* again = a.args.size() > 1 ? &a.args[1] : a.kwarg("template");
  bool for_template = again && again->truthy();
  // The escaped double-quoted form is used only for a re-rendered template whose text has a brace.
  // In that form each brace becomes \x7b or \x7d.
  if (!for_template || text->find_first_of("{}") == std::string::npos) return tmpl::Value(yaml_scalar(Json(*text)));
  return tmpl::Value(replace_all(replace_all(yaml_scalar(Json(*text), true), "{", "\\x7b"), "}", "\\x7d"));
}

// shell(value): the answer as one shell word: unchanged when it holds only
// characters no shell treats specially, else in single quotes.
tmpl::Value shell_fn(const tmpl::CallArgs& a) {
  std::string text = answer_text(a).value_or("");
  static const std::string_view safe =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
  if (!text.empty() && text.find_first_not_of(safe) == std::string::npos) return tmpl::Value(text);
  // A single quote cannot be escaped inside single quotes, so each ' becomes '\'' (close, escaped
  // quote, reopen): it's gives 'it'\''s'. Empty text also takes this branch and gives ''.
  return tmpl::Value("'" + replace_all(text, "'", "'\\''") + "'");
}

// Private copies of template directories live until the program ends.
struct TemporaryCopies {
  // Guards `dirs`, since copies may be registered from more than one thread.
  std::mutex m;
  std::vector<fs::path> dirs;
  // Runs at static destruction. Removal errors are ignored.
  ~TemporaryCopies() {
    for (const auto& d : dirs) {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
};
TemporaryCopies& temporary_copies() {
  static TemporaryCopies copies;
  return copies;
}

fs::path make_private_copy(const fs::path& source) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) throw FileNotFoundError("Template directory not found: " + source.string());
  // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is passed and afterwards used
  // as the path.
  std::string tmpl = (fs::temp_directory_path() / "zandrel_templates_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw ZandrelException("Cannot create a temporary directory");
  fs::path dir = tmpl;
  {
    auto& copies = temporary_copies();
    std::lock_guard lock(copies.m);
    // The directory is registered before copying, so a partial copy left by a failed fs::copy is
    // also removed at exit.
    copies.dirs.push_back(dir);
  }
  fs::copy(source, dir, fs::copy_options::recursive);
  return dir;
}

// A rendered relative path must stay below the target: the same number of
// components as its source, none empty, "." or "..".
void check_rendered_path(const fs::path& source_rel, const std::string& rendered) {
  // An empty rendering stands for the copy's root directory itself and is allowed.
  if (rendered.empty()) return;
  fs::path p(rendered);
  size_t n = 0;
  for (const auto& part : p) {
    std::string s = part.string();
    // Refuses absolute results and any empty, "." or ".." component, so a name such as "../x"
    // cannot leave the target.
    if (s.empty() || s == "." || s == ".." || p.is_absolute())
      throw ValueError("Invalid file name '" + rendered + "' rendered from '" + source_rel.string() + "'");
    ++n;
  }
  // Comparing component counts stops an answer from adding directories. If "{{ name }}.yaml"
  // renders to "a/b.yaml", that is two components against one, and it is refused.
  size_t expected = static_cast<size_t>(std::distance(source_rel.begin(), source_rel.end()));
  if (n != expected || rendered.back() == '/')
    throw ValueError("Invalid file name '" + rendered + "' rendered from '" + source_rel.string() + "'");
}

}  // namespace

tmpl::Value get_template_functions() {
  tmpl::Value f = tmpl::Value::map();
  // The map is set under FUNCTIONS_SECTION in each setting's variables, and templates reach the
  // functions through that name.
  f.set("now", tmpl::Value::function(now_fn, "now"));
  f.set("csv_list", tmpl::Value::function(csv_list_fn, "csv_list"));
  f.set("yaml", tmpl::Value::function(yaml_fn, "yaml"));
  f.set("shell", tmpl::Value::function(shell_fn, "shell"));
  return f;
}

fs::path templates_root() { return data_dir() / "zandrel" / "templates"; }

// Only plain answers become variables; nested scenarios are rendered through their own settings.
// The dotted template_path maps to directories, so "cicd.gitlab" becomes
// templates_root()/cicd/gitlab. That directory is copied at once, so a missing one fails
// construction with FileNotFoundError.
TemplateSetting::TemplateSetting(const TemplateScenario& scenario) : name(scenario.name) {
  for (const auto& [key, action] : scenario.actions)
    if (!is_scenario(action->result)) settings_variables.emplace_back(key, action->result);
  fs::path dir = templates_root();
  for (const auto& part : split(scenario.template_path, '.')) dir /= part;
  path = make_private_copy(dir);
}

tmpl::Value TemplateSetting::settings_vars() const {
  tmpl::Value vars = tmpl::Value::map();
  for (const auto& [key, value] : settings_variables) vars.set(key, to_template_value(value));
  vars.set(FUNCTIONS_SECTION, get_template_functions());
  return vars;
}

// Taking from the front and putting subdirectories back at the front lists each directory before
// anything inside it. run() relies on that order to create directories before writing the files in
// them.
std::vector<fs::path> TemplateSetting::template_files() const {
  std::vector<fs::path> out;
  std::vector<fs::path> pending{path};
  while (!pending.empty()) {
    fs::path dir = pending.front();
    pending.erase(pending.begin());
    out.push_back(dir);
    std::vector<fs::path> subdirs;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_directory()) subdirs.push_back(entry.path());
      else out.push_back(entry.path());
    }
    // Top down: this directory's subdirectories before deeper ones.
    pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
  }
  return out;
}

// Skips pure selector scenarios, whose actions all hold scenarios. A scenario that is not a
// TemplateScenario, or that has EMPTY_TEMPLATE, adds its plain answers as variables. Every other
// scenario gets a TemplateSetting.
TemplateEngine::TemplateEngine(const ScenarioPtr& template_scenario, const fs::path& target_path, bool force)
    : target_(target_path), force_(force) {
  for (const auto& scenario : template_scenario->flatten()) {
    // A scenario with no actions does not count as a pure selector and goes on to the checks
    // below.
    bool pure_selector = !scenario->actions.empty();
    for (const auto& [key, action] : scenario->actions)
      if (!is_scenario(action->result)) pure_selector = false;
    if (pure_selector) continue;
    auto ts = std::dynamic_pointer_cast<TemplateScenario>(scenario);
    if (!ts || ts->template_path == EMPTY_TEMPLATE) {
      for (const auto& [key, action] : scenario->actions)
        if (!is_scenario(action->result)) other_answers_.emplace_back(key, action->result);
      continue;
    }
    settings_.emplace_back(*ts);
  }
  std::error_code ec;
  // The target is checked only after the settings exist, so the template directories are already
  // copied when a bad target is reported.
  if (!fs::is_directory(target_, ec))
    throw ValueError("Target path must be a directory, not a file `" + target_.string() + "`");
}

void TemplateEngine::run() {
  tmpl::Value vars = tmpl::Value::map();
  // Plain answers of scenarios without a template are set first, then each setting's variables in
  // flatten order.
  for (const auto& [key, value] : other_answers_) vars.set(key, to_template_value(value));
  for (const auto& s : settings_)
    for (const auto& [k, v] : s.settings_vars().entries()) vars.set(k.as_string(), v);

  // Everything is rendered before anything is written, so a bad template or
  // a bad answer leaves the project untouched.
  struct Item {
    fs::path source, target;
    bool directory;
    std::string content;
  };
  std::vector<Item> items;
  for (const auto& s : settings_) {
    const std::string base = s.path.string();
    for (const auto& source : s.template_files()) {
      // The path is a template too. The full source path is rendered, then the copy's base
      // directory and its separator are cut off.
      std::string rendered = tmpl::render_template(source.string(), vars, source.filename().string());
      // A rendering that is no longer than the base, as for the root directory, gives an empty
      // relative path, which stands for target_ itself.
      std::string rel = rendered.size() > base.size() ? rendered.substr(base.size() + 1) : std::string();
      std::string source_rel = source.string().size() > base.size() ? source.string().substr(base.size() + 1) : "";
      check_rendered_path(source_rel, rel);
      Item item{source, rel.empty() ? target_ : target_ / rel, fs::is_directory(source), {}};
      if (!item.directory)
        item.content = tmpl::render_template(read_text_file(source), vars, source_rel);
      items.push_back(std::move(item));
    }
  }

  // Directories are never reported to the plan, only file targets.
  if (plan_) {
    // The same conflicts as below fail the plan; then each file is named.
    for (const auto& item : items) {
      std::error_code ec;
      // symlink_status makes a dangling symlink at the target count as existing.
      if (!force_ && !item.directory && fs::exists(fs::symlink_status(item.target, ec)) &&
          !fs::is_directory(item.target, ec))
        throw TemplateConflictError("File " + item.target.string() + " already exists");
    }
    for (const auto& item : items)
      if (!item.directory) plan_(item.target);
    return;
  }

  std::vector<fs::path> written;
  try {
    for (const auto& item : items) {
      std::error_code ec;
      // Existence is taken before writing, so only files this run created are listed for removal.
      bool exists = fs::exists(fs::symlink_status(item.target, ec));
      if (!force_ && exists && !fs::is_directory(item.target, ec))
        throw TemplateConflictError("File " + item.target.string() + " already exists");
      if (item.directory) {
        fs::create_directories(item.target);
        continue;
      }
      // The written file keeps the template file's permission bits, so an executable script stays
      // executable.
      auto mode = fs::status(item.source).permissions() & fs::perms::all;
      atomic_write_file(item.target, item.content, mode);
      // With force, files that were there before are replaced, never removed.
      if (!exists) written.push_back(item.target);
    }
  } catch (...) {
    // Only created files are removed; directories made along the way remain.
    for (const auto& f : written) {
      std::error_code ec;
      fs::remove(f, ec);
    }
    throw;
  }
}

}  // namespace zandrel::wizards
