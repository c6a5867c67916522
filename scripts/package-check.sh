#!/usr/bin/env bash
# Installs the Debian package with dpkg, runs the installed program and a
# completion from the installed scripts, and purges the package again.
#   scripts/package-check.sh DEB
set -euo pipefail
deb=$1
[ "$(id -u)" -eq 0 ] || SUDO=sudo
SUDO=${SUDO:-}
name=$(dpkg-deb -f "$deb" Package)
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
  echo "$name is installed already; not touching it" >&2
  exit 1
fi
home=$(mktemp -d)
purge() { $SUDO dpkg --purge "$name" > /dev/null || true; rm -rf "$home"; }
trap purge EXIT
$SUDO dpkg -i "$deb"

# Out of the checkout, with a clean home: only the installed files count.
cd /
export HOME=$home
/usr/bin/zandrel --help | grep -q "Usage: zandrel" || { echo "installed zandrel --help failed" >&2; exit 1; }
# The data folder is found where the package put it.
/usr/bin/zandrel init --help | grep -q -- "--project-type" || { echo "installed zandrel does not list init's options" >&2; exit 1; }
# bash: the installed completion answers for a partly typed command.
got=$(bash -c 'source /usr/share/bash-completion/completions/zandrel
  COMP_WORDS=(zandrel vers); COMP_CWORD=1; _zandrel_complete; printf "%s\n" "${COMPREPLY[@]}"')
[ "$got" = version ] || { echo "bash completion of 'zandrel vers' gave: $got" >&2; exit 1; }
# zsh finds the completer on its own function path.
zsh -fc 'for d in $fpath; do [ -f $d/_zandrel ] && exit 0; done; exit 1' \
  || { echo "zsh does not find _zandrel on its fpath" >&2; exit 1; }
man -w zandrel-compute-cn > /dev/null || { echo "man zandrel-compute-cn not found" >&2; exit 1; }
echo "package $name installed, answered and purged"
