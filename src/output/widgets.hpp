// The console wizard's widgets: a question in a frame with the cursor
// inside it, an arrow-key menu, and Markdown in a bordered panel. They all
// draw through one shared console.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/terminal.hpp"

namespace zandrel::wizards {

inline constexpr const char* DEFAULT_PROMPT_COLOR = "grey50";
inline constexpr const char* DEFAULT_TEXT_COLOR = "grey80";
inline constexpr const char* ACCENT_COLOR = "cyan";
inline constexpr const char* PANEL_BORDER_COLOR = "sky_blue1";
inline constexpr double LENGTH_RATIO = 0.5;
inline constexpr int MIN_MESSAGE_WIDTH = 20;
inline constexpr int MIN_FRAME_WIDTH = 10;
inline constexpr int TITLE_OFFSET = 3;
inline constexpr int INPUT_COLUMN = 4;

// Where the widgets read and draw.
class Console {
public:
  explicit Console(term::TermIO io = {}) : io_(io) {}
  const term::TermIO& io() const { return io_; }
  void set_io(term::TermIO io) { io_ = io; }
  int width() const { return term::columns(io_.out); }
  // Frames and cursor moves only make sense on a terminal.
  bool draws() const;
  void write(const std::string& text) const { term::write(io_.out, text); }

private:
  term::TermIO io_;
};

// The process's console (use_global), or a fresh one on the standard streams.
std::shared_ptr<Console> get_console(bool use_global = true);

std::string framed_prompt(const std::string& prompt, const std::optional<std::string>& description = std::nullopt,
                          const std::optional<std::string>& default_value = std::nullopt,
                          const std::string& border_color = DEFAULT_PROMPT_COLOR,
                          const std::string& accent_color = ACCENT_COLOR,
                          const std::optional<std::string>& initial_text = std::nullopt, bool user_input = true);

// The index chosen; nothing when the user leaves the menu without choosing.
std::optional<std::size_t> selector(const std::vector<std::string>& options, const std::string& title);

void markdown_message(const std::string& text, const std::optional<std::string>& title = std::nullopt,
                      bool with_border = true, const std::string& text_color = DEFAULT_TEXT_COLOR,
                      const std::string& title_color = ACCENT_COLOR,
                      const std::string& border_color = PANEL_BORDER_COLOR, double length_ratio = LENGTH_RATIO);

}  // namespace zandrel::wizards
