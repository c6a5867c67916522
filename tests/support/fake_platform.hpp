// In-process runs of zandrel against a fake platform, signed in with a
// configuration file of the test's own.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "run_cli.hpp"
#include "test_support.hpp"

namespace testing_support {

template <typename Api = FakeApi>
class FakePlatform {
public:
  FakePlatform() { write_file(cfg, "{}\n"); }

  // `zandrel {args}` with an endpoint and credentials given; returns the
  // exit status.
  int run(std::vector<std::string> args, TestIo& io) const {
    args.insert(args.begin(), {"--config", cfg.string(), "-e", "http://fake.invalid", "-u", "admin", "-p", "pw"});
    return run_cli(args, io, {.api = api});
  }

  // The body of the last request of that kind on `collection` (null when none).
  zandrel::Json last(const std::string& method, const std::string& collection) const {
    zandrel::Json found;
    for (const auto& r : api->requests)
      if (r.method == method && r.collection == collection) found = r.body;
    return found;
  }

  TempDir dir;
  fs::path cfg = dir / "zandrelctl.yaml";
  std::shared_ptr<Api> api = std::make_shared<Api>();
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace testing_support
