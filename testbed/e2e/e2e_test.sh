#!/usr/bin/env bash
# The fault matrix: the real tavik-cli wg against tavik-farend and wireguard-go in the namespace lab
# (scripts/lab.sh), one scenario per run. Every scenario checks that what crosses the tunnel arrives
# whole, and that the client is still there at the end and leaves on Ctrl-C with status 0.
#
# Usage: e2e_test.sh BUILD_DIR SCENARIO     (root; exit 77 = skipped)
# Scenarios: loss, downlink-faults, relay-killed, all-relays-down, pin-mismatch, mgmt-up, mgmt-503,
#            mgmt-down, dns, sigint
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
LAB_BUILD=$(realpath "$1")
scenario=$2
# shellcheck source=../../scripts/lab.sh
source "$here/../../scripts/lab.sh"
lab_require
lab_setup

fail() { lab_die "$scenario: $*"; }

# The client's log must not hold a sanitizer's report (a sanitizer build reports and may go on).
check_sanitizers() {
    if grep -q -E "Sanitizer|runtime error:" "$LAB_CLIENT_LOG"; then
        grep -A 30 -E "Sanitizer|runtime error:" "$LAB_CLIENT_LOG" | head -60 >&2
        fail "sanitizer report in the client's log"
    fi
}

# The session is up: the TUN device exists and a ping crosses the tunnel.
up() {
    lab_wait_tun 30 || fail "the client did not bring its TUN device up"
    lab_ping 3 15 >/dev/null || fail "no ping through the tunnel"
}

# Ctrl-C ends the client with status 0 and takes its TUN device with it.
interrupt_client() {
    kill -0 "$LAB_CLIENT_PID" 2>/dev/null || fail "the client is no longer running"
    kill -INT "$LAB_CLIENT_PID"
    local status=0 _
    for _ in $(seq 100); do kill -0 "$LAB_CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$LAB_CLIENT_PID" 2>/dev/null && fail "the client is still running 10 s after SIGINT"
    wait "$LAB_CLIENT_PID" || status=$?
    [ "$status" -eq 0 ] || fail "the client left with status $status after SIGINT"
    grep -q "Ctrl-C received, shutting down WG mode" "$LAB_CLIENT_LOG" || fail "no Ctrl-C line in the client's log"
    lab_in c ip link show "$LAB_TUN" >/dev/null 2>&1 && fail "the TUN device outlived the client"
    check_sanitizers
    LAB_CLIENT_PID=""
}

# The far end's newest session, as JSON.
newest_session() { lab_ctl_py sessions 'r["sessions"][-1] if r["sessions"] else None'; }

# Waits up to $1 seconds for a line of the client's log matching the extended regular expression $2.
wait_client_line() {
    local tenths=$(($1 * 10)) _
    for _ in $(seq "$tenths"); do
        grep -q -E "$2" "$LAB_CLIENT_LOG" && return 0
        sleep 0.1
    done
    return 1
}

# Bytes the far end has sent down on every path of its sessions so far.
bytes_down() { lab_ctl_py sessions 'sum(p["bytes_down"] for s in r["sessions"] for p in s["paths"])'; }
bytes_down_past() { [ "$(bytes_down)" -gt "$1" ]; }

# Starts a 12 MiB download at 2 MiB/s in the background (at most $1 seconds) and returns once the far end
# has sent $2 more bytes, while it still runs.
transfer_under_way() {
    local before
    before=$(bytes_down)
    LAB_XFER_RATE=2097152 lab_transfer_bg down 12 "$1"
    lab_wait 200 bytes_down_past $((before + $2)) || fail "the transfer did not get going"
    kill -0 "$LAB_XFER_PID" 2>/dev/null || fail "the transfer ended too soon (make it longer)"
}

scenario_loss() {
    lab_start_farend
    lab_start_client
    up
    lab_link_loss 2
    lab_transfer down 8 60 || fail "download under 2 % loss"
    lab_transfer up 8 60 || fail "upload under 2 % loss"
    local drops
    drops=$(lab_link_loss_drops)
    [ "$drops" -gt 0 ] || fail "the loss rules dropped nothing"
    lab_log "16 MiB crossed byte-exact while nft dropped $drops packets"
}

scenario_downlink_faults() {
    lab_start_farend
    TAVIK_LOG=tavik_multipath::reorder=debug lab_start_client
    up
    # A little loss too: only a gap that is never filled makes the reorder buffer skip (its logged event).
    local r
    for r in 0 1; do
        lab_ctl downlink-faults "$r" delay=0.05 reorder=0.05 duplicate=0.05 drop=0.002 delay_ms=20 >/dev/null ||
            fail "downlink faults on relay $r"
    done
    lab_transfer down 8 60 || fail "download with downlink delay, reordering and duplicates"
    # Gaps come only from the faults: nothing else on these links loses a frame.
    grep -q "tavik_multipath::reorder: skipping missing packets skipped_from=" "$LAB_CLIENT_LOG" ||
        fail "no reorder buffer event in the client's log"
    lab_log "8 MiB down byte-exact; $(grep -c 'skipping missing packets' "$LAB_CLIENT_LOG") reorder skips logged"
}

scenario_relay_killed() {
    lab_start_farend
    lab_start_client
    up
    # Kill relay 1 once the transfer is well under way.
    transfer_under_way 60 1000000
    lab_ctl stop-relay 1 >/dev/null || fail "stop relay 1"
    wait_client_line 15 "path died, scheduling reconnect path=1" || fail "the client did not notice path 1 die"
    lab_transfer_wait || fail "the transfer did not survive losing relay 1"
    lab_log "the transfer finished over path 0 alone"
    lab_ctl start-relay 1 >/dev/null || fail "start relay 1"
    wait_client_line 40 "path reconnected path=1" || fail "path 1 did not come back"
    # Traffic uses the returned path again.
    local up1
    up1=$(lab_ctl_py sessions '[p for p in r["sessions"][-1]["paths"] if p["relay"] == 1 and p["live"]][-1]["frames_up"]')
    lab_ping 20 15 >/dev/null || fail "no ping after path 1 came back"
    lab_transfer up 4 40 || fail "upload after path 1 came back"
    local up2
    up2=$(lab_ctl_py sessions '[p for p in r["sessions"][-1]["paths"] if p["relay"] == 1 and p["live"]][-1]["frames_up"]')
    [ "$up2" -gt "$up1" ] || fail "no uplink frame over the returned path ($up1 -> $up2)"
}

scenario_all_relays_down() {
    lab_start_farend
    lab_start_client
    up
    local first
    first=$(lab_py "$(newest_session)" 'r["session_id"]')
    lab_ctl stop-relay 0 >/dev/null && lab_ctl stop-relay 1 >/dev/null || fail "stop the relays"
    wait_client_line 60 "all paths down, escalating to reset_session" || fail "no escalation to a session reset"
    lab_ctl start-relay 0 >/dev/null && lab_ctl start-relay 1 >/dev/null || fail "start the relays"
    lab_wait 300 lab_ctl_true sessions "any(s['session_id'] != '$first' and any(p['live'] for p in s['paths']) for s in r['sessions'])" ||
        fail "no new session at the far end after the relays returned"
    lab_ping 3 20 >/dev/null || fail "no ping after the session reset"
    lab_transfer down 4 40 || fail "download after the session reset"
    local second
    second=$(lab_py "$(newest_session)" 'r["session_id"]')
    lab_log "session $first replaced by $second"
}

scenario_pin_mismatch() {
    lab_start_farend
    # Relay 1's endpoints are pinned to relay 0's certificate.
    lab_edit_config 'c["relays"][1]["endpoints"][0]["cert_hash"] = c["relays"][0]["endpoints"][0]["cert_hash"]
c["relays"][1]["mgmt_endpoints"][0]["cert_hash"] = c["relays"][0]["endpoints"][0]["cert_hash"]'
    lab_start_client
    up
    lab_transfer down 2 40 || fail "download over the one good path"
    lab_wait 150 lab_ctl_true burn-reports 'r["burn_reports"].get("relay-1", 0) >= 1' ||
        fail "no burn report for relay-1 reached the management API"
    [ "$(lab_ctl_py upgrades 'sum(1 for u in r["upgrades"] if u["listener"].startswith("relay-1/"))')" = 0 ] ||
        fail "a WebSocket upgrade reached relay 1"
    [ "$(lab_ctl_py handshakes 'len(r["handshakes"])')" -ge 1 ] || fail "no handshake reached the far end at all"
    [ "$(lab_ctl_py sessions 'sum(1 for s in r["sessions"] for p in s["paths"] if p["relay"] == 1)')" = 0 ] ||
        fail "a path on relay 1 reached the far end"
    [ "$(lab_ctl_py 'raw-frames 1' 'len(r["frames"])')" = 0 ] || fail "relay 1 received frames"
    grep -q -i "pin" "$LAB_CLIENT_LOG" || fail "the client's log does not say the pin failed"
}

# The management API's token calls: `up` answers them; `503` answers 503 on both routes; `down` answers 503
# on the base URL and refuses every relay management listener.
scenario_mgmt() {
    local how=$1 license="mgmt-license-$LAB_ID" issued="issued-token-$LAB_ID"
    lab_start_farend --base-url --account "$license=$issued" --license-key "$license"
    case $how in
    up) ;;
    503) lab_ctl mgmt-fault scope=all path=/v2/auth/issue-token status=503 >/dev/null || fail "mgmt fault" ;;
    down)
        lab_ctl mgmt-fault scope=base path=/v2/auth/issue-token status=503 >/dev/null || fail "mgmt fault"
        lab_ctl listener-refuse 0 mgmt 0 on >/dev/null && lab_ctl listener-refuse 1 mgmt 0 on >/dev/null ||
            fail "refuse the management listeners"
        ;;
    esac
    lab_start_client --backend-url "$(lab_ready 'r["base_url_http"]')"
    up
    local token base relay
    token=$(lab_py "$(newest_session)" 'r["user_token"]')
    base=$(lab_ctl_py requests 'sum(1 for q in r["requests"] if q["path"] == "/v2/auth/issue-token" and q["listener"] == "base-http")')
    relay=$(lab_ctl_py requests 'sum(1 for q in r["requests"] if q["path"] == "/v2/auth/issue-token" and "/mgmt-" in q["listener"])')
    case $how in
    up)
        [ "$token" = "$issued" ] || fail "the session did not use the issued token"
        [ "$base" -ge 1 ] || fail "no issue-token call on the base URL"
        ;;
    503)
        [ "$token" = "$LAB_TOKEN" ] || fail "the session did not use the configured token"
        [ "$base" -ge 1 ] && [ "$relay" -ge 1 ] || fail "issue-token not tried on both routes (base $base, relays $relay)"
        ;;
    down)
        [ "$token" = "$LAB_TOKEN" ] || fail "the session did not use the configured token"
        [ "$base" -ge 1 ] && [ "$relay" = 0 ] || fail "unexpected issue-token calls (base $base, relays $relay)"
        ;;
    esac
    [ "$how" = up ] || grep -q "falling back to embedded user_token" "$LAB_CLIENT_LOG" || fail "no fallback line"
}

scenario_dns() {
    lab_start_farend
    lab_start_dnsmasq e2e.tavik.test 10.77.9.77
    lab_start_client
    up
    local got
    got=$(lab_dns_query e2e.tavik.test) || fail "no answer through 127.0.0.1:53"
    [ "$got" = 10.77.9.77 ] || fail "wrong answer through 127.0.0.1:53: $got"
    grep -q "query\[A\] e2e.tavik.test from $LAB_TUN_C" "$LAB_DIR/dnsmasq.log" || fail "dnsmasq did not see the query come through the tunnel"
}

scenario_sigint() {
    lab_start_farend
    lab_start_client
    up
    transfer_under_way 60 1000000
    interrupt_client
    # Both ends would wait for bytes that cannot come any more.
    lab_transfer_stop
    lab_transfer_wait 2>/dev/null && fail "the transfer finished although the tunnel was gone"
    return 0
}

case $scenario in
loss | downlink-faults | relay-killed | all-relays-down | pin-mismatch | dns | sigint)
    "scenario_${scenario//-/_}" ;;
mgmt-up | mgmt-503 | mgmt-down) scenario_mgmt "${scenario#mgmt-}" ;;
*) lab_die "unknown scenario $scenario" ;;
esac
[ -n "$LAB_CLIENT_PID" ] && interrupt_client
lab_log "$scenario: passed"
exit 0
