// A region of the terminal redrawn in place, for watched listings.
#pragma once
#include <string>

#include "output/io.hpp"

namespace zandrel {

// The cursor is hidden while it lives; Ctrl-C's handler shows it again.
// When the output is not a terminal each frame is simply written out.
class LiveDisplay {
public:
  explicit LiveDisplay(const Io& io);
  ~LiveDisplay();
  LiveDisplay(const LiveDisplay&) = delete;
  LiveDisplay& operator=(const LiveDisplay&) = delete;
  void update(const std::string& text);

private:
  void write(const std::string& s) const;
  const Io& io_;
  size_t shown_ = 0;
};

}  // namespace zandrel
