// widget-probe select TITLE OPTION...   prints "chosen: {index}" or "cancelled"
// widget-probe edit [INITIAL]           prints "line: [{text}]"
// widget-probe frame PROMPT [-d DEFAULT] [-m DESCRIPTION] [-i INITIAL] [-s]
//                                       a framed prompt (-s: display only);
//                                       prints "answer: [{text}]"
// widget-probe message MARKDOWN          a bordered Markdown panel
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/errors.hpp"
#include "output/line_editor.hpp"
#include "output/selector.hpp"
#include "output/widgets.hpp"
#include "utils/interrupt.hpp"

int main(int argc, char** argv) {
  using namespace zandrel;
  install_interrupt_handler();
  if (argc < 2) return 2;
  try {
    if (std::strcmp(argv[1], "select") == 0 && argc >= 3) {
      std::vector<std::string> options(argv + 3, argv + argc);
      auto chosen = select_one(argv[2], options);
      if (chosen) std::printf("chosen: %zu\n", *chosen);
      else std::printf("cancelled\n");
      return 0;
    }
    if (std::strcmp(argv[1], "edit") == 0) {
      std::fputs("> ", stdout);
      std::string line = edit_line({.initial = argc > 2 ? argv[2] : "", .max_cells = 20});
      std::printf("\nline: [%s]\n", line.c_str());
      return 0;
    }
    if (std::strcmp(argv[1], "message") == 0 && argc >= 3) {
      wizards::markdown_message(argv[2]);
      return 0;
    }
    if (std::strcmp(argv[1], "frame") == 0 && argc >= 3) {
      std::optional<std::string> def, desc, initial;
      bool input = true;
      for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-s") input = false;
        else if (i + 1 < argc && a == "-d") def = argv[++i];
        else if (i + 1 < argc && a == "-m") desc = argv[++i];
        else if (i + 1 < argc && a == "-i") initial = argv[++i];
      }
      std::string answer = wizards::framed_prompt(argv[2], desc, def, wizards::DEFAULT_PROMPT_COLOR,
                                                  wizards::ACCENT_COLOR, initial, input);
      std::printf("answer: [%s]\n", answer.c_str());
      return 0;
    }
  } catch (const Abort&) {
    std::fflush(stdout);
    std::fputs("Aborted!\n", stderr);
    return 1;
  }
  return 2;
}
