# Sourced by scripts/demo.sh and the GUI end-to-end test: the demo's far side on this host's
# loopback interface, meant to run inside a network namespace of its own (only lo, see
# netns_enter): orvex-server on 127.0.0.1 and 127.0.0.2, a demo administrator account, the
# demo device orvex-device with its admin page orvex-demo-web behind it.
#
#   demo_stack_start BIN_DIR WORK_DIR    sets DEMO_SERVER, DEMO_ACCOUNT, ORVEX_ADMIN_PASSWORD,
#                                        DEMO_SERIAL, DEMO_DEVICE_PASSWORD, DEMO_WEB_PASSWORD
#   demo_stack_stop                      stops every process demo_stack_start started
#
# Passwords are random for each run and live only in the environment and in WORK_DIR (mode
# 0700): the account file and the device config hold hashes of the administrator and device
# passwords; the device config holds the web password, which the device hands out.

DEMO_SERVER_PORT=8888  # the namespace is private: fixed ports are free
DEMO_WEB_PORT=8080
DEMO_ACCOUNT=demo
DEMO_SERIAL=DEMO-0001
demo_stack_pids=()
# The kernel kills each started program when the shell that started it dies, however it dies,
# so no process (and no namespace) outlives a run.
demo_guard=(setpriv --pdeathsig KILL)

# Runs the command that follows in a new network namespace with only the loopback interface
# up: `exec "${netns_enter[@]}" COMMAND...`. Nothing inside can reach another address: no
# traffic leaves the machine, and no candidate address of the host (its eth0 address among
# them) is ever punched to. The namespace goes with its last process.
netns_enter=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)

# True when this host can make network namespaces (root, unshare, ip).
netns_available() {
    command -v unshare >/dev/null && command -v ip >/dev/null &&
        unshare --net sh -c 'ip link set lo up' 2>/dev/null
}

demo_random_text() {
    od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'
}

# Waits up to $3 tenths of a second until file $1 holds text $2 (while pid $4 lives).
demo_wait_log() {
    local i
    for ((i = 0; i < $3; i++)); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        kill -0 "$4" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Starts a program of the demo in the background with its stderr in file $2 and waits up to $4
# tenths of a second until that file holds text $3; otherwise prints $1 and the file.
#   demo_start FAILURE LOG TEXT TENTHS COMMAND...
demo_start() {
    local failure=$1 log=$2 text=$3 tenths=$4
    shift 4
    "${demo_guard[@]}" "$@" 2>"$log" &
    demo_stack_pids+=($!)
    demo_wait_log "$log" "$text" "$tenths" $! && return 0
    echo "$failure:" >&2
    cat "$log" >&2
    return 1
}

demo_stack_start() {
    local bin=$1 work=$2
    chmod 700 "$work"
    DEMO_SERVER=127.0.0.1:$DEMO_SERVER_PORT
    ORVEX_ADMIN_PASSWORD=$(demo_random_text 6)
    DEMO_DEVICE_PASSWORD=$(demo_random_text 6)
    # A web password with characters that must be percent-encoded in the web view's address.
    DEMO_WEB_PASSWORD="w@b:$(demo_random_text 4)/%"
    export ORVEX_ADMIN_PASSWORD

    "$bin/orvex-server" add-account --accounts "$work/accounts" --account "$DEMO_ACCOUNT" ||
        return 1
    local hash_line
    hash_line=$(printf '%s\n' "$DEMO_DEVICE_PASSWORD" | "$bin/orvex-device" hash) || return 1
    (
        umask 077
        cat >"$work/device.conf" <<CONF
# The demo device: its web page is orvex-demo-web on its own loopback address.
[device]
serial = $DEMO_SERIAL
$hash_line
server = $DEMO_SERVER
allow = 127.0.0.0/8

[main]
network.lan.ipaddr = 127.0.0.1
httpd.port = $DEMO_WEB_PORT
httpd.password = $DEMO_WEB_PASSWORD
device.model = Orvex demo device
system.hostname = demo-device
wifi.ssid = orvex-demo
CONF
    )

    demo_start "orvex-server did not start" "$work/server.log" "listening on" 100 \
        "$bin/orvex-server" --address 127.0.0.1 --address 127.0.0.2 --port "$DEMO_SERVER_PORT" \
        --accounts "$work/accounts" || return 1
    demo_start "orvex-demo-web did not start" "$work/web.log" "listening on" 100 \
        "$bin/orvex-demo-web" --config "$work/device.conf" || return 1
    demo_start "orvex-device did not come online" "$work/device.log" " online" 300 \
        "$bin/orvex-device" --config "$work/device.conf" || return 1
}

demo_stack_stop() {
    local pid
    for pid in "${demo_stack_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${demo_stack_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    demo_stack_pids=()
}
