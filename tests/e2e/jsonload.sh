#!/bin/sh
# The JSON of a program with BY groups and two FIT statements read by
# Python's own reader in one json.load: one document, every table of a group
# with its BY value, each row a record keyed by column name, the estimates as
# numbers.
# Usage: jsonload.sh OMBRIX PYTHON
set -eu
ombrix=$1
python=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
{
  echo "region,x,y"
  for g in east west; do
    for i in 1 2 3 4 5 6 7 8 9 10; do
      echo "$g,$i,$(( 3 * i + (i * 7) % 5 ))"
    done
  done
} >"$dir/d.csv"
printf 'parms a b;\ny = a + b * x;\nby region;\nfit y / data=d ols;\nfit y / data=d ols sur;\n' >"$dir/p.mdl"
"$ombrix" "$dir/p.mdl" --output json >"$dir/out.json" 2>"$dir/err.txt"
"$python" - "$dir/out.json" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    doc = json.load(f)
runs = doc["runs"]
assert len(runs) == 2, len(runs)
for run in runs:
    assert run["by"] == ["region"], run["by"]
    estimates = 0
    for t in run["tables"]:
        if t["group"] < 0:
            assert t["by"] is None, t["name"]
            continue
        assert t["by"] == {"region": ["east", "west"][t["group"]]}, (t["name"], t["by"])
        # every row an object keyed by the column names, in their order, as
        # a data-frame reader takes a list of records
        names = [c["name"] for c in t["columns"]]
        assert all(isinstance(row, dict) and list(row) == names for row in t["rows"]), (names, t["rows"])
        if t["name"] == "ParameterEstimates":
            estimates += 1
            assert all(isinstance(row["Estimate"], float) for row in t["rows"]), t["rows"]
    assert estimates == 2 * len({t["stage"] for t in run["tables"] if t["stage"]}), estimates
print("one document of", len(runs), "runs")
PY
