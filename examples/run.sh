#!/usr/bin/env bash
# Runs the bundled examples against a build tree (default: build): the classic
# macro model fitted by OLS, 2SLS, SUR, 3SLS, ITSUR and IT3SLS and as a
# simultaneous system by full-information maximum likelihood, a certified
# nonlinear least-squares problem, and three likelihood models (a normal
# regression through its own log-likelihood, a variance model, bivariate t
# errors), a random-intercept panel model fitted by its marginal likelihood,
# a decay rate estimated through its differential equation,
# and the walkthrough of the README (a two-equation system by SUR,
# its OUTEST= data set written into the build tree), and the macro model
# simulated as a complete system, dynamically and statically (its solved paths
# written into the build tree).  Tables go to stdout, notes to stderr.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
ombrix="$build/host/ombrix/ombrix"
if [[ ! -x "$ombrix" ]]; then
  echo "example: $ombrix is not built" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
"$ombrix" --version
echo
"$ombrix" "$here/klein/klein.mdl"
echo
"$ombrix" "$here/exprise/exprise.mdl"
echo
"$ombrix" "$here/klein/kleinfiml.mdl"
for model in normal het tpair; do
  echo
  "$ombrix" "$here/lik/$model.mdl"
done
echo
"$ombrix" "$here/rfx/rfx.mdl"
echo
"$ombrix" "$here/ode/decay.mdl"
echo
mkdir -p "$build/examples"
"$ombrix" "$here/macro/macro.mdl" --out-dir "$build/examples"
echo
"$ombrix" "$here/klein/kleinsim.mdl" --out-dir "$build/examples"
echo "The solved paths of kleinsim.mdl: $build/examples/kleinsim.csv and kleinstatic.csv"
