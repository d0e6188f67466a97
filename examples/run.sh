#!/usr/bin/env bash
# Runs the bundled example against a build tree (default: build): the ombrix
# command loads libombrix.so by name, prints its build identification, then
# creates an instance of the library and destroys it.
set -euo pipefail
build=${1:-build}
ombrix="$build/host/ombrix/ombrix"
if [[ ! -x "$ombrix" ]]; then
  echo "example: $ombrix is not built" >&2
  exit 1
fi
"$ombrix" --version
"$ombrix"
