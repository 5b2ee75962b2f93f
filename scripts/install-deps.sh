#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcli11-dev libcpp-httplib-dev libfmt-dev
  libgtest-dev googletest clang-format
  g++-mingw-w64-x86-64-posix wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm run the interoperability test. They are looked for as commands, not packages: a
# Node.js installed from elsewhere brings its own npm and conflicts with Debian's npm package.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interoperability test's packages, exactly as locked. npm writes node_modules/.package-lock.json
# last, so its age tells whether the installed tree matches the current lock file.
interop="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/interop"
installed="$interop/node_modules/.package-lock.json"
if [[ ! -f $installed || $interop/package-lock.json -nt $installed ]]; then
  # The Node.js bridges compared by `make bench` are optional packages; `make bench-peers` adds them.
  echo "Installing the interop test packages (npm ci)"
  npm ci --prefix "$interop" --omit=optional --no-audit --no-fund
fi
