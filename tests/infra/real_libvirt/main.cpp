// The real-libvirt tier: skipped in one line (exit status 77, which ctest
// reports as skipped) where the host cannot run it; otherwise every test
// runs against the host's libvirt and the run's objects are deleted at the
// end, also when a test fails or the process dies.
#include <cstdio>

#include "tier.hpp"

namespace tier {

namespace {
RealLibvirt* the_host = nullptr;
}

RealLibvirt& host() { return *the_host; }

const fs::path& repository() {
  static const fs::path repo = testing_support::make_core_repository(host().work() / "elements");
  return repo;
}

std::string domstate(const std::string& domain) {
  auto lines = RealLibvirt::lines(RealLibvirt::virsh({"domstate", domain}).out);
  return lines.empty() ? "" : lines.front();
}

std::vector<std::string> block_list(const std::string& domain) {
  auto lines = RealLibvirt::lines(RealLibvirt::virsh({"domblklist", domain}).out);
  std::vector<std::string> out;
  for (size_t i = 2; i < lines.size(); ++i) {
    auto& l = lines[i];
    auto gap = l.find(' ');
    out.push_back(l.substr(0, gap) + " " + l.substr(l.find_first_not_of(' ', gap)));
  }
  return out;
}

std::vector<std::string> snapshots(const std::string& domain) {
  return RealLibvirt::lines(RealLibvirt::virsh({"snapshot-list", "--name", domain}).out);
}

std::vector<std::string> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace tier

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing_support::RealLibvirt host;
  if (!host.unavailable().empty()) {
    std::printf("real libvirt tier skipped: %s\n", host.unavailable().c_str());
    return 77;
  }
  std::printf("real libvirt tier: objects of this run are named %s*\n", host.prefix().c_str());
  tier::the_host = &host;
  int status = RUN_ALL_TESTS();
  host.finish();
  return status;
}
