// A spinner status line for long waits.
#pragma once
#include <functional>
#include <string>

#include "output/io.hpp"

namespace zandrel {

// Runs `work` under a spinner followed by `message` (on terminals only).
// The console logger is silenced meanwhile. On success prints a green
// "✓ {message}" line; a failure propagates without it.
void status_done(const std::string& message, const std::function<void()>& work);
void status_done(const Io& io, const std::string& message, const std::function<void()>& work);
// The same, for work that says how far it has got: each text it reports is
// shown after the message on the spinner's line ("{message} {progress}").
void status_progress(const Io& io, const std::string& message,
                     const std::function<void(const std::function<void(const std::string&)>& report)>& work);

// A spinner shown while it lives (nothing when stdout is not a terminal).
class Spinner {
public:
  explicit Spinner(std::string message);
  Spinner(const Io& io, std::string message);
  ~Spinner();
  void update(std::string message);
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

private:
  struct Impl;
  Impl* impl_;
};

}  // namespace zandrel
