#!/usr/bin/env bash
# The GUI end-to-end test: starts orvex-server, the demo device (orvex-device and its web page
# orvex-demo-web) and the driven orvex-client under Xvfb, all in a network namespace that only
# has the loopback interface, so nothing is sent to any other address. Everything started here
# is stopped here, also on failure; the namespace goes with its last process.
#
#   gui_end_to_end.sh SOURCE_DIR BIN_DIR DRIVER ARTIFACT_DIR
#
# Saves ARTIFACT_DIR/gui-end-to-end.png (the main window showing the device's page). Exits 77
# (skipped) where no namespace can be made or Xvfb is missing.
set -euo pipefail
src=$1 bin=$2 driver=$3 artifacts=$4
source "$src/scripts/demo_stack.sh"

if [ "${ORVEX_GUI_E2E_NAMESPACE:-}" != 1 ]; then
    command -v xvfb-run >/dev/null || { echo "SKIP: xvfb-run is not installed"; exit 77; }
    netns_available || { echo "SKIP: cannot create a network namespace here"; exit 77; }
    mkdir -p "$artifacts"
    rm -f "$artifacts/gui-end-to-end.png"
    export ORVEX_GUI_E2E_NAMESPACE=1
    # timeout bounds the whole run; the script's traps stop what it started.
    exec timeout --kill-after=10 200 "${netns_enter[@]}" bash "$0" "$@"
fi

work=$(mktemp -d /tmp/orvex-gui-e2e-XXXXXX)
cleanup() {
    demo_stack_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

show_logs() {
    local f
    for f in server web device; do
        echo "---- $f log" >&2
        tail -n 40 "$work/$f.log" >&2 || true
    done
}

if ! demo_stack_start "$bin" "$work"; then
    show_logs
    exit 1
fi

status=0
ORVEX_E2E_ACCOUNT=$DEMO_ACCOUNT ORVEX_E2E_SERIAL=$DEMO_SERIAL \
    ORVEX_DEVICE_PASSWORD=$DEMO_DEVICE_PASSWORD ORVEX_E2E_WEB_PASSWORD=$DEMO_WEB_PASSWORD \
    setpriv --pdeathsig KILL xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    "$driver" --server "$DEMO_SERVER" --shot "$artifacts/gui-end-to-end.png" || status=$?
if [ "$status" != 0 ]; then
    echo "the driven client exited with $status" >&2
    show_logs
fi
exit "$status"
