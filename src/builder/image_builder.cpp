/*
 * Prepares a working directory for one image and runs the packer command on it. pre_build writes
 * main.pkr.hcl from fixed templates filled by fill. It adds an upload-and-move step for each
 * fetched dependency and an optional developer-keys upload, copies the profile's files beside it,
 * and writes variable overrides with img_format forced to raw. User texts placed in HCL strings
 * pass through hcl_text, and texts bound for the VM's shell go through shell_word first. run gives
 * the inherited run a per-image output subdirectory, then moves its results up into output_dir.
 */
#include "builder/image_builder.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "utils/process.hpp"
#include "utils/errors.hpp"
#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/new_file.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace zandrel {

namespace {

// Text inside an HCL quoted string. Plain values pass unchanged; quotes,
// backslashes, line breaks and template openers are escaped so that a value
// can't end the string early or be read as an interpolation.
std::string hcl_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if ((c == '$' || c == '%') && i + 1 < s.size() && s[i + 1] == '{') {
      out += c;
      out += c;
    } else out += c;
  }
  return out;
}

std::string hcl_value(const Json& v) {
  if (v.is_string()) return "\"" + hcl_text(v.get<std::string>()) + "\"";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Floats go through float_repr; integers and null reach dump at the end and come out as plain
  // numbers and null.
  if (v.is_number_float()) return float_repr(v.get<double>());
  // Lists and mappings in JSON-like syntax (valid HCL), every text inside
  // escaped like a top-level one.
  if (v.is_array()) {
    std::string out = "[";
    // out.size() > 1 means something already follows the bracket, so commas fall only between
    // items, as in [1,"a"].
    for (const auto& item : v) out += (out.size() > 1 ? "," : "") + hcl_value(item);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    for (const auto& [k, item] : v.items()) out += (out.size() > 1 ? "," : "") + ("\"" + hcl_text(k) + "\":") + hcl_value(item);
    return out + "}";
  }
  return v.dump();
}

// A word for the VM's shell: unchanged when it holds only safe characters,
// otherwise single-quoted (a quote inside as '\'').
std::string shell_word(const std::string& s) {
  // These characters need no quoting in a POSIX shell, so "/opt/app" stays bare while "my dir"
  // becomes 'my dir'.
  if (s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-") ==
                        std::string::npos)
    return s;
  // Inside single quotes nothing is special, so each quote closes the quoting, is escaped and
  // reopens it: it's becomes 'it'\''s'.
  return "'" + replace_all(s, "'", "'\\''") + "'";
}

// Names that go into generated files bare: variable and environment names.
bool identifier(const std::string& s, bool dashes) {
  // The first character must be a letter or '_'. Override names pass dashes=true and environment
  // names pass false.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (dashes && c == '-'))) return false;
  return true;
}

std::string py_basename(const std::string& p) {
  // Paths in the image split on '/': "/opt/a/b" gives "b", and a name with no slash comes back
  // whole.
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string py_dirname(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return "";
  std::string head = p.substr(0, pos + 1);
  // Trailing slashes are trimmed unless the head is all slashes: "/opt//x" gives "/opt", "/x"
  // gives "/", and "x" gives "".
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

const char* const kDepProvisioner = R"(
  provisioner "file" {
      source      = "{source}"
      destination = "{tmp_destination}"
  }
  provisioner "shell" {
    inline = [
      "sudo mkdir -p {destination_dir}",
      "sudo mv {tmp_destination_word} {destination}",
    ]
  }
)";

const char* const kKeysProvisioner = R"(
  provisioner "file" {
      source      = "{source}"
      destination = "/tmp/__dev_keys"
  }
)";

// Only markers named in fill's list are replaced, so the doubled-brace {{ .Vars }} and {{ .Path }}
// pass through unchanged.
const char* const kMainFile = R"(
variable "output_directory" {
  type    = string
  default = "{output_directory}"
}

build {
  source "qemu.{profile}" {
    name = "{name}"
  }

  {file_provisioners}

  provisioner "shell" {
    execute_command = "sudo -S env {{ .Vars }} {{ .Path }}"
    script          = "{script}"
    env             = {
      {envs}
    }
  }

  {developer_keys}
}
)";

// Fills `{key}` fields in one pass, so inserted texts are never scanned again.
std::string fill(const std::string& tmpl, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool done = false;
    if (tmpl[i] == '{') {
      for (const auto& [key, value] : fields) {
        std::string marker = "{" + key + "}";
        // Keys are tried in list order at each '{', and a brace that starts no known marker is
        // copied as it is.
        if (tmpl.compare(i, marker.size(), marker) == 0) {
          out += value;
          i += marker.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += tmpl[i++];
  }
  return out;
}

void write_text(const fs::path& path, const std::string& text) { atomic_write_file(path, text, WORLD_READABLE); }

}  // namespace

std::string PackerVariable::render() const {
  // A value is written through hcl_value, so name "a-b" with value 2 renders as a-b = 2.
  if (!identifier(name, true)) throw ValueError("Invalid override name " + quoted_literal(name) + ": use letters, digits, '_' and '-'");
  return name + " = " + hcl_value(value);
}

std::string variable_file_content(const Json& mapping) {
  std::vector<std::string> lines;
  // One line per key, in the mapping's iteration order; an empty mapping gives an empty text.
  for (const auto& [k, v] : mapping.items()) lines.push_back(PackerVariable{k, v}.render());
  return join(lines, "\n");
}

std::string resolve_envs(const std::vector<std::string>& envs) {
  std::vector<std::string> lines;
  auto line = [&](const std::string& name, const std::string& value) {
    lines.push_back(name + "=\"" + hcl_text(value) + "\"");
  };
  auto checked = [](const std::string& name) {
    if (!identifier(name, false))
      throw ValueError("Invalid environment variable name " + quoted_literal(name) + ": use letters, digits and '_'");
    return name;
  };
  for (const auto& entry : envs) {
    // A trailing '*' passes every variable whose name starts with the prefix: "CRV_*" passes CRV_A
    // and CRV_B, and a bare "*" passes every usable name.
    if (!entry.empty() && entry.back() == '*') {
      std::string prefix = entry.substr(0, entry.size() - 1);
      for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string name = kv.substr(0, eq);
        // Names no shell could use are not passed on.
        if (name.rfind(prefix, 0) == 0 && identifier(name, false)) line(name, kv.substr(eq + 1));
      }
    } else if (entry.find('=') != std::string::npos) {
      auto eq = entry.find('=');
      // A second '=' is refused, so "A=b=c" is an error rather than A with default "b=c".
      if (entry.find('=', eq + 1) != std::string::npos)
        throw ValueError("Invalid environment entry: '" + entry + "'. Expected 'NAME' or 'NAME=default'.");
      std::string name = checked(trim(entry.substr(0, eq)));
      std::string def = trim(entry.substr(eq + 1));
      const char* v = std::getenv(name.c_str());
      // A set variable wins over the default even when it is empty; with A unset, "A=1" yields
      // A="1".
      line(name, v ? std::string(v) : def);
    } else {
      std::string name = checked(trim(entry));
      const char* v = std::getenv(name.c_str());
      // An unset name is passed as an empty text, never dropped.
      line(name, v ? std::string(v) : "");
    }
  }
  return join(lines, "\n");
}

bool profile_declares_variable(const fs::path& profile_dir, const std::string& name) {
  std::error_code ec;
  std::string quoted = "[\"']?";
  std::string escaped;
  for (char c : name) {
    // Regex metacharacters in the name are escaped, so "a.b" matches only literally.
    if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  // Matches a line that opens a variable block for the name, quoted or not, such as variable
  // "profile_version" {.
  std::regex re("^\\s*variable\\s+" + quoted + escaped + quoted + "\\s*\\{");
  for (fs::directory_iterator it(profile_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string fname = it->path().filename().string();
    if (fname.size() < 8 || fname.compare(fname.size() - 8, 8, ".pkr.hcl") != 0) continue;
    // Only *.pkr.hcl files are read, and any whose name contains "plugins" is passed over.
    if (fname.find("plugins") != std::string::npos) continue;
    std::ifstream f(it->path());
    if (!f) continue;
    std::string l;
    while (std::getline(f, l))
      if (std::regex_search(l, re, std::regex_constants::match_continuous)) return true;
  }
  return false;
}

std::string dashed_profile(const std::string& profile) { return replace_all(profile, "_", "-"); }

fs::path packer_profile_dir(const std::string& profile) { return data_dir() / "zandrel" / "packer" / profile; }

std::string main_build_file(const std::string& profile, const std::string& name, const std::string& output_directory,
                            const std::string& script, const std::string& file_provisioners, const std::string& envs,
                            const std::string& developer_keys) {
  return fill(kMainFile, {{"output_directory", hcl_text(output_directory)},
                          {"profile", profile},
                          {"name", hcl_text(name)},
                          {"file_provisioners", file_provisioners},
                          {"script", hcl_text(script)},
                          {"envs", envs},
                          {"developer_keys", developer_keys}});
}

// A null logger is replaced by a DummyLogger, so logger_ is never null.
PackerBuilder::PackerBuilder(std::shared_ptr<AbstractLogger> logger)
    : logger_(logger ? std::move(logger) : std::make_shared<DummyLogger>()) {}

void PackerBuilder::pre_build(const fs::path& work_dir, Image& image, const Dependencies& deps,
                              const std::string& developer_keys, const fs::path& output_dir) {
  fs::path profile_dir = packer_profile_dir(image.profile);
  if (!fs::is_directory(profile_dir)) throw ValueError("Unknown image profile: " + image.profile);

  // Dependencies are staged in /tmp and moved into place with sudo, since
  // the file provisioner runs as the unprivileged build user.
  std::vector<std::string> provisioners;
  for (size_t i = 0; i < deps.size(); ++i) {
    const auto& dep = *deps[i];
    const std::string& dst = dep.img_dest();
    if (dep.local_path().empty()) {
      logger_->warning("Dependency " + dst + " has no local path and will be skipped");
      continue;
    }
    // The index keeps staging names apart when dependencies share a basename: /a/x and /b/x go to
    // /tmp/x_0 and /tmp/x_1.
    std::string tmp_dst = "/tmp/" + py_basename(dst) + "_" + std::to_string(i);
    // The file provisioner takes the paths as HCL texts; the shell lines
    // take them as shell words inside HCL texts.
    provisioners.push_back(fill(kDepProvisioner, {{"source", hcl_text(dep.local_path().string())},
                                                  {"tmp_destination", hcl_text(tmp_dst)},
                                                  {"tmp_destination_word", hcl_text(shell_word(tmp_dst))},
                                                  {"destination_dir", hcl_text(shell_word(py_dirname(dst)))},
                                                  {"destination", hcl_text(shell_word(dst))}}));
  }

  std::string keys_provisioner;
  if (!developer_keys.empty()) {
    fs::path keys_file = work_dir / "__dev_keys";
    write_text(keys_file, developer_keys);
    keys_provisioner = fill(kKeysProvisioner, {{"source", hcl_text(keys_file.string())}});
  }

  // CRV_IMAGE_PROFILE always comes first, followed by the image's listed variables.
  std::string envs = "CRV_IMAGE_PROFILE = \"" + hcl_text(image.profile) + "\"\n";
  if (image.envs) envs += resolve_envs(*image.envs);

  std::string profile = dashed_profile(image.profile);
  // Without a name the dashed profile is used: profile "base_vm" builds as "base-vm".
  write_text(work_dir / "main.pkr.hcl",
             main_build_file(profile, image.name.value_or(profile), output_dir.string(), image.script.string(),
                             join(provisioners, "\n"), envs, keys_provisioner));

  // Only regular files of the profile directory are copied, replacing earlier copies;
  // subdirectories are not.
  for (const auto& entry : fs::directory_iterator(profile_dir))
    if (entry.is_regular_file())
      fs::copy_file(entry.path(), work_dir / entry.path().filename(), fs::copy_options::overwrite_existing);

  // An override that is not a mapping is replaced by an empty one.
  Json overrides = image.override && image.override->is_object() ? *image.override : Json::object();
  if (overrides.contains("img_format") && overrides["img_format"] != Json("raw"))
    logger_->warning("Packer uses only 'raw' format. The output will be converted to the specified format.");
  // The warning fires only for a different format, not for "raw" or a missing key; raw is then
  // forced either way.
  overrides["img_format"] = "raw";
  // profile_version is set only when the profile's own files declare that variable.
  if (profile_declares_variable(profile_dir, "profile_version")) overrides["profile_version"] = image.profile_version;
  // The image keeps the final mapping, so the caller sees the forced raw format.
  image.override = overrides;
  write_text(work_dir / "overrides.auto.pkrvars.hcl", variable_file_content(overrides));

  run_child({"packer", "init", work_dir.string()});
}

void PackerBuilder::build(const fs::path& work_dir, Image& image, const std::string&) {
  logger_->important("Build image: " + image.name.value_or(dashed_profile(image.profile)));
  run_child({"packer", "build", "-parallel-builds=1", work_dir.string()});
}

void PackerBuilder::run(const fs::path& work_dir, Image& image, const Dependencies& deps,
                        const std::string& developer_keys, const fs::path& output_dir) {
  // Each image builds into its own subdirectory, such as output_dir/base-vm for profile "base_vm"
  // without a name.
  fs::path tmp_out = output_dir / image.name.value_or(dashed_profile(image.profile));
  try {
    AbstractImageBuilder::run(work_dir, image, deps, developer_keys, tmp_out);
    for (const auto& entry : fs::directory_iterator(tmp_out)) {
      std::string fname = entry.path().filename().string();
      // Hidden entries stay behind and are deleted with the subdirectory.
      if (!fname.empty() && fname[0] == '.') continue;
      fs::path target = output_dir / fname;
      std::error_code ec;
      // An earlier result of the same name is removed first, so the rename succeeds even where
      // that result is a non-empty directory.
      fs::remove_all(target, ec);
      fs::rename(entry.path(), target);
    }
  } catch (...) {
    std::error_code ec;
    // On failure the subdirectory and any partial results are removed; results already moved stay
    // in output_dir.
    fs::remove_all(tmp_out, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(tmp_out, ec);
}

}  // namespace zandrel
