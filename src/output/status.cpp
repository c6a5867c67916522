#include "output/status.hpp"
#include "utils/safe_text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "output/console.hpp"

namespace zandrel {

struct Spinner::Impl {
  std::string message;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Spinner::Spinner(std::string message) : Spinner(Io::standard(), std::move(message)) {}

Spinner::Spinner(const Io& io, std::string message) : impl_(new Impl) {
  impl_->message = printable(message);
  if (!io.out_terminal) return;
  impl_->thread = std::thread([impl = impl_, out = io.out, colors = io.out_color] {
    static const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    size_t i = 0;
    std::unique_lock lock(impl->mu);
    while (!impl->stop) {
      std::string line = "\r\x1b[2K" + styled(frames[i++ % 10], Color::Green, false, colors) + " " + impl->message;
      std::fputs(line.c_str(), out);
      std::fflush(out);
      impl->cv.wait_for(lock, std::chrono::milliseconds(80));
    }
    std::fputs("\r\x1b[2K", out);
    std::fflush(out);
  });
}

void Spinner::update(std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->message = printable(message);
}

Spinner::~Spinner() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  delete impl_;
}

void status_done(const std::string& message, const std::function<void()>& work) {
  status_done(Io::standard(), message, work);
}

void status_done(const Io& io, const std::string& message, const std::function<void()>& work) {
  auto previous = set_console_logger(std::make_shared<DummyLogger>());
  {
    struct Restore {
      std::shared_ptr<AbstractLogger> prev;
      ~Restore() { set_console_logger(prev); }
    } restore{previous};
    Spinner spinner(io, message);
    work();
  }
  secho(io, "✓ " + message, Color::Green);
}

}  // namespace zandrel
