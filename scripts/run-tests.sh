#!/usr/bin/env bash
# Runs the whole suite: the checks of layout and layers, the Linux tests, then the end-to-end
# tests against the Windows program under Wine, then the Windows unit tests under Wine. One Wine
# prefix and one wineserver serve both Windows parts; the server is stopped at the end whatever
# happens.
#   run-tests.sh LINUX_TEST_BUILD WINDOWS_BUILD JOBS
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
linux=${1:?} windows=${2:?} jobs=${3:-2}

bash scripts/wine-prefix.sh start "$windows"
trap 'bash scripts/wine-prefix.sh stop "$windows"' EXIT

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
part "Linux tests" ctest --test-dir "$linux" --output-on-failure -j "$jobs" -E '^wine\.'
part "End-to-end tests of the Windows program under Wine" \
  ctest --test-dir "$linux" --output-on-failure -j "$jobs" -R '^wine\.'
part "Windows unit tests under Wine" ctest --test-dir "$windows" --output-on-failure -j "$jobs"
exit $status
