// Mutation fuzzing of the program's readers, without any special compiler
// support: start from a seed corpus, mutate, run the target in process, and
// keep every input that crashes, hangs, exhausts memory or fails with
// anything but a clean refusal.
//
//   zandrel-fuzz TARGET [--seconds N] [--corpus DIR] [--out DIR] [--seed S]
//   zandrel-fuzz --list
//
// Findings are written to DIR-out/<target>-<n>.txt; turn each into a case of
// the regression tables once fixed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <typeinfo>
#include <string>
#include <vector>

#include "targets.hpp"

namespace fs = std::filesystem;

namespace {

// The input under test, for the signal handler.
std::string g_current;
std::string g_crash_path;

void write_finding(const char* why) {
  int fd = ::open(g_crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, g_current.data(), g_current.size());
    ::close(fd);
  }
  (void)!::write(2, why, std::strlen(why));
  (void)!::write(2, g_crash_path.c_str(), g_crash_path.size());
  (void)!::write(2, "\n", 1);
}

void on_fatal(int sig) {
  write_finding(sig == SIGALRM ? "hang (over 10 s), input saved to " : "crash, input saved to ");
  _exit(1);
}

void install_handlers() {
  static std::vector<char> alt(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal;
  sa.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) sigaction(sig, &sa, nullptr);
}

// Pieces that tend to reach corner cases of these grammars.
const char* const kTokens[] = {
    "{{", "}}", "{%", "%}", "{#", "#}", "[", "]", "{", "}", ":", ": ", "- ", "&a ", "*a", "!!str ", "!!int ", "? ",
    "|", ">", "'", "\"", "\\", "\n", "\n  ", "\t", "9223372036854775807", "-9223372036854775808", "99999999999999999999",
    "1:30", "1e999", "nan", "inf", "~", "null", "yes", "=", "<<", "%", "*", "**", "//", "..", "[::-1]", "[::9223372036854775807]",
    "range(", ")", " if ", " else ", "loop", "| join", "| replace('', 'x')", "| wordwrap(1)", " * 100000000", "\xc3\x9f",
    "\xe2\x80\xa8", "\xef\xbb\xbf", "\xff", "\0"};

std::string mutate(const std::string& base, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  std::string s = base;
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a token
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      case 2:  // delete a span
        if (!s.empty()) s.erase(pos, 1 + rng() % 8);
        break;
      case 3: {  // duplicate a span (grows nesting and repetition)
        if (s.empty()) break;
        std::size_t from = rng() % s.size(), len = 1 + rng() % std::min<std::size_t>(s.size() - from, 64);
        std::string piece = s.substr(from, len);
        int times = 1 + static_cast<int>(rng() % 50);
        std::string rep;
        for (int i = 0; i < times; ++i) rep += piece;
        s.insert(pos, rep);
        break;
      }
      case 4: {  // splice another corpus entry
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) s.insert(pos, other.substr(rng() % other.size()));
        break;
      }
      case 5:  // truncate
        s.resize(pos);
        break;
      default:  // swap two bytes
        if (s.size() > 1) std::swap(s[rng() % s.size()], s[rng() % s.size()]);
    }
  }
  if (s.size() > 64 * 1024) s.resize(64 * 1024);
  return s;
}

int usage() {
  std::cerr << "usage: zandrel-fuzz TARGET [--seconds N] [--corpus DIR] [--out DIR] [--seed S]\n"
               "       zandrel-fuzz --list\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string name = argv[1];
  if (name == "--list") {
    for (const auto& t : fuzz::targets()) std::cout << t.name << "\t" << t.help << "\n";
    return 0;
  }
  double seconds = 10;
  fs::path corpus_dir, out_dir = "fuzz-findings";
  std::uint64_t seed = std::random_device{}();
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (opt == "--corpus") corpus_dir = argv[i + 1];
    else if (opt == "--out") out_dir = argv[i + 1];
    else if (opt == "--seed") seed = std::stoull(argv[i + 1]);
    else return usage();
  }
  const fuzz::Target* target = nullptr;
  for (const auto& t : fuzz::targets())
    if (name == t.name) target = &t;
  if (!target) return usage();

  std::vector<std::string> corpus = target->seeds;
  if (target->make_seeds)
    for (auto& s : target->make_seeds()) corpus.push_back(std::move(s));
  if (!corpus_dir.empty() && fs::is_directory(corpus_dir))
    for (const auto& e : fs::directory_iterator(corpus_dir)) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      corpus.push_back(ss.str());
    }
  fs::create_directories(out_dir);

  // Memory is bounded: a runaway allocation becomes bad_alloc, a finding.
  // Under the address sanitizer its shadow memory needs far more address
  // space than any limit worth setting; the sanitizer bounds allocations
  // itself (allocator_may_return_null / malloc_limit_mb).
#if !defined(__SANITIZE_ADDRESS__)
  rlimit lim{2048ull << 20, 2048ull << 20};
  setrlimit(RLIMIT_AS, &lim);
#endif
  install_handlers();

  std::mt19937_64 rng(seed);
  std::cerr << "fuzzing " << target->name << " for " << seconds << " s (seed " << seed << ")\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0, findings = 0, refusals = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    g_current = mutate(corpus[rng() % corpus.size()], corpus, rng);
    g_crash_path = (out_dir / (std::string(target->name) + "-" + std::to_string(findings) + ".txt")).string();
    alarm(10);
    try {
      target->run(g_current);
      // Inputs that read cleanly feed later mutations.
      if (corpus.size() < 5000 && rng() % 8 == 0) corpus.push_back(g_current);
    } catch (const std::exception& e) {
      if (fuzz::is_clean_refusal(e)) {
        ++refusals;
      } else {
        write_finding("unclean failure, input saved to ");
        std::cerr << "  " << typeid(e).name() << ": " << e.what() << "\n";
        ++findings;
      }
    }
    alarm(0);
    ++runs;
  }
  std::cerr << runs << " runs, " << refusals << " clean refusals, " << findings << " findings\n";
  return findings ? 1 : 0;
}
