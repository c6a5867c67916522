/*
 * Shows a spinner on a background thread and runs work under it. A Spinner on a terminal registers
 * its stream with set_spinner_stream, and its thread redraws a frame and the current message every
 * 80 ms, writing each line while holding terminal_line_mutex. update replaces the message under
 * Impl::mu, the same mutex that thread waits on. The destructor sets stop, wakes and joins the
 * thread, and hands back the stream that was registered before. status_progress silences the
 * console logger while the work runs, restores it afterwards, and prints the green tick only when
 * the work returns normally.
 */
#include "output/status.hpp"
#include "utils/safe_text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "output/console.hpp"
#include "output/terminal_line.hpp"

namespace zandrel {

// Shared by the object and its thread through the captured pointer; mu guards message and stop.
struct Spinner::Impl {
  std::string message;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  std::FILE* outer_spinner = nullptr;  // given back when this one ends
};

Spinner::Spinner(std::string message) : Spinner(Io::standard(), std::move(message)) {}

Spinner::Spinner(const Io& io, std::string message) : impl_(new Impl) {
  impl_->message = printable(message);
  // Off a terminal no thread starts, so update only stores text and the destructor skips both the
  // join and the stream handover.
  if (!io.out_terminal) return;
  impl_->outer_spinner = set_spinner_stream(io.out);
  impl_->thread = std::thread([impl = impl_, out = io.out, colors = io.out_color] {
    static const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    size_t i = 0;
    std::unique_lock lock(impl->mu);
    while (!impl->stop) {
      // The carriage return and erase-line sequence before every frame mean a shorter message
      // leaves no tail of the previous one.
      std::string line = "\r\x1b[2K" + styled(frames[i++ % 10], Color::Green, false, colors) + " " + impl->message;
      {
        // Lines written meanwhile (see echo) clear this one under the same lock.
        std::lock_guard line_lock(terminal_line_mutex());
        std::fputs(line.c_str(), out);
        check_output(out, true);
      }
      // wait_for releases mu while it sleeps, so update and the destructor can take it; notify_all
      // in the destructor ends the wait early.
      impl->cv.wait_for(lock, std::chrono::milliseconds(80));
    }
    // The spinner's line is erased before the thread ends, so following output starts on an empty
    // line.
    std::lock_guard line_lock(terminal_line_mutex());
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
  if (impl_->thread.joinable()) {
    impl_->thread.join();
    // The previous spinner stream is restored only when this spinner registered itself, i.e. when
    // a thread ran.
    set_spinner_stream(impl_->outer_spinner);
  }
  delete impl_;
}

void status_done(const std::string& message, const std::function<void()>& work) {
  status_done(Io::standard(), message, work);
}

void status_done(const Io& io, const std::string& message, const std::function<void()>& work) {
  status_progress(io, message, [&](const auto&) { work(); });
}

void status_progress(const Io& io, const std::string& message,
                     const std::function<void(const std::function<void(const std::string&)>& report)>& work) {
  auto previous = set_console_logger(std::make_shared<DummyLogger>());
  {
    struct Restore {
      std::shared_ptr<AbstractLogger> prev;
      ~Restore() { set_console_logger(prev); }
    } restore{previous};
    Spinner spinner(io, message);
    work([&](const std::string& progress) { spinner.update(message + " " + progress); });
  }
  // Reached only when work returned without throwing.
  secho(io, "✓ " + message, Color::Green);
}

}  // namespace zandrel
