#include "run_cli.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "clients/http.hpp"
#include "output/console.hpp"
#include "utils/log.hpp"

namespace testing_support {

using zandrel::Json;

// `input_` is a member because the fmemopen stream reads straight from its buffer for as long as
// the stream is open.
TestIo::TestIo(std::string input) : input_(std::move(input)) {
  // fmemopen refuses an empty buffer: no input reads from /dev/null.
  std::FILE* in = input_.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
  io_ = zandrel::Io::plain(in, open_memstream(&out_buf_, &out_len_), open_memstream(&err_buf_, &err_len_));
}

// The streams are closed before the buffers are freed, because open_memstream writes its final
// buffer pointer and length on fclose, and the caller owns that buffer.
TestIo::~TestIo() {
  std::fclose(io_.in);
  std::fclose(io_.out);
  std::fclose(io_.err);
  std::free(out_buf_);
  std::free(err_buf_);
}

// The fflush updates `out_buf_` and `out_len_`; the result is a copy of all output so far.
std::string TestIo::out() {
  std::fflush(io_.out);
  return std::string(out_buf_, out_len_);
}

std::string TestIo::err() {
  std::fflush(io_.err);
  return std::string(err_buf_, err_len_);
}

namespace {

// For example "/v1/vms/?limit=5" gives "/v1/vms/"; without a '?', find returns npos and the whole
// string is kept.
std::string without_query(const std::string& collection) { return collection.substr(0, collection.find('?')); }

// A string matches whole or by its last path segment, with one trailing slash ignored. For
// "/v1/nets/abc/", the search starts before the final slash and gives "abc/", which becomes "abc".
// Booleans match "True" or "False", numbers match their dump text, and null, arrays and objects
// never match.
bool value_matches(const Json& value, const std::string& wanted) {
  if (value.is_string()) {
    std::string v = value.get<std::string>();
    if (v == wanted) return true;
    auto slash = v.find_last_of('/', v.size() > 1 && v.back() == '/' ? v.size() - 2 : std::string::npos);
    std::string last = slash == std::string::npos ? v : v.substr(slash + 1);
    if (!last.empty() && last.back() == '/') last.pop_back();
    return last == wanted;
  }
  if (value.is_boolean()) return wanted == (value.get<bool>() ? "True" : "False");
  if (value.is_number()) return value.dump() == wanted;
  return false;
}

}  // namespace

FakeApi::FakeApi() : zandrel::CollectionBaseClient("http://fake.invalid") {}

// Records are appended under the exact key given, with no query stripping and no check for
// duplicate uuids.
void FakeApi::seed(const std::string& collection, const Json& records) {
  for (const auto& r : records) store_[collection].push_back(r);
}

// `store_[...]` creates an empty list for an unknown collection. A record without a uuid compares
// as "". The returned pointer is valid only until that list grows or shrinks.
Json* FakeApi::find(const std::string& collection, const std::string& uuid) {
  for (auto& r : store_[without_query(collection)])
    if (r.value("uuid", "") == uuid) return &r;
  return nullptr;
}

// The request is logged before the lookup, so failed gets are recorded too.
Json FakeApi::get(const std::string& collection, const std::string& uuid) {
  requests.push_back({"get", without_query(collection), uuid, nullptr});
  if (Json* r = find(collection, uuid)) return *r;
  throw zandrel::HttpNotFound(404, R"({"message": "not found"})");
}

// Keys combine with AND and the values of an array with OR. For example, {"state": ["a", 5]} keeps
// records whose state matches "a" or "5". A record that lacks a filtered key is dropped, and a
// filter that is not an object keeps every record.
Json FakeApi::filter(const std::string& collection, const Json& filters) {
  requests.push_back({"filter", without_query(collection), "", filters});
  Json out = Json::array();
  for (const auto& r : store_[without_query(collection)]) {
    bool keep = true;
    if (filters.is_object())
      for (auto it = filters.begin(); it != filters.end() && keep; ++it) {
        if (!r.contains(it.key())) {
          keep = false;
          break;
        }
        std::vector<std::string> wanted;
        if (it->is_array())
          for (const auto& w : *it) wanted.push_back(w.is_string() ? w.get<std::string>() : w.dump());
        else
          wanted.push_back(it->is_string() ? it->get<std::string>() : it->dump());
        bool any = false;
        for (const auto& w : wanted) any = any || value_matches(r[it.key()], w);
        keep = any;
      }
    if (keep) out.push_back(r);
  }
  return out;
}

// `data` without a uuid looks up "", so a second record without a uuid conflicts with the first
// one.
Json FakeApi::create(const std::string& collection, const Json& data) {
  requests.push_back({"create", without_query(collection), data.value("uuid", ""), data});
  if (find(collection, data.value("uuid", ""))) throw zandrel::HttpConflict(409, R"({"message": "conflict"})");
  store_[without_query(collection)].push_back(data);
  return data;
}

// Only top-level fields are replaced; nested objects are overwritten whole, not merged.
Json FakeApi::update(const std::string& collection, const std::string& uuid, const Json& fields) {
  requests.push_back({"update", without_query(collection), uuid, fields});
  Json* r = find(collection, uuid);
  if (!r) throw zandrel::HttpNotFound(404, R"({"message": "not found"})");
  for (auto it = fields.begin(); it != fields.end(); ++it) (*r)[it.key()] = it.value();
  return *r;
}

// Every record with that uuid is removed, and an unknown uuid is no error.
void FakeApi::remove(const std::string& collection, const std::string& uuid) {
  requests.push_back({"remove", without_query(collection), uuid, nullptr});
  auto& list = store_[without_query(collection)];
  std::erase_if(list, [&](const Json& r) { return r.value("uuid", "") == uuid; });
}

// The invoke flag is ignored. The answer depends only on the action's name.
Json FakeApi::do_action(const std::string& collection, const std::string& name, const std::string& uuid, bool,
                        const Json& arguments) {
  requests.push_back({"action", without_query(collection), name + " " + uuid, arguments});
  auto it = action_answers.find(name);
  return it == action_answers.end() ? Json(nullptr) : it->second;
}

Json FakeApi::introspect(const std::string&) {
  requests.push_back({"introspect", "", "", nullptr});
  return introspection;
}

// The factory ignores the credentials and hands out the same shared fake on every call. Without a
// fake, `services.api` keeps its default.
int run_cli(const std::vector<std::string>& args, TestIo& io, const Fakes& fakes) {
  zandrel::Services services;
  services.io = io.io();
  if (fakes.api) {
    auto api = fakes.api;
    services.api = [api](const zandrel::AuthData&) -> std::shared_ptr<zandrel::CollectionBaseClient> { return api; };
  }
  int status = zandrel::run_app(args, services);
  std::fflush(io.io().out);
  std::fflush(io.io().err);
  return status;
}

namespace {

// Environment variables and the working folder of one run, put back as they
// were when it ends.
class RunEnvironment {
public:
  // Each name is remembered before it is changed, so the destructor can put back the value it had
  // before the run.
  RunEnvironment(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset,
                 const fs::path& cwd) {
    for (const auto& [name, value] : set) {
      remember(name);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const auto& name : unset) {
      remember(name);
      ::unsetenv(name.c_str());
    }
    if (!cwd.empty()) {
      old_cwd_ = fs::current_path();
      fs::current_path(cwd);
    }
  }
  // The error_code overload keeps the destructor from throwing if the old folder has since been
  // removed.
  ~RunEnvironment() {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    std::error_code ec;
    if (!old_cwd_.empty()) fs::current_path(old_cwd_, ec);
  }
  RunEnvironment(const RunEnvironment&) = delete;
  RunEnvironment& operator=(const RunEnvironment&) = delete;

private:
  // Only the first sighting is saved, so a name that is both set and unset keeps its value from
  // before the run.
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
  fs::path old_cwd_;
};

}  // namespace

RunResult run_zandrel_in_process(const fs::path& home, const std::vector<std::string>& args, const RunOptions& opts,
                                 const Fakes& fakes) {
  if (opts.answer) throw std::logic_error("answers that depend on earlier output need the binary (run_zandrel)");
  // emplace does not overwrite, so HOME, NO_COLOR, COLUMNS or the data folder given in `opts.env`
  // win over these defaults.
  std::map<std::string, std::string> env = opts.env;
  env.emplace("HOME", home.string());
  env.emplace("NO_COLOR", "1");
  env.emplace("COLUMNS", "200");
  env.emplace("ZANDREL_DATA_DIR", (source_dir() / "data").string());
  RunEnvironment scope(env, opts.unset_env, opts.cwd);
  // `io` is declared after `scope`, so the streams close before the environment and folder are
  // restored.
  TestIo io(opts.input.value_or(""));
  // The streams' widths and colours as the binary finds them with this
  // environment and its output piped.
  zandrel::Io& streams = io.io();
  streams.out_color = zandrel::color_enabled(streams.out);
  streams.err_color = zandrel::color_enabled(streams.err);
  streams.width = zandrel::terminal_width(streams.out);
  streams.table_width = zandrel::table_width(streams.out);
  streams.height = zandrel::terminal_height(streams.out);
  // Progress that libraries report through the process-wide logger goes to
  // the run's output, as it goes to the binary's.
  auto previous_logger = zandrel::set_console_logger(std::make_shared<zandrel::ConsoleLogger>(streams));
  RunResult r;
  r.status = run_cli(args, io, fakes);
  zandrel::set_console_logger(previous_logger);
  // Each process starts quiet; so does each run here.
  zandrel::log::set_verbose(false);
  r.out = io.out();
  r.err = io.err();
  return r;
}

}  // namespace testing_support
