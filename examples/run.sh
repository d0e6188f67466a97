#!/usr/bin/env bash
# Runs the bundled example against a build tree (default: build).
set -euo pipefail
build=${1:-build}
echo "example: nothing to run yet"
