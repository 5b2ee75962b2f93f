#!/usr/bin/env bash
# Compiles the Windows implementation of the platform layer, with the portable files it works
# with, using the mingw-w64 cross compiler. Only object files are made: the Windows builds of
# libcurl and OpenSSL are not installed, so nothing is linked. This keeps platform_win32.cc from
# rotting on a Linux build machine.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "check-windows: $compiler not found." >&2
  echo "Run 'make deps' to install the mingw-w64 cross compiler (g++-mingw-w64-x86-64-posix)." >&2
  exit 1
fi

sources=(
  src/platform/platform_win32.cc
  src/support/error.cc
  src/support/utf8.cc
  src/app/app_dirs.cc
)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for source in "${sources[@]}"; do
  object="$out/$(echo "${source%.cc}" | tr / _).o"
  if ! "$compiler" -std=c++23 -Wall -Wextra -Wpedantic -Werror -Isrc -c "$source" -o "$object"; then
    echo "check-windows: $source does not compile for Windows" >&2
    exit 1
  fi
done

echo "windows platform layer compiles"
