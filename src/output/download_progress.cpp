/*
 * Shows download progress on one stream: a line redrawn in place on a terminal, or plain lines
 * elsewhere. file_started resets the counters and start time and opens a line. file_progress
 * stores the counts and redraws at most every 100 ms. file_finished draws once more and ends the
 * line with a newline, and the destructor finishes a line that is still open as incomplete.
 * render_line builds the text from the received bytes, the total, the elapsed seconds and the
 * spinner frame, and fits the bar into the width. Every write is flushed and checked, so a reader
 * that has gone away ends the run.
 */
#include "output/download_progress.hpp"
#include "utils/safe_text.hpp"

#include <algorithm>
#include <cmath>

#include "output/console.hpp"

namespace zandrel {

namespace {

// Ten spinner frames, each one column wide; frame numbers cycle through them with frame % 10.
const char* const kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string clock_text(double seconds) {
  // A negative or infinite estimate shows as the unknown-time placeholder.
  if (!std::isfinite(seconds) || seconds < 0) return "-:--:--";
  long s = std::lround(seconds);
  char buf[32];
  // Rounded seconds split into hours, minutes and seconds: 3725.4 s rounds to 3725 and prints
  // "1:02:05".
  std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

std::string paint(const std::string& text, const char* sgr, bool color) {
  return color ? std::string("\x1b[") + sgr + "m" + text + "\x1b[0m" : text;
}

}  // namespace

std::string transfer_size_text(double bytes) {
  static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB"};
  // Amounts under 1000 are shown as whole bytes: 999.7 shows as "999 bytes".
  if (bytes < 1000) return std::to_string(static_cast<long long>(bytes)) + " bytes";
  int u = 0;
  // Divides by 1000 per unit and stops at TB: 1500000 becomes 1.5, shown as "1.5 MB"; larger
  // values stay in TB.
  while (bytes >= 1000 && u < 4) {
    bytes /= 1000;
    ++u;
  }
  return one_decimal(bytes) + " " + units[u];
}

std::string StreamDownloadProgress::render_line(const std::string& file_name, size_t received, size_t total,
                                                double seconds, int frame, int width, bool color) {
  // An unknown total (0) never counts as done, so the spinner stays until file_finished fills in
  // the total.
  const bool done = total > 0 && received >= total;
  std::string head = done ? paint("✓", "32", color) : paint(kFrames[frame % 10], "32", color);
  head += " Downloading " + file_name;
  std::string size = total > 0 ? transfer_size_text(static_cast<double>(received)) + "/" +
                                     transfer_size_text(static_cast<double>(total))
                               : transfer_size_text(static_cast<double>(received));
  double speed = seconds > 0 ? static_cast<double>(received) / seconds : 0;
  std::string rate = speed > 0 ? transfer_size_text(speed) + "/s" : "?/s";
  // Time left is the bytes still missing divided by the average speed since the start; min keeps
  // the unsigned subtraction from wrapping when more than the total has arrived.
  std::string left = total > 0 && speed > 0 ? clock_text(static_cast<double>(total - std::min(received, total)) / speed)
                                            : "-:--:--";
  std::string tail = " " + size + " " + rate + " " + left;
  // Visible columns: the spinner is one column, the rest is plain text.
  int fixed = static_cast<int>(2 + 12 + file_name.size() + tail.size() + 1);
  // The bar gets the width left over after one spare column, capped at 40 cells: with width 80, a
  // 10-byte name and a 30-byte tail, fixed is 55 and the bar has 24 cells.
  int bar = std::clamp(width - 1 - fixed, 0, 40);
  std::string bar_text;
  // With fewer than five cells the bar is left out entirely.
  if (bar >= 5) {
    // The filled share follows received over total: a 24-cell bar at half the total fills 12
    // cells.
    int filled = total > 0 ? static_cast<int>(static_cast<double>(bar) * std::min(received, total) / total) : 0;
    std::string on, off;
    for (int i = 0; i < bar; ++i) (i < filled ? on : off) += "━";
    bar_text = " " + paint(on, done ? "32" : "35", color) + paint(off, "90", color);
  }
  return head + bar_text + tail;
}

StreamDownloadProgress::StreamDownloadProgress(std::FILE* out, bool terminal, bool color, int width, bool quiet)
    : out_(out), terminal_(terminal), color_(color && terminal), quiet_(quiet), width_(width) {}

StreamDownloadProgress::StreamDownloadProgress(const Io& io, bool quiet)
    : StreamDownloadProgress(io.out, io.out_terminal, io.out_color, io.live_width(), quiet) {}

StreamDownloadProgress::~StreamDownloadProgress() {
  // A line still open when the object is destroyed is finished as incomplete, so the cursor ends
  // on a fresh line.
  if (line_open_) file_finished(false);
}

void StreamDownloadProgress::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  check_output(out_, true);
}

// Notes, statuses and file names often name what a repository listed: they
// are shown escaped, as every other line.
void StreamDownloadProgress::note(const std::string& text) { write(paint(printable(text), "36", color_) + "\n"); }

void StreamDownloadProgress::begin_status(const std::string& text) {
  // On a terminal the status replaces the current line without a newline, so a later erase can
  // remove it; when the output is not a terminal and quiet is set, nothing is written.
  if (terminal_) write("\r\x1b[2K" + paint(kFrames[0], "32", color_) + " " + printable(text));
  else if (!quiet_) write(printable(text) + "\n");
}

void StreamDownloadProgress::end_status() {
  if (terminal_) write("\r\x1b[2K");
}

void StreamDownloadProgress::file_cached(const std::string& file_name) {
  if (terminal_) write("\r\x1b[2K" + paint("Cached", "2", color_) + " " + printable(file_name) + "\n");
  else if (!quiet_) write("Cached " + printable(file_name) + "\n");
}

void StreamDownloadProgress::file_started(const std::string& file_name) {
  // The escaped name is stored once, because every redraw reuses it.
  file_ = printable(file_name);
  received_ = total_ = 0;
  started_ = Clock::now();
  line_open_ = true;
  if (terminal_) draw(true);
  else if (!quiet_) write("Downloading " + file_ + "\n");
}

void StreamDownloadProgress::file_progress(size_t received, size_t total) {
  received_ = received;
  total_ = total;
  if (terminal_) draw(false);
}

void StreamDownloadProgress::file_finished(bool complete) {
  // Later calls do nothing, so the destructor writes nothing after an explicit finish.
  if (!line_open_) return;
  line_open_ = false;
  if (!terminal_) return;
  // A completed download of unknown size uses its received bytes as the total, which turns the
  // spinner into the check mark.
  if (complete && total_ == 0) total_ = received_;
  draw(true);
  write("\n");
}

void StreamDownloadProgress::draw(bool force) {
  auto now = Clock::now();
  // Unforced draws within 100 ms of the last one are dropped; forced draws always happen and
  // restart the interval.
  if (!force && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  // frame_ advances once per drawn line, so the spinner turns at the redraw rate.
  write("\r\x1b[2K" + render_line(file_, received_, total_, seconds, frame_++, width_, color_));
}

}  // namespace zandrel
