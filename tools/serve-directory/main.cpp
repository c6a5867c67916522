// serve-directory DIR [HOST]: serves DIR read-only with the deploy command's
// file server until SIGTERM or SIGINT. Prints the base URL once listening.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "repo/file_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: serve-directory DIR [HOST]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    auto served = zandrel::serve_directory(argv[1], argc > 2 ? argv[2] : "127.0.0.1");
    std::printf("%s\n", served->base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve-directory: %s\n", e.what());
    return 1;
  }
  return 0;
}
