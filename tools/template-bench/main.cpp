// template-bench TEMPLATE VARS.json [ROUNDS]
//
// Without ROUNDS, prints the rendered text. With ROUNDS, parses and renders
// the template ROUNDS times, and renders one parsed template ROUNDS times,
// and prints the mean milliseconds of processor time of each as
// "parse+render {ms}" and "render {ms}" on two lines (processor time, so
// that other work on the machine disturbs the figures less).
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "template/template_engine.hpp"

namespace tmpl = zandrel::tmpl;

static std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: template-bench TEMPLATE VARS.json [ROUNDS]\n");
    return 2;
  }
  try {
    std::string source = slurp(argv[1]);
    tmpl::Value vars(nlohmann::ordered_json::parse(slurp(argv[2])));
    if (argc < 4) {
      std::cout << tmpl::render_template(source, vars, argv[1]);
      return 0;
    }
    int rounds = std::stoi(argv[3]);
    auto now = [] {
      timespec ts;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    std::size_t sink = 0;
    double t0 = now();
    for (int i = 0; i < rounds; ++i) sink += tmpl::render_template(source, vars, argv[1]).size();
    double t1 = now();
    tmpl::Template t(source, argv[1]);
    for (int i = 0; i < rounds; ++i) sink += t.render(vars).size();
    double t2 = now();
    auto ms = [&](double d) { return d / rounds; };
    std::printf("parse+render %.4f\nrender %.4f\n", ms(t1 - t0), ms(t2 - t1));
    if (sink == 0) std::fprintf(stderr, "empty output\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
