// The root command `zandrel` and the outermost error frame.
#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "output/io.hpp"

namespace zandrel {

// What one run of the program takes from the outside world. Tests replace
// the streams and the platform client.
struct Services {
  Io io = Io::standard();
  ApiClientFactory api;  // empty: the real client for the invocation's endpoint
};

// Parses `args` (without the program name), runs the start-up and the chosen
// command on `services`; returns the exit status. Every failure ends here
// as one message line.
int run_app(const std::vector<std::string>& args, Services& services);

// run_app on the process's arguments and streams.
int run_main(int argc, char** argv);

// The authenticated platform client for `auth` (see clients/entities.hpp).
std::shared_ptr<CollectionBaseClient> default_api_client(const AuthData& auth);

inline constexpr const char* ROOT_HELP = "Provides all the necessary tools for work with Zandrel Platform";

}  // namespace zandrel
