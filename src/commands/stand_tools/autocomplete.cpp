// `autocomplete` installs the completion script of the invoking shell and
// loads it from the shell's start-up file; `autocomplete_help` explains it.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "commands/stand_tools/stand_tools.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

std::string data_file(const std::string& name) { return read_text_file(data_dir() / "autocomplete" / name); }

// The command name of the process that started the program: the shell
// when it is run from one.
std::string invoking_shell() {
  std::string pid = std::to_string(getppid());
  std::string name;
  try {
    name = trim(read_text_file("/proc/" + pid + "/comm", 4096));
  } catch (const std::exception&) {
    // Asked of ps below.
  }
  if (name.empty()) {
    try {
      auto r = run_command(std::vector<std::string>{"ps", "-o", "comm=", "-p", pid}, false);
      if (r.exit_code == 0) name = trim(r.out);
    } catch (const std::exception&) {
      // No ps: the shell stays unknown.
    }
  }
  return name.empty() ? "unknown" : name;
}

struct ShellFiles {
  const char* script;
  const char* snippet;
  const char* startup;
};

}  // namespace

void build_autocomplete(Command& cmd) {
  auto shell_opt = cmd.choice("-s,--shell", {"bash", "zsh"}, {.help = "shell kind"});
  cmd.handler([shell_opt](Invocation& inv) {
    std::string shell = shell_opt.get().value_or("");
    if (shell.empty()) shell = invoking_shell();
    ShellFiles files;
    if (shell == "bash") files = {"zandrel-complete.bash", "bashrc-complete", ".bashrc"};
    else if (shell == "zsh") files = {"zandrel-complete.zsh", "zshrc-complete", ".zshrc"};
    else {
      echo(inv.io(), "autocomplete not supported for this shell " + shell);
      return;
    }
    std::string script = data_file(files.script);
    std::string snippet = data_file(files.snippet);
    fs::path home = home_dir();
    atomic_write_file(home / ".zandrel" / (std::string(".") + files.script), script,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::path startup = home / files.startup;
    std::string current;
    std::error_code ec;
    if (fs::exists(startup, ec)) current = read_text_file(startup);
    if (current.find(snippet) == std::string::npos) {
      std::ofstream out(startup, std::ios::app);
      out << snippet;
      if (!out.flush()) throw std::runtime_error("cannot write " + startup.string());
    }
    echo(inv.io(), "autocomplete updated. Restart your shell");
  });
}

void build_autocomplete_help(Command& cmd) {
  cmd.handler([](Invocation& inv) { std::fputs(data_file("autocomplete_help").c_str(), inv.io().out); });
}

}  // namespace zandrel
