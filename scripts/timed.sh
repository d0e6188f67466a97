#!/usr/bin/env bash
# timed.sh LOG LABEL COMMAND...
#   Runs COMMAND and appends one line to LOG: the step's label, its wall time
#   and the processor time of the step and everything it waited for.  The
#   command's exit status is this script's.
#
# timed.sh --summary LOG
#   Prints the lines gathered in LOG as a table, with their total.
set -uo pipefail

if [[ "${1:-}" == "--summary" ]]; then
  log=$2
  [[ -s "$log" ]] || exit 0
  echo
  echo "Time of each step (seconds):"
  awk -F'\t' '
    BEGIN { printf "  %-28s %9s %9s %9s  %s\n", "step", "wall", "user", "sys", "status" }
    { printf "  %-28s %9.1f %9.1f %9.1f  %s\n", $1, $2, $3, $4, $5; w += $2; u += $3; s += $4 }
    END { printf "  %-28s %9.1f %9.1f %9.1f\n", "total", w, u, s }' "$log"
  exit 0
fi

log=$1
label=$2
shift 2

start=$(date +%s.%N)
"$@"
status=$?
end=$(date +%s.%N)
# The processor time of the children this shell waited for: the second line of
# `times`, which must run in this shell (a subshell starts from zero).
tmp=$(mktemp)
times >"$tmp"
read -r user sys < <(tail -n 1 "$tmp")
rm -f "$tmp"
seconds() { echo "$1" | awk -Fm '{ sub("s", "", $2); printf "%.1f", $1 * 60 + $2 }'; }
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$wall" "$(seconds "$user")" "$(seconds "$sys")" \
  "$([[ $status -eq 0 ]] && echo ok || echo "failed ($status)")" >>"$log"
exit $status
