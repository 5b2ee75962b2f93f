#!/usr/bin/env bash
# Runs a command and prints how long it took, for the phases of make test.
#   timed.sh NAME COMMAND [ARGS...]
set -uo pipefail
name=${1:?usage: timed.sh NAME COMMAND [ARGS...]}
shift
start=$SECONDS
echo "=== $name"
"$@"
status=$?
echo "=== $name: $((SECONDS - start)) s"
exit $status
