#!/usr/bin/env bash
# The reports of the thread-sanitizer program, which writes each to a file in one folder.
#   check-tsan-reports.sh clear DIR   empties the folder (ThreadSanitizer does not create it)
#   check-tsan-reports.sh check DIR   prints every report and fails when there is any
set -euo pipefail
action=${1:?usage: check-tsan-reports.sh clear|check DIR}
dir=${2:?usage: check-tsan-reports.sh clear|check DIR}
if [[ $action == clear ]]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  exit 0
fi
shopt -s nullglob
reports=("$dir"/report*)
if ((${#reports[@]} == 0)); then
  echo "No ThreadSanitizer report"
  exit 0
fi
for report in "${reports[@]}"; do
  echo "=== $report"
  cat "$report"
done
echo "${#reports[@]} ThreadSanitizer report(s)"
exit 1
