#!/usr/bin/env bash
# Fresh Debian machine to a working program: install the dependencies,
# build, then run the program's main job (scripts/demo.sh: zandrel against
# the realm simulator).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
"$root/scripts/demo.sh"
