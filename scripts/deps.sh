#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent; safe to run on a fresh machine or again later.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libcli11-dev libyaml-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libssl-dev libgit2-dev libarchive-dev zlib1g-dev
  libpugixml-dev libvalijson-dev libqrencode-dev libfmt-dev libspdlog-dev
  libcmark-dev libgtest-dev libpcre2-dev libgmp-dev
  # outside tools the program runs, and real peers for the tests
  zstd qemu-utils genisoimage libvirt-clients nginx libnginx-mod-http-dav-ext openssl
  python3 python3-jinja2 python3-jsonschema python3-yaml curl
  # ssh client, and a real sshd and ssh-keygen for the key tests
  openssh-client openssh-server
  # a real pseudo-terminal for the interactive widget tests
  tmux
  # a real QR decoder for the two-factor QR code test
  zbar-tools
  # real shells for the completion scripts, and rsync for copying code to machines
  zsh rsync
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
