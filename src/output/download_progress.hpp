// What a run of downloads shows: a note line, a transient status line while
// a small file is fetched, and one line per file with a spinner, a bar, the
// size so far, the speed and the time left. On a terminal the current line
// is redrawn in place; otherwise plain lines are written (or nothing).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "output/io.hpp"

namespace zandrel {

// The events of a download run; the base shows nothing.
class DownloadProgress {
public:
  virtual ~DownloadProgress() = default;
  // A line of its own, in cyan ("Using cached inventory from ...").
  virtual void note(const std::string& text) {}
  // A transient line shown until `end_status` ("Downloading inventory.json from ...").
  virtual void begin_status(const std::string& text) {}
  virtual void end_status() {}
  // A file that is already there: "Cached {file_name}".
  virtual void file_cached(const std::string& file_name) {}
  // "Downloading {file_name}", then its progress; `total` 0 when unknown.
  virtual void file_started(const std::string& file_name) {}
  virtual void file_progress(size_t received, size_t total) {}
  // The file's line is finished (complete or not).
  virtual void file_finished(bool complete) {}
};

// The display on one output stream. `terminal`: redraw lines in place with
// a spinner and a bar; otherwise write "Downloading {file}" and "Cached
// {file}" as plain lines, or nothing at all when `quiet`.
class StreamDownloadProgress : public DownloadProgress {
public:
  StreamDownloadProgress(std::FILE* out, bool terminal, bool color, int width = 80, bool quiet = false);
  // On a run's standard output, as the run sees it.
  explicit StreamDownloadProgress(const Io& io, bool quiet = false);
  ~StreamDownloadProgress() override;

  void note(const std::string& text) override;
  void begin_status(const std::string& text) override;
  void end_status() override;
  void file_cached(const std::string& file_name) override;
  void file_started(const std::string& file_name) override;
  void file_progress(size_t received, size_t total) override;
  void file_finished(bool complete) override;

  // One line of a file in progress, as drawn on a terminal (for tests):
  // spinner frame, "Downloading {file}", bar, "{done}/{total}", speed, time left.
  static std::string render_line(const std::string& file_name, size_t received, size_t total, double seconds,
                                 int frame, int width, bool color);

private:
  using Clock = std::chrono::steady_clock;
  void draw(bool force);
  void write(const std::string& text);

  std::FILE* out_;
  bool terminal_, color_, quiet_;
  int width_;
  bool line_open_ = false;
  std::string file_;
  size_t received_ = 0, total_ = 0;
  Clock::time_point started_, last_draw_;
  int frame_ = 0;
};

// "1.5 MB", "2.0 GB": decimal units as download tools show them.
std::string transfer_size_text(double bytes);

}  // namespace zandrel
