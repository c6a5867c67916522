#include "builder/output_guard.hpp"

#include "utils/errors.hpp"
#include "utils/fs.hpp"

namespace zandrel {

namespace {

// The path as the file system sees it: absolute, symbolic links of its
// existing part resolved, "." and ".." folded.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  // No trailing separator, so that component comparisons are exact.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Whether `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Every text of the configuration that may name a path: strings of the
// whole document, wildcard patterns and URLs left out.
void collect_paths(const Json& v, std::vector<std::string>& out, int depth = 0) {
  if (depth > 64) return;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s.size() < 4096 && s.find_first_of("*?[\n") == std::string::npos && s.find("://") == std::string::npos)
      out.push_back(s);
  } else if (v.is_array() || v.is_object()) {
    for (const auto& item : v) collect_paths(item, out, depth + 1);
  }
}

[[noreturn]] void refuse(const fs::path& output, const std::string& why) {
  throw ValueError("Refusing to use '" + output.string() + "' as the output directory: " + why +
                   ". Choose another directory with -o.");
}

}  // namespace

void check_output_directory(const fs::path& output, const fs::path& project_dir, const Json* cfg_document,
                            const fs::path& cfg_file) {
  fs::path out = resolved(output);
  fs::path project = resolved(project_dir);
  if (out == out.root_path()) refuse(output, "it is the root directory");
  if (within(resolved(home_dir()), out)) refuse(output, "it holds the home directory");
  if (within(project, out)) refuse(output, out == project ? "it is the project directory" : "it holds the project directory");
  for (const auto& part : out)
    if (part == ".git") refuse(output, "it is inside a .git directory");
  if (cfg_file.empty()) return;
  fs::path cfg = resolved(cfg_file);
  if (within(cfg, out)) refuse(output, "it holds the build configuration " + cfg_file.string());
  if (!cfg_document) return;
  std::vector<std::string> names;
  collect_paths(*cfg_document, names);
  fs::path cfg_dir = cfg.parent_path();
  for (const auto& name : names) {
    fs::path p(name);
    fs::path source = resolved(p.is_absolute() ? p : cfg_dir / p);
    std::error_code ec;
    if (within(source, out) && fs::exists(fs::symlink_status(source, ec)))
      refuse(output, "it holds '" + name + "', which the build configuration uses");
  }
}

}  // namespace zandrel
