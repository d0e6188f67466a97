#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev make pkg-config libopenblas-dev libmetis-dev libgtest-dev libgmock-dev libbenchmark-dev
          # the optimization services: interior point, active-set SQP and limited-memory quasi-Newton
          coinor-libipopt-dev libnlopt-dev
          # independent oracles linked into the tests only
          liblapack-dev libboost-dev libboost-math-dev libsuitesparse-dev librandom123-dev libpcg-cpp-dev
          # the stiff integrator the ODE benchmarks compare against (benchmarks only)
          libsundials-dev
          # the HTML output as a browser shows it
          chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
