/*
 * Runs one writer thread that takes filled buffers from a queue and writes them to the descriptor,
 * while the producer repeats acquire() and submit() and ends with finish(). All queues and flags
 * sit under one mutex and one condition variable, notified on every change. A failed write is
 * stored and rethrown by the producer's next call, and stop() ends the thread once any write in
 * progress is done.
 */
#include "utils/write_behind.hpp"

#include "utils/fd.hpp"

namespace zandrel {

WriteBehind::WriteBehind(int fd, std::filesystem::path path, size_t buffer_size, size_t buffers)
    : fd_(fd), path_(std::move(path)), buffer_size_(buffer_size) {
  for (size_t i = 0; i < buffers; ++i) {
    bufs_.emplace_back(new char[buffer_size]);
    free_.push_back(i);
  }
  thread_ = std::thread([this] { run(); });
}

WriteBehind::~WriteBehind() { stop(); }

void WriteBehind::stop() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    // Dropping queued buffers here is what makes destruction without finish() lose pending data
    // instead of waiting for it.
    full_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || !full_.empty(); });
    // Reached only when closing with nothing queued, so the thread exits after the write in
    // progress.
    if (full_.empty()) return;
    auto [idx, len] = full_.front();
    full_.pop_front();
    writing_ = true;
    lk.unlock();
    std::exception_ptr err;
    try {
      write_all(fd_, bufs_[idx].get(), len, path_);
    } catch (...) {
      err = std::current_exception();
    }
    lk.lock();
    writing_ = false;
    free_.push_back(idx);
    if (err) {
      error_ = err;
      // After a failure, queued buffers are discarded; the producer learns of it through error_ in
      // acquire(), submit() or finish().
      full_.clear();
    }
    cv_.notify_all();
  }
}

std::span<char> WriteBehind::acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return error_ || !free_.empty(); });
  if (error_) std::rethrow_exception(error_);
  current_ = free_.front();
  free_.pop_front();
  return {bufs_[current_].get(), buffer_size_};
}

void WriteBehind::submit(size_t len) {
  {
    std::lock_guard lk(mu_);
    if (error_) std::rethrow_exception(error_);
    full_.emplace_back(current_, len);
    current_ = SIZE_MAX;
  }
  cv_.notify_all();
}

void WriteBehind::finish() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return error_ || (full_.empty() && !writing_); });
  if (error_) std::rethrow_exception(error_);
}

}  // namespace zandrel
