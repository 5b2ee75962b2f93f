#!/usr/bin/env bash
# The Wine prefix of a Windows test run, in the Windows build folder.
#   wine-prefix.sh start BUILD_DIR   creates the prefix when missing, starts a persistent
#                                     wineserver, lets the tests' LOCALAPPDATA and APPDATA through
#                                     and makes the prefix trust a fresh test CA
#   wine-prefix.sh stop BUILD_DIR    stops the wineserver
# The test CA's files are BUILD_DIR/wine-test-ca/ca.crt and ca.key; the end-to-end harness issues
# its server certificates from them when it runs the Windows program.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
action=${1:?usage: wine-prefix.sh start|stop BUILD_DIR}
build=$(cd "${2:?usage: wine-prefix.sh start|stop BUILD_DIR}" && pwd)
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_run=("$root/scripts/wine-run")
wineserver=/usr/lib/wine/wineserver

case $action in
  stop)
    "$wineserver" -k 2>/dev/null || true
    exit 0
    ;;
  start) ;;
  *) echo "wine-prefix.sh: unknown action $action" >&2; exit 2 ;;
esac

if [[ ! -f $WINEPREFIX/.nv-ready ]]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  "${wine_run[@]}" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
  touch "$WINEPREFIX/.nv-ready"
fi

# One wineserver for the whole run: a program then starts in about 0.1 s instead of 1.5 s.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p </dev/null >/dev/null 2>&1

# Wine sets LOCALAPPDATA and APPDATA from these values, over what the parent passed; without them
# each test's own folders reach the program. The wineserver keeps the change while it runs.
for name in LOCALAPPDATA APPDATA; do
  "${wine_run[@]}" reg delete 'HKCU\Volatile Environment' /v "$name" /f >/dev/null 2>&1 || true
done

# An RSA CA: Wine's certificate chain check rejects an ECDSA signature whose r or s is shorter than
# the curve size (about one signature in 128), so EC-signed test certificates would fail at random.
ca="$build/wine-test-ca"
mkdir -p "$ca"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj "/CN=norvane e2e test CA $(date +%s)" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$ca/ca.key" -out "$ca/ca.crt" 2>/dev/null
"${wine_run[@]}" "$build/nv_trust_ca.exe" "$ca/ca.crt"
echo "Wine prefix ready: $WINEPREFIX"
