#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the whole system on this machine:
# orvex-server on 127.0.0.1 and 127.0.0.2 with a demo administrator account, the demo device
# orvex-device with its admin web page orvex-demo-web, and the desktop program orvex-client
# pointed at the local server. It prints the demo credentials to type into the windows.
# Without a display it says so and runs `orvex-cli web` instead, fetching the page once.
#
# Everything runs in a network namespace of its own with only the loopback interface, so the
# programs cannot send to any other address (the core would otherwise offer this host's own
# addresses as link candidates). Windows still reach the X or Wayland server through its
# socket file. Closing orvex-client (or Ctrl-C) stops everything the demo started.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
source scripts/demo_stack.sh

if [ "${1:-}" != --inside-namespace ]; then
    deps_install "${DEPS_BUILD[@]}" "${DEPS_GUI[@]}" iproute2 util-linux curl
    build_dir build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_GUI=ON
    if ! netns_available; then
        echo "the demo needs a network namespace of its own (run it as root)" >&2
        exit 1
    fi
    # The demo's own shell moves into the namespace: a signal to it reaches its traps.
    exec "${netns_enter[@]}" bash scripts/demo.sh --inside-namespace
fi

bin=build/peers
work=$(mktemp -d /tmp/orvex-demo-XXXXXX)
client_pid=""
cleanup() {
    if [ -n "$client_pid" ]; then
        kill "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
    fi
    demo_stack_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! demo_stack_start "$bin" "$work"; then
    exit 1
fi

cat <<TEXT
== the demo runs: orvex-server on 127.0.0.1:$DEMO_SERVER_PORT and 127.0.0.2:$DEMO_SERVER_PORT,
   device $DEMO_SERIAL online, its admin page (orvex-demo-web) on the device's 127.0.0.1:$DEMO_WEB_PORT
== demo credentials
   administrator account:  $DEMO_ACCOUNT
   administrator password: $ORVEX_ADMIN_PASSWORD
   device serial:          $DEMO_SERIAL
   device password:        $DEMO_DEVICE_PASSWORD
TEXT

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "== starting orvex-client --server $DEMO_SERVER (close its window to end the demo)"
    # Waited for in the background, so that a signal to this shell ends the demo at once.
    env -u ORVEX_ADMIN_PASSWORD "${demo_guard[@]}" build/app/orvex-client --server "$DEMO_SERVER" &
    client_pid=$!
    status=0
    wait "$client_pid" || status=$?
    client_pid=""
    echo "== orvex-client ended ($status); stopping the demo"
    exit "$status"
fi

echo "== no display (DISPLAY and WAYLAND_DISPLAY are empty): running orvex-cli web instead"
ORVEX_DEVICE_PASSWORD=$DEMO_DEVICE_PASSWORD "${demo_guard[@]}" "$bin/orvex-cli" \
    --server "$DEMO_SERVER" --account "$DEMO_ACCOUNT" web "$DEMO_SERIAL" \
    >"$work/cli.out" 2>"$work/cli.err" &
client_pid=$!
url=""
for _ in $(seq 1 600); do  # up to 60 s
    url=$(cat "$work/cli.out" "$work/cli.err" 2>/dev/null |
        grep -o 'http://127\.0\.0\.1:[0-9]*/' | head -1) || true
    [ -n "$url" ] && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
done
cat "$work/cli.err"
if [ -z "$url" ]; then
    echo "== orvex-cli web did not open the web page" >&2
    cat "$work/cli.out" >&2
    exit 1
fi
echo "== the device's web page: $url (user admin, the device's web password)"
echo "== fetching it once through the tunnel:"
status=0
# The credentials go to curl on its standard input, not on its command line.
printf 'user = "admin:%s"\n' "$DEMO_WEB_PASSWORD" |
    curl --silent --show-error --max-time 20 --noproxy '*' --config - "$url" || status=$?
echo "== curl exit code $status; stopping the demo"
exit "$status"
