#!/usr/bin/env bash
# Runs one libFuzzer target for a while on its seed corpus and reports:
#   tests/fuzz/run-target.sh BINARY NAME SECONDS WORKDIR
# New inputs go to WORKDIR/corpus/NAME (the seeds in tests/fuzz/corpus/NAME stay
# as they are), findings to WORKDIR/findings/NAME/, the log to
# WORKDIR/logs/NAME.log. Prints one line "NAME: N executions, M findings"
# and exits non-zero when the run found something.
set -uo pipefail

bin=$1 name=$2 seconds=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus/$name
corpus=$work/corpus/$name
findings=$work/findings/$name
log=$work/logs/$name.log
mkdir -p "$corpus" "$findings" "$(dirname "$log")"

args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2560
      -artifact_prefix="$findings/")
if [ -f "$here/dict/$name.dict" ]; then args+=(-dict="$here/dict/$name.dict"); fi

before=$(find "$findings" -type f | wc -l)
"$bin" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1
status=$?
after=$(find "$findings" -type f | wc -l)
found=$((after - before))
if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi  # a crash that left no input behind

execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
inputs=$(find "$corpus" -type f | wc -l)
echo "$name: ${execs:-0} executions, $found findings, $inputs inputs in the working corpus"
if [ "$found" -ne 0 ]; then
  echo "--- $log (end)"
  tail -n 40 "$log"
  echo "--- findings in $findings:"
  ls -t "$findings" | head -n 5
  exit 1
fi
exit 0
