#include "output/dry_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "utils/log.hpp"
#include "utils/safe_text.hpp"

namespace zandrel {

DryRun::~DryRun() {
  if (saved_stdout_ >= 0) {
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    std::fclose(out_);
  }
  if (muted_) {
    io_.out = out_;
    std::fclose(muted_);
  }
}

// Standard output is muted at its descriptor, so that what parts of a
// command write there directly is muted too; the actions go on through a
// copy of the real one.
void DryRun::mute() {
  if (io_.out == stdout) {
    std::fflush(stdout);
    int copy = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::FILE* real = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (real && null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0) {
      ::fcntl(copy, F_SETFD, FD_CLOEXEC);
      saved_stdout_ = copy;
      out_ = real;
    } else if (real) {
      std::fclose(real);
    } else if (copy >= 0) {
      ::close(copy);
    }
    if (null >= 0) ::close(null);
    return;
  }
  muted_ = std::fopen("/dev/null", "w");
  if (muted_) io_.out = muted_;
}

void DryRun::action(const std::string& text) {
  std::fflush(io_.out);
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  if (!acted_) {
    acted_ = true;
    mute();
  }
}

void DryRun::note(const std::string& text) {
  std::fflush(io_.out);
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

std::string describe_request(const std::string& method, const std::string& url, const std::string* json_body) {
  std::string text = method + " " + log::mask_secrets(hide_url_passwords(url));
  if (json_body) text += "\n" + log::mask_secrets(*json_body);
  return text;
}

}  // namespace zandrel
