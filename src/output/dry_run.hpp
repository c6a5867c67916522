// A dry run: each action a command would take (a request that changes
// something, a file it would write) is printed instead of taken. Once the
// first one is printed, the command's own output is muted, since what it
// would say next ("deleted", the created record) did not happen.
#pragma once
#include <cstdio>
#include <string>

#include "output/io.hpp"
#include "utils/errors.hpp"

namespace zandrel {

// Ends a dry run early and successfully: the command reached a step whose
// outcome depends on actions that were only printed.
class DryRunEnd : public ZandrelException {
public:
  DryRunEnd() : ZandrelException("the dry run ends here") {}
};

class DryRun {
public:
  explicit DryRun(Io& io) : io_(io), out_(io.out) {}
  ~DryRun();
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;

  // Prints one action that is not taken (a line or a block, newline added).
  void action(const std::string& text);
  // Prints a line about the dry run itself, without muting anything.
  void note(const std::string& text);
  // Whether an action has been printed.
  bool acted() const { return acted_; }
  // Stops the command: a read or wait that would follow a skipped action.
  [[noreturn]] void stop() const { throw DryRunEnd(); }

private:
  void mute();

  Io& io_;
  std::FILE* out_;              // where the actions go
  std::FILE* muted_ = nullptr;  // what io.out became (streams other than stdout)
  int saved_stdout_ = -1;       // the real standard output, while fd 1 is /dev/null
  bool acted_ = false;
};

// "POST {url}" and the JSON body indented by two spaces, with secrets
// masked as the debug log masks them.
std::string describe_request(const std::string& method, const std::string& url, const std::string* json_body);

}  // namespace zandrel
