#!/usr/bin/env bash
# Checks that every C++ source of the project is laid out as .clang-format says; with --fix,
# rewrites the files that are not. The list is the tracked files when this is a git checkout, so
# that build folders and node_modules are never looked at.
#   check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' \
    'tools/*.cc' 'tools/*.h')
else
  mapfile -t files < <(find src tests tools -name '*.cc' -o -name '*.h' | sort)
fi

if [[ ${1:-} == --fix ]]; then
  clang-format -i -- "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror -- "${files[@]}"; then
  echo "The files above differ from .clang-format; 'make format' rewrites them." >&2
  exit 1
fi
echo "${#files[@]} files follow .clang-format"
