#!/usr/bin/env bash
# Runs the whole suite: the checks of layout and layers, then every test at once in three ctest
# runs side by side: the Linux build's (its unit tests, and the end-to-end tests against the Linux
# program, the thread-sanitizer program and the Windows program under Wine), the thread-sanitizer
# unit tests, and the Windows unit tests under Wine. Most tests wait on child processes, servers
# and timers rather than compute, so more of them run at once than there are cores. The
# end-to-end tests share one ctest run so that those binding the fixed ports (one RESOURCE_LOCK)
# never overlap. One Wine prefix and one wineserver serve both Windows parts; the server is
# stopped at the end whatever happens.
#   run-tests.sh LINUX_TEST_BUILD TSAN_BUILD WINDOWS_BUILD JOBS
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
linux=${1:?} tsan=${2:?} windows=${3:?} jobs=${4:-2}
# Tests at once in the main run: twice the cores, as measured on the 2-core build machine.
main_jobs=$((jobs * 2))

bash scripts/wine-prefix.sh start "$windows"
logs=$(mktemp -d)
trap 'bash scripts/wine-prefix.sh stop "$windows"; rm -rf "$logs"' EXIT

status=0
part() {
  local name=$1; shift
  local start=$SECONDS
  echo "=== $name"
  "$@" || status=1
  echo "=== $name: $((SECONDS - start)) s"
}
part "Source layout (.clang-format)" bash scripts/check-format.sh
part "Includes look down the layers" bash scripts/check-layers.sh

# The two smaller runs go in the background, their output kept until the main run has ended.
background() {
  local name=$1 log=$2; shift 2
  ( part "$name" "$@" >"$log" 2>&1; exit $status ) &
}
background "Thread-sanitizer unit tests" "$logs/tsan" \
  ctest --test-dir "$tsan" --output-on-failure -j 1
tsan_pid=$!
background "Windows unit tests under Wine" "$logs/windows" \
  ctest --test-dir "$windows" --output-on-failure -j 1
windows_pid=$!
part "Linux, thread-sanitizer and Wine end-to-end tests, Linux unit tests" \
  ctest --test-dir "$linux" --output-on-failure -j "$main_jobs"
for pid in "$tsan_pid" "$windows_pid"; do wait "$pid" || status=1; done
cat "$logs/tsan" "$logs/windows"
exit $status
