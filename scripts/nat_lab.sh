#!/usr/bin/env bash
# The NAT lab: links between two endpoints behind real Linux NATs, built from network
# namespaces that this script creates and that vanish with it.
#
#   scripts/nat_lab.sh BIN_DIR [--bytes N] [--lossy none|one|all] [--pairs "p1 p2 ..."]
#
# BIN_DIR holds orvex-server and orvex-link-peer (build/peers). Needs root, ip, iptables,
# unshare, nsenter and setpriv.
#
# Topology (every namespace is held by a process that dies with this script):
#   public   the namespace of the script itself: orvex-server on 10.77.0.1 and 10.77.0.2, and
#            routing between the two NATs (10.78.1.0/24 and 10.78.2.0/24)
#   nat-a    NAT in front of the LAN 192.168.71.0/24: host-a1 (.2) and host-a2 (.3) on a bridge
#   nat-b    NAT in front of the LAN 192.168.72.0/24: host-b (.2)
# A cone-like NAT is MASQUERADE (one mapping for all destinations, port-restricted filtering);
# a symmetric one is MASQUERADE --random-fully (a fresh random port per destination). Both drop
# unsolicited packets to themselves, as home routers do.
#
# Pairs (opener on host-a1, device behind the other NAT or on the same LAN):
#   cone-cone cone-symmetric symmetric-cone symmetric-symmetric same-lan
# and first the baseline: opener and device in the public namespace, over its loopback, with no
# NAT between them; the table gives every transfer time also as a ratio to the baseline's.
# For each pair the device (orvex-link-peer answer) registers, the opener (orvex-link-peer
# open) connects and moves --bytes up and down, checking every byte; with --lossy, the pairs
# named ("one": symmetric-symmetric, "all": every pair) then move them again with 5 % of the
# UDP packets dropped at random on the device host (in and out: once on every path).
# One "MATRIX ..." line per pair, then a table.
set -euo pipefail

if [ "${NAT_LAB_INNER:-}" != 1 ]; then
    # The public namespace: a fresh one for this run.
    exec env NAT_LAB_INNER=1 unshare --net bash "$0" "$@"
fi

BIN=${1:?usage: nat_lab.sh BIN_DIR [--bytes N] [--lossy none|one|all] [--pairs LIST]}
shift
BYTES=$((64 << 20))
LOSSY=one
PAIRS="baseline cone-cone cone-symmetric symmetric-cone symmetric-symmetric same-lan"
while [ $# -gt 0 ]; do
    case $1 in
        --bytes) BYTES=$2; shift 2 ;;
        --lossy) LOSSY=$2; shift 2 ;;
        --pairs) PAIRS=$2; shift 2 ;;
        *) echo "nat_lab.sh: unknown option $1" >&2; exit 1 ;;
    esac
done
LOSS=0.05
PORT=8888
SERVER=10.77.0.1:$PORT

WORK=$(mktemp -d /tmp/orvex-nat-lab-XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' INT TERM  # so that the cleanup runs

# Every long-lived process is started by a simple command of this very shell (never from a
# function or pipeline in the background, which would put a subshell between them) under
# `setpriv --pdeathsig KILL`: the kernel kills it when this script dies, however it dies, and no
# namespace outlives a run.

# A namespace held by a sleeping process (a child of this shell, so that it dies with it);
# its pid goes to the variable named $1.
new_namespace() {
    unshare --net setpriv --pdeathsig KILL sleep 3600 &
    local pid=$! own i=0
    pids+=("$pid")
    own=$(readlink /proc/self/ns/net)
    while [ "$(readlink /proc/$pid/ns/net 2>/dev/null)" = "$own" ] ||
          [ -z "$(readlink /proc/$pid/ns/net 2>/dev/null)" ]; do
        i=$((i + 1)); [ $i -lt 250 ] || { echo "namespace did not come up" >&2; exit 91; }
        sleep 0.02
    done
    printf -v "$1" '%s' "$pid"
}
in_ns() {  # runs in the namespace of pid, or here when pid is empty; not for background use
    local pid=$1
    shift
    if [ -n "$pid" ]; then nsenter -t "$pid" -n "$@"; else "$@"; fi
}
# The command that enters the namespace of pid (nothing when pid is empty), as words to put in
# front of a command started in the background.
enter() { ENTER=(); [ -z "$1" ] || ENTER=(nsenter -t "$1" -n); }

# --- topology ---
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ip addr add 10.77.0.2/32 dev lo
sysctl -qw net.ipv4.ip_forward=1

new_namespace NAT_A
new_namespace NAT_B
new_namespace HOST_A1
new_namespace HOST_A2
new_namespace HOST_B

# public <-> NATs
ip link add vpa type veth peer name vout netns "$NAT_A"
ip link add vpb type veth peer name vout netns "$NAT_B"
ip addr add 10.78.1.1/24 dev vpa; ip link set vpa up
ip addr add 10.78.2.1/24 dev vpb; ip link set vpb up
# NATs <-> hosts
ip link add va1 netns "$NAT_A" type veth peer name eth0 netns "$HOST_A1"
ip link add va2 netns "$NAT_A" type veth peer name eth0 netns "$HOST_A2"
ip link add vb1 netns "$NAT_B" type veth peer name eth0 netns "$HOST_B"

in_ns "$NAT_A" sh -ec '
ip link set lo up
ip addr add 10.78.1.2/24 dev vout; ip link set vout up; ip route add default via 10.78.1.1
ip link add br0 type bridge; ip link set br0 up
ip link set va1 master br0; ip link set va1 up
ip link set va2 master br0; ip link set va2 up
ip addr add 192.168.71.1/24 dev br0
sysctl -qw net.ipv4.ip_forward=1
iptables -A INPUT -i vout -m conntrack --ctstate NEW,INVALID -j DROP'
in_ns "$NAT_B" sh -ec '
ip link set lo up
ip addr add 10.78.2.2/24 dev vout; ip link set vout up; ip route add default via 10.78.2.1
ip addr add 192.168.72.1/24 dev vb1; ip link set vb1 up
sysctl -qw net.ipv4.ip_forward=1
iptables -A INPUT -i vout -m conntrack --ctstate NEW,INVALID -j DROP'
host_setup() {
    in_ns "$1" sh -ec "
ip link set lo up
ip addr add $2/24 dev eth0; ip link set eth0 up
ip route add default via $3"
}
host_setup "$HOST_A1" 192.168.71.2 192.168.71.1
host_setup "$HOST_A2" 192.168.71.3 192.168.71.1
host_setup "$HOST_B" 192.168.72.2 192.168.72.1

nat_mode() {  # namespace, cone|symmetric
    local option=""
    [ "$2" = symmetric ] && option=--random-fully
    in_ns "$1" sh -ec "iptables -t nat -F POSTROUTING
iptables -t nat -A POSTROUTING -o vout -j MASQUERADE $option"
}

setpriv --pdeathsig KILL "$BIN/orvex-server" --address 10.77.0.1 --address 10.77.0.2 \
    --port $PORT 2>"$WORK/server.log" &
pids+=($!)
for i in $(seq 500); do grep -q "listening on" "$WORK/server.log" && break; sleep 0.02; done
grep -q "listening on" "$WORK/server.log" || { echo "orvex-server did not start" >&2; exit 92; }

wait_line() {  # file, text, seconds; fails when the writer ($4) exits first
    local i
    for i in $(seq $(($3 * 50))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && { grep -q "$2" "$1" 2>/dev/null; return; }
        sleep 0.02
    done
    return 1
}

field() {  # file, line prefix, word index after the prefix
    awk -v p="$2" -v n="$3" 'index($0, p) == 1 { split(substr($0, length(p) + 1), w, " "); print w[n]; exit }' "$1"
}

loss() {  # namespace, add|remove
    local op=-A
    [ "$2" = remove ] && op=-D
    in_ns "$1" sh -ec "
iptables $op INPUT -p udp -m statistic --mode random --probability $LOSS -j DROP
iptables $op OUTPUT -p udp -m statistic --mode random --probability $LOSS -j DROP"
}

run_pair() {
    local pair=$1 device_ns=$HOST_B opener_ns=$HOST_A1 lossy=0
    case $pair in
        baseline) device_ns=""; opener_ns="" ;;
        cone-cone) nat_mode "$NAT_A" cone; nat_mode "$NAT_B" cone ;;
        cone-symmetric) nat_mode "$NAT_A" cone; nat_mode "$NAT_B" symmetric ;;
        symmetric-cone) nat_mode "$NAT_A" symmetric; nat_mode "$NAT_B" cone ;;
        symmetric-symmetric) nat_mode "$NAT_A" symmetric; nat_mode "$NAT_B" symmetric ;;
        same-lan) nat_mode "$NAT_A" cone; device_ns=$HOST_A2 ;;
        *) echo "unknown pair $pair" >&2; return 1 ;;
    esac
    case $LOSSY in
        all) lossy=1 ;;
        one) [ "$pair" = symmetric-symmetric ] && lossy=1 ;;
    esac
    [ "$pair" = baseline ] && lossy=0  # loss here would hit the server too
    local dev_out=$WORK/$pair.device open_out=$WORK/$pair.opener gate=$WORK/$pair.gate
    mkdir -p "$gate"
    enter "$device_ns"
    "${ENTER[@]}" setpriv --pdeathsig KILL "$BIN/orvex-link-peer" --server $SERVER \
        --id "dev-$pair" answer >"$dev_out" 2>&1 &
    local device=$!
    pids+=($device)
    local code=0
    if wait_line "$dev_out" online 30 $device; then
        local gate_option=()
        [ $lossy = 1 ] && gate_option=(--gate "$gate")
        enter "$opener_ns"
        "${ENTER[@]}" setpriv --pdeathsig KILL "$BIN/orvex-link-peer" --server $SERVER \
            open "dev-$pair" --transfer "$BYTES" --transfer-timeout-s 600 "${gate_option[@]}" \
            >"$open_out" 2>&1 &
        local opener=$!
        pids+=($opener)
        if [ $lossy = 1 ] && wait_line "$open_out" '^gate' 900 $opener; then
            loss "$device_ns" add
            touch "$gate/lossy"
        fi
        wait $opener || code=$?
        [ $lossy = 1 ] && loss "$device_ns" remove 2>/dev/null || true
    else
        code=99
        echo "device of $pair did not come online" >&2
    fi
    kill $device 2>/dev/null || true
    wait $device 2>/dev/null || true
    local connected=0
    grep -q '^connected' "$open_out" 2>/dev/null && connected=1
    echo "MATRIX pair=$pair connected=$connected" \
        "kind=$(field "$open_out" connected 3)" \
        "connect_ms=$(field "$open_out" connected 1)" \
        "punch_rtt_us=$(field "$open_out" connected 5)" \
        "ping_rtt_us=$(field "$open_out" ping-rtt 1)" \
        "clean_up_ms=$(field "$open_out" 'transfer clean' 3)" \
        "clean_down_ms=$(field "$open_out" 'transfer clean' 6)" \
        "lossy_up_ms=$(field "$open_out" 'transfer lossy' 3)" \
        "lossy_down_ms=$(field "$open_out" 'transfer lossy' 6)" \
        "failed=$(field "$open_out" failed 1)" \
        "exit=$code"
    if [ $code != 0 ]; then
        echo "--- $pair opener:" >&2; cat "$open_out" >&2 || true
        echo "--- $pair device:" >&2; cat "$dev_out" >&2 || true
    fi
}

status=0
for pair in $PAIRS; do
    # Not in a pipeline: its processes must be children of this shell.
    run_pair "$pair" >"$WORK/row" || status=1
    cat "$WORK/row"
    cat "$WORK/row" >>"$WORK/matrix"
done

echo
printf '%-20s %-4s %-5s %-8s %-9s %-9s %-15s %-15s %-15s %-15s\n' pair conn kind connect \
    punch_rtt ping_rtt clean_up clean_down lossy_up lossy_down
printf '%-20s %-4s %-5s %-8s %-9s %-9s %-15s %-15s %-15s %-15s\n' "" "" "" ms us us \
    "ms (x base)" "ms (x base)" "ms (x base)" "ms (x base)"
base_up=$(sed -n 's/^MATRIX pair=baseline .*clean_up_ms=\([0-9]*\).*/\1/p' "$WORK/matrix")
base_down=$(sed -n 's/^MATRIX pair=baseline .*clean_down_ms=\([0-9]*\).*/\1/p' "$WORK/matrix")
with_ratio() {  # ms, baseline ms
    if [ -z "$1" ]; then echo -; elif [ -z "$2" ]; then echo "$1"; else
        awk -v t="$1" -v b="$2" 'BEGIN { printf "%s (%.2f)", t, t / b }'; fi
}
sed 's/^MATRIX //' "$WORK/matrix" | while read -r line; do
    declare -A m=()
    for kv in $line; do m[${kv%%=*}]=${kv#*=}; done
    printf '%-20s %-4s %-5s %-8s %-9s %-9s %-15s %-15s %-15s %-15s\n' "${m[pair]}" \
        "${m[connected]}" "${m[kind]:--}" "${m[connect_ms]:--}" "${m[punch_rtt_us]:--}" \
        "${m[ping_rtt_us]:--}" "$(with_ratio "${m[clean_up_ms]}" "$base_up")" \
        "$(with_ratio "${m[clean_down_ms]}" "$base_down")" \
        "$(with_ratio "${m[lossy_up_ms]}" "$base_up")" \
        "$(with_ratio "${m[lossy_down_ms]}" "$base_down")"
    unset m
done
grep -E "relay|link request" "$WORK/server.log" | sed 's/^/server: /' | tail -40 >&2 || true
exit $status
