// Text a command shows at the end of its help, after a blank line (for
// options that the command takes beyond the ones it declares).
#pragma once
#include "utils/errors.hpp"
#include <stdexcept>
#include <string>

namespace zandrel {

class Command;

void set_help_epilog(Command& cmd, std::string text);
// "" when the command has none.
const std::string& help_epilog(const Command& cmd);

// Ends the command with `status` after it printed its own message.
class CommandExit : public ZandrelException {
public:
  explicit CommandExit(int status) : ZandrelException("exit " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

}  // namespace zandrel
