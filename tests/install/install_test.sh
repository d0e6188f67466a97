#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and checks what a user finds
# there: the program in bin/, the library it loads from the prefix (not from
# the build tree), the manual page, the message catalogue and the examples;
# then runs the installed program on the installed macro example, from
# another working directory, and checks its tables, its output data set and
# that every message had its text.
#   install_test.sh BUILD_DIR [CMAKE]
set -euo pipefail
build=$1
cmake=${2:-cmake}
prefix=$(mktemp -d /tmp/ombinstallXXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix/usr" >"$prefix/install.log" || {
  cat "$prefix/install.log" >&2
  fail "cmake --install failed"
}
root=$prefix/usr
ombrix=$root/bin/ombrix
[[ -x $ombrix ]] || fail "no program at $ombrix"
library=$(find "$root" -name libombrix.so -type f)
[[ -n $library ]] || fail "no libombrix.so under $root"
[[ -f $root/share/man/man1/ombrix.1 ]] || fail "no manual page"
ls "$root"/share/ombrix/messages/*.msg >/dev/null || fail "no message catalogue"
examples=$root/share/ombrix/examples
for f in klein/klein.mdl klein/klein.csv macro/macro.mdl macro/macro.csv exprise/exprise.mdl lik/normal.mdl; do
  [[ -f $examples/$f ]] || fail "no example $f"
done
[[ ! -e $examples/run.sh ]] || fail "run.sh (which needs a build tree) is installed"
for f in README.md fit.md solve.md datasets.md output.md; do
  [[ -f $root/share/doc/ombrix/reference/$f ]] || fail "no reference page $f"
done

# The installed program loads the installed library.
LD_DEBUG=libs "$ombrix" --version >"$prefix/version.txt" 2>"$prefix/ld.txt" || fail "ombrix --version failed"
grep -q "calling init: $root/.*libombrix\.so" "$prefix/ld.txt" || {
  grep libombrix "$prefix/ld.txt" >&2
  fail "the installed program did not load the library from $root"
}

# The walkthrough example, run from elsewhere with its data set beside it.
mkdir -p "$prefix/work/results"
cd "$prefix/work"
status=0
"$ombrix" "$examples/macro/macro.mdl" --out-dir results >out.txt 2>err.txt || status=$?
[[ $status -eq 0 ]] || {
  cat err.txt >&2
  fail "the installed program ended with status $status"
}
grep -q "SUR Parameter Estimates" out.txt || fail "no SUR estimates printed"
grep -q "^A1 " out.txt || fail "no row for A1"
[[ -s results/est.csv ]] || fail "no OUTEST= data set written"
if grep -q "message 0x" err.txt out.txt; then
  fail "messages without their text: the catalogue was not found"
fi

# The tour of an installed example: copied to a working folder first, where
# its output data set is written; the installation stays as it was.
cp -r "$examples/macro" "$prefix/work/macro"
(cd "$prefix/work/macro" && "$ombrix" macro.mdl >out.txt 2>err.txt) || fail "the copied example failed"
[[ -s $prefix/work/macro/est.csv ]] || fail "no est.csv beside the copied example"
[[ ! -e $examples/macro/est.csv ]] || fail "an example wrote into the installation"
# Files with the names of the libraries the program needs, none of them a
# library, in the folder it runs from: its run path has no empty entry (the
# current folder), so it loads none of them.
mkdir -p "$prefix/work/bogus"
for name in libstdc++.so.6 libgcc_s.so.1 libm.so.6 libombrix.so ombrix-command.so libopenblas.so.0; do
  : >"$prefix/work/bogus/$name"
done
(cd "$prefix/work/bogus" && "$ombrix" --check-instance >out.txt 2>err.txt) || {
  cat "$prefix/work/bogus/err.txt" >&2
  fail "the installed program loaded a library from the current folder"
}

# The installed program loads only from its own tree: with its library cut
# short it says so (status 2) instead of dying in the loader, and with its
# library gone it does not fall back on the build tree's.
cp "$library" "$prefix/whole.so"
head -c 100000 "$prefix/whole.so" >"$library"
status=0
"$ombrix" --version >"$prefix/out.txt" 2>"$prefix/err.txt" || status=$?
[[ $status -eq 2 ]] && grep -q "cannot load .*libombrix.so: it is cut short" "$prefix/err.txt" || {
  cat "$prefix/err.txt" >&2
  fail "a library cut short gave status $status"
}
rm -f "$library"
status=0
"$ombrix" --version >"$prefix/out.txt" 2>"$prefix/err.txt" || status=$?
[[ $status -eq 2 ]] && grep -q "cannot load libombrix.so" "$prefix/err.txt" || {
  cat "$prefix/err.txt" >&2
  fail "with its library removed the installed program gave status $status (it loaded another copy)"
}
cp "$prefix/whole.so" "$library"
body=$(find "$root" -name ombrix-command.so -type f)
head -c 100000 "$body" >"$prefix/body.so"
cp "$prefix/body.so" "$body"
status=0
"$ombrix" --version >"$prefix/out.txt" 2>"$prefix/err.txt" || status=$?
[[ $status -eq 2 ]] && grep -q "cannot load ombrix-command.so: .*it is cut short" "$prefix/err.txt" || {
  cat "$prefix/err.txt" >&2
  fail "a program body cut short gave status $status"
}

echo "install_test: installed into $root and ran the macro example"
