#!/bin/sh
# The HTML of the bundled macro model, fitted six ways, loaded by a headless
# browser: the page it builds has the document's title, every table of the
# output with its caption, and the estimates in the cells where the text
# output has them.
# Usage: htmlbrowser.sh OMBRIX BROWSER EXAMPLES
set -eu
ombrix=$1
browser=$2
examples=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$examples/klein/klein.mdl" "$examples/klein/klein.csv" "$dir/"
"$ombrix" "$dir/klein.mdl" --output html >"$dir/out.html" 2>"$dir/err.txt"
"$ombrix" "$dir/klein.mdl" --output text >"$dir/out.txt" 2>>"$dir/err.txt"
timeout 120 "$browser" --headless --no-sandbox --disable-gpu --dump-dom "file://$dir/out.html" >"$dir/dom.html" \
  2>"$dir/browser.txt"
fail() {
  echo "htmlbrowser: $*" >&2
  exit 1
}
grep -q "<title>[^<][^<]*</title>" "$dir/dom.html" || fail "the page has no title"
grep -qi '<meta charset="utf-8">' "$dir/dom.html" || fail "the page declares no UTF-8 charset"
tables=$(grep -o "<table" "$dir/dom.html" | wc -l)
sent=$(grep -o "<table" "$dir/out.html" | wc -l)
[ "$tables" -gt 20 ] || fail "the browser built $tables tables"
[ "$tables" -eq "$sent" ] || fail "the browser built $tables of the $sent tables sent"
grep -q "3SLS Parameter Estimates" "$dir/dom.html" || fail "no 3SLS estimates caption"
# A0's 3SLS estimate, as the text output prints it, stands in a cell.
a0=$(awk '/^3SLS Parameter Estimates/ { on = 1 } on && $1 == "A0" { print $2; exit }' "$dir/out.txt")
[ -n "$a0" ] || fail "no A0 row in the text output"
grep -q "<td[^>]*>$a0</td>" "$dir/dom.html" || fail "A0's estimate $a0 is in no cell"
echo "htmlbrowser: $tables tables shown"
