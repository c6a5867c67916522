/*
 * Builds the message shown when an outside program cannot be started. missing_program_message
 * reduces the given path to its file name and looks it up in a fixed table of providers. A name
 * found there gets the matching hint on how to obtain it. Any other name gets a generic note that
 * it is not on PATH.
 */
#include "utils/missing_program.hpp"

#include <filesystem>

namespace zandrel {

namespace {

// Where the outside tools the program runs come from.
struct Provider {
  const char* program;
  const char* how;
};
const Provider kProviders[] = {
    {"packer", "'zandrel compute hypervisors init --packer' installs it"},
    {"qemu-img", "install the Debian package qemu-utils"},
    {"genisoimage", "install the Debian package genisoimage"},
    {"mkisofs", "install the Debian package genisoimage"},
    {"virsh", "install the Debian package libvirt-clients"},
    {"ssh", "install the Debian package openssh-client"},
    {"ssh-keygen", "install the Debian package openssh-client"},
    {"rsync", "install the Debian package rsync"},
    {"nano", "install the Debian package nano"},
    {"vim", "install the Debian package vim"},
    {"unzip", "install the Debian package unzip"},
    {"git", "install the Debian package git"},
    {"zstd", "install the Debian package zstd"},
    {"wget", "install the Debian package wget"},
    {"sudo", "install the Debian package sudo"},
};

}  // namespace

std::string missing_program_message(const std::string& program) {
  // A full path such as /usr/bin/virsh is matched by its last component, virsh.
  const std::string name = std::filesystem::path(program).filename().string();
  std::string msg = "The program '" + name + "' is not installed";
  // Matching is exact and case-sensitive; the first matching entry wins.
  for (const auto& p : kProviders)
    if (name == p.program) return msg + ": " + p.how + ".";
  return msg + " (it is not on PATH).";
}

}  // namespace zandrel
