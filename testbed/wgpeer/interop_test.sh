#!/usr/bin/env bash
# Interop of wgpeer (our WireGuard engine) with wireguard-go, over real TUN devices in two network
# namespaces joined by a veth pair: wgpeer on side A, wireguard-go on side B.
#
# Usage: interop_test.sh WGPEER SCENARIO     (root; exit 77 = skipped)
# Scenarios: ours-initiates, peer-initiates, responder-restart, peer-restart-recovery, keepalive, cookie,
#            our-cookie
set -uo pipefail
WGPEER=$(realpath "$1")
scenario=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces, TUN devices)"
    exit 77
fi
for tool in wireguard-go wg ip ping socat /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

WGN_ID="$(echo "$scenario" | cut -c1-2)$$"
# shellcheck source=wg_netns.sh
source "$here/wg_netns.sh"
on_exit() {
    local status=$?
    wgn_stop A
    wgn_stop B
    # A sanitizer build of wgpeer reports memory and threading faults in its log without failing a ping.
    if [ -n "${WGN_TMP:-}" ] && grep -s -l -E "Sanitizer|runtime error:" "$WGN_TMP"/wgpeer-*.log; then
        echo "FAIL: sanitizer report in wgpeer's log"
        grep -h -A 30 -E "Sanitizer|runtime error:" "$WGN_TMP"/wgpeer-*.log | head -60
        status=1
    fi
    if [ $status -ne 0 ] && [ -n "${WGN_TMP:-}" ]; then
        for log in "$WGN_TMP"/*.log; do
            [ -f "$log" ] || continue
            echo "--- $(basename "$log") (last lines)"
            grep -v -e '^[│┌└]' -e 'cookie response' "$log" | tail -n 25
        done
    fi
    wgn_cleanup
    exit $status
}
trap on_exit EXIT
trap 'exit 1' INT TERM
wgn_setup

start_both() {  # wgpeer on A (with the given extra arguments) and wireguard-go on B
    wgn_start wgpeer A "$@"
    wgn_start wggo B
}

restart() {  # side
    wgn_stop "$1"
    if [ "$1" = A ]; then wgn_start wgpeer A; else wgn_start wggo B; fi
}

expect_handshake() {  # wireguard-go on B has completed a handshake with A
    [ "$(wgn_wggo_handshake B)" != 0 ] || wgn_die "wireguard-go reports no handshake"
}

# Sends `size` random bytes through the tunnel from `from` to the other side over TCP and compares them.
tcp_transfer() {
    local from=$1 size=$2 to port=5001
    to=$(wgn_other "$from")
    head -c "$size" /dev/urandom >"$WGN_TMP/sent.$from"
    rm -f "$WGN_TMP/got.$from"
    ip netns exec "$(wgn_ns "$to")" timeout 30 socat -u "TCP-LISTEN:$port,bind=$(wgn_tun_ip "$to"),reuseaddr" \
        "CREATE:$WGN_TMP/got.$from" &
    local server=$!
    wgn_wait 30 ip netns exec "$(wgn_ns "$to")" sh -c "ss -ltn | grep -q ':$port '" || wgn_die "TCP server did not start"
    ip netns exec "$(wgn_ns "$from")" timeout 30 socat -u "OPEN:$WGN_TMP/sent.$from" \
        "TCP:$(wgn_tun_ip "$to"):$port" || wgn_die "TCP transfer from $from failed"
    wait $server || wgn_die "TCP receiver on $to failed"
    cmp -s "$WGN_TMP/sent.$from" "$WGN_TMP/got.$from" || wgn_die "bytes received on $to differ from those sent"
    wgn_log "TCP $size bytes $from -> $to: identical"
}

case $scenario in
ours-initiates)
    start_both
    [ "$(wgn_wggo_handshake B)" = 0 ] || wgn_die "handshake before any traffic"
    wgn_ping A 1 10 || wgn_die "ping A -> B (wgpeer initiating)"
    expect_handshake
    wgn_ping B 3 10 || wgn_die "ping B -> A"
    tcp_transfer A 4000000
    tcp_transfer B 4000000
    ;;
peer-initiates)
    start_both
    wgn_ping B 1 10 || wgn_die "ping B -> A (wireguard-go initiating)"
    expect_handshake
    wgn_ping A 3 10 || wgn_die "ping A -> B"
    tcp_transfer B 1000000
    ;;
responder-restart)
    # wgpeer answered the first handshake; a fresh wgpeer must start over with the same peer.
    start_both
    wgn_ping B 1 10 || wgn_die "first handshake (wireguard-go initiating)"
    restart A
    wgn_ping A 1 10 || wgn_die "ping A -> B after wgpeer (the responder) restarted"
    wgn_ping B 1 10 || wgn_die "ping B -> A after wgpeer restarted"
    # Now wireguard-go was the responder; a fresh wireguard-go initiates towards the running wgpeer, which
    # must accept a new handshake while it still holds the old session.
    restart B
    [ "$(wgn_wggo_handshake B)" = 0 ] || wgn_die "restarted wireguard-go already has a handshake"
    wgn_ping B 1 10 || wgn_die "ping B -> A after wireguard-go (the responder) restarted"
    expect_handshake
    wgn_ping A 1 10 || wgn_die "ping A -> B after wireguard-go restarted"
    ;;
peer-restart-recovery)
    # wireguard-go restarts and stays silent; wgpeer keeps sending on its dead session and must notice the
    # silence and handshake again by itself (data sent, nothing heard for 15 s).
    start_both
    wgn_ping A 1 10 || wgn_die "first handshake (wgpeer initiating)"
    restart B
    wgn_ping A 1 30 || wgn_die "wgpeer did not recover after wireguard-go restarted"
    expect_handshake
    ;;
keepalive)
    # A persistent keepalive starts the handshake without any traffic and keeps the idle tunnel alive: each
    # keepalive is an empty transport message of 32 bytes.
    start_both --keepalive 1
    wgn_wait 80 sh -c "[ \"\$(wg show $(wgn_ifname B g) latest-handshakes | awk '{print \$2}')\" != 0 ]" ||
        wgn_die "no handshake from the persistent keepalive"
    sleep 1.2
    rx0=$(wgn_wggo_rx B)
    sleep 3.5
    rx1=$(wgn_wggo_rx B)
    delta=$((rx1 - rx0))
    wgn_log "idle for 3.5 s: wireguard-go received $delta bytes"
    [ $delta -ge 96 ] && [ $delta -le 160 ] && [ $((delta % 32)) -eq 0 ] ||
        wgn_die "expected 3 to 5 keepalives of 32 bytes while idle, got $delta bytes"
    ;;
cookie)
    # wireguard-go under load (a flood of initiations with a valid mac1 and no mac2, on a single core)
    # answers our first initiation with a cookie reply; our retry must carry a valid mac2 to get through.
    WGN_WGGO_LOG=verbose GOMAXPROCS=1 wgn_start wggo B
    ip netns exec "$WGN_NS_A" /usr/bin/python3 "$here/handshake_flood.py" "$WGN_PUB_B" "$WGN_UNDER_B" "$WGN_PORT_B" \
        40 --burst-ms 50 --pause-ms 300 2>"$WGN_TMP/flood.out" &
    wgn_add_pid A $!
    wgn_wait 100 grep -q started "$WGN_TMP/flood.out" || wgn_die "the flood did not start"
    sleep 0.5
    wgn_start wgpeer A
    wgn_ping A 1 25 || wgn_die "no handshake with wireguard-go under load"
    sleep 1
    log="$WGN_TMP/wggo-B.log"
    ours="for $WGN_UNDER_A:$WGN_PORT_A\$"
    first_cookie=$(grep -n "Sending cookie response.*$ours" "$log" | head -1 | cut -d: -f1)
    accepted=$(grep -n "Received handshake initiation" "$log" | head -1 | cut -d: -f1)
    last_flood_cookie=$(grep -n "Sending cookie response" "$log" | grep -v "$ours" | tail -1 | cut -d: -f1)
    [ -n "$first_cookie" ] || wgn_die "wireguard-go never sent us a cookie reply (not under load?)"
    [ -n "$accepted" ] && [ "$accepted" -gt "$first_cookie" ] || wgn_die "handshake not accepted after the cookie reply"
    [ -n "$last_flood_cookie" ] && [ "$last_flood_cookie" -gt "$accepted" ] ||
        wgn_die "load ended before our handshake; the mac2 check was not exercised"
    wgn_log "cookie reply at log line $first_cookie, our handshake accepted under load at line $accepted"
    ;;
our-cookie)
    # The other way round: wgpeer flooded with initiations (sent as if from wireguard-go's address, since
    # wgpeer's socket takes datagrams from its peer only) is under load and answers wireguard-go's
    # initiation with a cookie reply, which wireguard-go must accept and use for its retry.
    WGN_WGGO_LOG=verbose start_both
    ip netns exec "$WGN_NS_B" /usr/bin/python3 "$here/handshake_flood.py" "$WGN_PUB_A" "$WGN_UNDER_A" "$WGN_PORT_A" \
        40 --rate 2000 --source "$WGN_UNDER_B:$WGN_PORT_B" 2>"$WGN_TMP/flood.out" &
    wgn_add_pid B $!
    wgn_wait 100 grep -q started "$WGN_TMP/flood.out" || wgn_die "the flood did not start"
    # The engine counts handshake messages per one-second window and is under load past 10 of them, so
    # a high rate leaves only the first few milliseconds of each window unloaded.
    sleep 0.5
    wgn_ping B 1 25 || wgn_die "no handshake with wgpeer under load"
    log="$WGN_TMP/wggo-B.log"
    grep -q "Receiving cookie response from $WGN_UNDER_A:$WGN_PORT_A" "$log" ||
        wgn_die "wgpeer sent no cookie reply (not under load?)"
    ! grep -q "Could not decrypt invalid cookie response" "$log" || wgn_die "wireguard-go refused our cookie reply"
    wgn_log "wireguard-go took our cookie reply and got through with its mac2"
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
wgn_log "PASS $scenario"
