#!/usr/bin/env bash
# Checks that the program's sources include only from their own folder or from a layer below it
# (the picture in ARCHITECTURE.md). Tests are not checked: they may reach into any layer.
#   check-layers.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Lower numbers are lower layers; folders of one number do not include each other.
declare -A rank=(
  [base]=0 [platform]=1 [support]=2 [logging]=3 [sites]=4
  [streamable_http]=5 [oauth2]=5 [internal_auth]=5 [proxy]=6 [app]=7 [main.cc]=8
)

status=0
while IFS= read -r file; do
  case $file in *_test.cc | *test_support*) continue ;; esac
  from=${file#src/}
  from=${from%%/*}
  if [[ -z ${rank[$from]+set} ]]; then
    echo "$file: folder '$from' has no place in the layers; add it to ${BASH_SOURCE[0]}"
    status=1
    continue
  fi
  while IFS= read -r to; do
    [[ $to == "$from" ]] && continue
    if [[ -z ${rank[$to]+set} || ${rank[$to]} -ge ${rank[$from]} ]]; then
      echo "$file includes from $to/, which is not below $from/"
      status=1
    fi
  done < <(sed -nE 's@^#include "([a-z0-9_]+)/.*@\1@p' "$file")
done < <(find src -name '*.cc' -o -name '*.h' | sort)

if ((status == 0)); then echo "Every include of src/ looks down"; fi
exit $status
