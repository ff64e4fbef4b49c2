#!/usr/bin/env bash
# The main job: builds the project, starts our rendezvous server orvex-server on 127.0.0.1 and
# 127.0.0.2 at a free port with a demo administrator account, and signs in with orvex-cli: the
# core goes online against the server and the administrator login is accepted. The server is
# stopped on exit. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
deps_install "${DEPS_BUILD[@]}"
build_dir build -DCMAKE_BUILD_TYPE=RelWithDebInfo

bin=build/peers
work=$(mktemp -d /tmp/orvex-demo-XXXXXX)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A fresh demo account; its password lives only in this shell's environment.
ORVEX_ADMIN_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export ORVEX_ADMIN_PASSWORD
"$bin/orvex-server" add-account --accounts "$work/accounts" --account demo

# A free port: the server exits at once when the port (or the one after it) is taken.
for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    "$bin/orvex-server" --address 127.0.0.1 --address 127.0.0.2 --port "$port" \
        --accounts "$work/accounts" 2>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 1 100); do
        grep -q "listening on" "$work/server.log" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "listening on" "$work/server.log" && break
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
done
if [ -z "$server_pid" ]; then
    echo "orvex-server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
fi

echo "== orvex-server on 127.0.0.1:$port and 127.0.0.2:$port"
echo "== orvex-cli --server 127.0.0.1:$port --account demo login"
status=0
"$bin/orvex-cli" --server "127.0.0.1:$port" --account demo login || status=$?
echo "== exit code $status"
echo "== a wrong password is refused (exit code 3):"
ORVEX_ADMIN_PASSWORD=wrong "$bin/orvex-cli" --server "127.0.0.1:$port" --account demo login ||
    echo "== exit code $?"
echo "== what the server logged:"
cat "$work/server.log"
exit "$status"
