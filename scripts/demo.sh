#!/usr/bin/env bash
# Runs a short MCP session through the proxy against the bundled local MCP server on
# 127.0.0.1:8080, the way an MCP client would: JSON-RPC lines on the proxy's stdin, replies read
# from its stdout, one by one. The session runs twice: the server replying with JSON bodies, then
# with event streams.
#   demo.sh BUILD_DIR [PROGRAM]
# PROGRAM defaults to BUILD_DIR/norvane_mcp_cli; a Windows program (.exe) runs under Wine
# (scripts/wine-run), the server staying the Linux one from BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
cli=${2:-$build_dir/norvane_mcp_cli}
server="$build_dir/nv_local_server"
launch=("$cli")
[[ $cli == *.exe ]] && launch=(scripts/wine-run "$cli")

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
  return 0
}
trap 'stop_server; rm -rf "$work"' EXIT

start_server() {
  "$server" --host 127.0.0.1 --port 8080 --path /mcp \
    --api-key demo-api-key --application-key demo-application-key "$@" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$work/server.out" 2>/dev/null && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "the local MCP server did not start:" >&2
      cat "$work/server.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "== $(cat "$work/server.out")"
}

# The program keeps its configuration and logs under LOCALAPPDATA; the demo uses a scratch folder.
export LOCALAPPDATA="$work/appdata"
export NV_API_KEY=demo-api-key NV_APPLICATION_KEY=demo-application-key

session() {
  coproc PROXY { exec "${launch[@]}" --local; }
  local proxy_pid=$PROXY_PID proxy_in=${PROXY[1]} proxy_out=${PROXY[0]}
  send() {
    echo ">> $1"
    printf '%s\n' "$1" >&"$proxy_in"
  }
  receive() {
    local line
    if IFS= read -r -t 20 line <&"$proxy_out"; then
      echo "<< $line"
    else
      echo "no reply from the proxy within 20 s" >&2
      exit 1
    fi
  }
  send '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"demo-client","version":"1.0"}}}'
  receive
  send '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  send '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  receive
  send '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"Hello from the Norvane MCP proxy"}}}'
  receive
  send '{"jsonrpc":"2.0","id":4,"method":"resources/list"}'
  receive
  exec {proxy_in}>&-
  local status=0
  wait "$proxy_pid" || status=$?
  echo "== proxy exited with status $status after stdin closed"
  return "$status"
}

echo "== $("${launch[@]}" --version)"
echo "== the server replies with JSON bodies"
start_server
session
stop_server
echo "== the server replies with event streams"
start_server --sse
session
stop_server
echo "== its log: $(ls "$LOCALAPPDATA"/Norvane/logs/)"
