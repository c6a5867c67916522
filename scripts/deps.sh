#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent; safe to run on a fresh machine or again later.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # the linker that lays out start-up code together (CMakeLists.txt)
  lld
  # libraries
  libcli11-dev libyaml-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev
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
  # the Debian package: its checker, and man to read the manual pages back
  lintian man-db
  # a tracer of system calls, for the tests of what reaches the disk before a rename
  strace
  # a real libvirt for the stand and backup tier: the daemons, QEMU with the
  # spice devices of the machines' documents, UEFI firmware, and the DHCP
  # server of libvirt's networks, and the sudo that the program runs virsh under
  libvirt-daemon-system qemu-system-x86 ovmf dnsmasq-base sudo
)

# Packages that newer releases split out of one above, each with a file it
# brings: asked for only while that file is missing (bookworm's
# qemu-system-x86 carries the spice devices itself).
SPLIT_PACKAGES=(
  "qemu-system-modules-spice:/usr/lib/x86_64-linux-gnu/qemu/hw-display-qxl.so"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
split_missing=()
for entry in "${SPLIT_PACKAGES[@]}"; do
  [ -e "${entry#*:}" ] || split_missing+=("${entry%%:*}")
done
if ((${#missing[@]} + ${#split_missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Where the release has no such package, its file comes with the main one.
  for p in "${split_missing[@]}"; do
    if apt-cache show "$p" >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$p"
    fi
  done
fi
