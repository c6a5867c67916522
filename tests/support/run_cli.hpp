// Running zandrel in process: the whole start-up and the chosen command on
// streams held in memory, with the platform client replaced by a fake that
// keeps its collections in memory and records every request.
#pragma once
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "clients/collection_client.hpp"
#include "output/io.hpp"
#include "test_support.hpp"
#include "utils/json.hpp"

namespace testing_support {

// Standard streams of one in-process run: input read from a text, output
// and errors collected. Not terminals, no colours.
class TestIo {
public:
  explicit TestIo(std::string input = "");
  ~TestIo();
  TestIo(const TestIo&) = delete;
  TestIo& operator=(const TestIo&) = delete;
  zandrel::Io& io() { return io_; }
  // Everything written so far.
  std::string out();
  std::string err();

private:
  std::string input_;
  char* out_buf_ = nullptr;
  size_t out_len_ = 0;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
  zandrel::Io io_;
};

// One request the fake received.
struct FakeRequest {
  std::string method;      // get, filter, create, update, remove, action, introspect
  std::string collection;  // without a query
  std::string uuid;        // or the action's name for actions ("name uuid")
  zandrel::Json body;      // data, fields, filters or arguments
};

// Platform collections in memory. Filters match a field's value, also the
// last path segment of a reference, as the services do.
class FakeApi : public zandrel::CollectionBaseClient {
public:
  FakeApi();
  void seed(const std::string& collection, const zandrel::Json& records);
  const std::vector<zandrel::Json>& records(const std::string& collection) { return store_[collection]; }
  std::vector<FakeRequest> requests;
  zandrel::Json introspection = zandrel::Json::object();
  // Answers of actions by name; null when not set.
  std::map<std::string, zandrel::Json> action_answers;

  zandrel::Json get(const std::string& collection, const std::string& uuid) override;
  zandrel::Json filter(const std::string& collection, const zandrel::Json& filters) override;
  // The recorded answer of filter(), offered as text as the real client does.
  std::optional<zandrel::Json> filter_or_read(const std::string& collection, const zandrel::Json& filters,
                                              const TextReader& quick) override {
    zandrel::Json answer = filter(collection, filters);
    std::string text = answer.dump();
    if (quick(text)) return std::nullopt;
    return answer;
  }
  zandrel::Json create(const std::string& collection, const zandrel::Json& data) override;
  zandrel::Json update(const std::string& collection, const std::string& uuid, const zandrel::Json& fields) override;
  void remove(const std::string& collection, const std::string& uuid) override;
  zandrel::Json do_action(const std::string& collection, const std::string& name, const std::string& uuid,
                          bool invoke, const zandrel::Json& arguments) override;
  zandrel::Json introspect(const std::string& client_uuid) override;

private:
  zandrel::Json* find(const std::string& collection, const std::string& uuid);
  std::map<std::string, std::vector<zandrel::Json>> store_;
};

// What replaces the outside world in a run. Without an API fake, the real
// client is used (e.g. against the realm simulator).
struct Fakes {
  std::shared_ptr<FakeApi> api;
};

// Runs `zandrel args...` in process and returns its exit status. Pass
// "--config" with a path of the test's own: the default one is under $HOME.
int run_cli(const std::vector<std::string>& args, TestIo& io, const Fakes& fakes = {});

// run_zandrel without a process: the same environment (HOME, NO_COLOR,
// COLUMNS=200, the data folder, `opts.env`), working folder and input, set
// for the run and restored after it. Output goes to memory, so terminals,
// signals, the log on the real standard error and `opts.answer` need the
// binary. Without an API fake the real client talks to the endpoint given.
RunResult run_zandrel_in_process(const fs::path& home, const std::vector<std::string>& args, const RunOptions& opts = {},
                                 const Fakes& fakes = {});

}  // namespace testing_support
