#!/usr/bin/env bash
# Throughput through real TUN devices: iperf3 TCP over a WireGuard tunnel between two network namespaces,
# first wireguard-go <-> wireguard-go, then wgpeer (our engine) <-> wireguard-go, on the same namespaces
# in the same run. Prints each figure and the ratio ours / reference, for both directions (side A sending,
# and side A receiving). Needs root.
#
# The machine's load varies, so the two set-ups take turns (reference first) for WGN_ROUNDS rounds and
# each figure is the mean of its rounds; the single runs are printed too.
#
# Usage: bench/wireguard_iperf.sh [path/to/wgpeer]   (default: build/testbed/wgpeer/wgpeer)
#   WGN_SECONDS=8   length of each iperf3 run
#   WGN_ROUNDS=2    turns of each set-up
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
WGPEER=$(realpath "${1:-$here/../build/testbed/wgpeer/wgpeer}")
SECONDS_PER_RUN=${WGN_SECONDS:-8}
ROUNDS=${WGN_ROUNDS:-2}
[ -x "$WGPEER" ] || { echo "wgpeer not found at $WGPEER (build it first)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces, TUN devices)" >&2; exit 1; }
for tool in iperf3 wireguard-go wg ip; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WGN_ID=i$$
# shellcheck source=../testbed/wgpeer/wg_netns.sh
source "$here/../testbed/wgpeer/wg_netns.sh"
wgn_setup
trap wgn_cleanup EXIT

# Mbit/s that the receiver saw in one iperf3 run from A to B (or B to A with -R).
iperf() {
    local reverse=${1:-} port=5201 json
    ip netns exec "$WGN_NS_B" iperf3 -s -1 -B "$WGN_TUN_B" -p $port >/dev/null 2>&1 &
    local server=$!
    wgn_wait 30 ip netns exec "$WGN_NS_B" sh -c "ss -ltn | grep -q ':$port '"
    json=$(ip netns exec "$WGN_NS_A" timeout $((SECONDS_PER_RUN + 20)) iperf3 -c "$WGN_TUN_B" -p $port \
        -t "$SECONDS_PER_RUN" $reverse -J 2>/dev/null)
    kill $server 2>/dev/null  # gone already unless the client never reached it
    wait $server 2>/dev/null
    echo "$json" | /usr/bin/python3 -c '
import json, sys
try:
    print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception:
    print("0")'
}

run_pair() {  # kind of side A; sets RESULT to "A->B B->A" in Mbit/s
    wgn_start "$1" A
    wgn_start wggo B
    wgn_ping A 1 10 || wgn_die "no tunnel with $1 on side A"
    local up down
    up=$(iperf)
    down=$(iperf -R)
    wgn_stop A
    wgn_stop B
    RESULT="$up $down"
}

ref_runs=()
our_runs=()
for round in $(seq "$ROUNDS"); do
    run_pair wggo
    ref_runs+=("$RESULT")
    run_pair wgpeer
    our_runs+=("$RESULT")
    echo "round $round: wireguard-go <-> wireguard-go ${ref_runs[-1]}, wgpeer <-> wireguard-go ${our_runs[-1]} (Mbit/s, A->B B->A)"
done

# mean of column $1 over the runs given
mean() {
    local col=$1
    shift
    printf '%s\n' "$@" | awk -v c="$col" '{ s += $c; n++ } END { printf "%.0f", n ? s / n : 0 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

ref_up=$(mean 1 "${ref_runs[@]}") ref_down=$(mean 2 "${ref_runs[@]}")
our_up=$(mean 1 "${our_runs[@]}") our_down=$(mean 2 "${our_runs[@]}")
echo "iperf3 TCP, ${SECONDS_PER_RUN} s per run, mean of $ROUNDS rounds, MTU $WGN_MTU, Mbit/s at the receiver"
printf '%-34s %10s %10s\n' "" "A->B" "B->A"
printf '%-34s %10s %10s\n' "wireguard-go <-> wireguard-go" "$ref_up" "$ref_down"
printf '%-34s %10s %10s\n' "wgpeer       <-> wireguard-go" "$our_up" "$our_down"
printf '%-34s %10s %10s\n' "ratio (target >= 1.00)" "$(ratio "$our_up" "$ref_up")" "$(ratio "$our_down" "$ref_down")"
