#!/usr/bin/env bash
# The fault matrix: the real tavik-cli wg against tavik-farend and wireguard-go in the namespace lab
# (scripts/lab.sh), one scenario per run. Every scenario checks that what crosses the tunnel arrives
# whole, and that the client is still there at the end and leaves on Ctrl-C with status 0.
#
# Usage: e2e_test.sh BUILD_DIR SCENARIO     (root; exit 77 = skipped)
# Scenarios: loss, downlink-faults, relay-killed, all-relays-down, pin-mismatch, mgmt-up, mgmt-503,
#            mgmt-down, dns, sigint; and the misbehaving relays, which measure time and memory (registered in
#            the optimised build only): blackhole, silent-tls, close-hold, stop-reading, lossy-flood,
#            lying-relay, hostile-relay, slow-link, slow-upload-1, slow-upload-2 (one path and two)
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

# Seconds from the time $1 (`date +%s.%N`) to the first line of the client's log, written at or after it,
# that matches the extended regular expression $2; nothing when there is none yet.
client_line_delay() {
    /usr/bin/python3 - "$LAB_CLIENT_LOG" "$1" "$2" <<'EOF'
import datetime, re, sys
t0, pattern = float(sys.argv[2]), re.compile(sys.argv[3])
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z ", line)
    if not m or not pattern.search(line):
        continue
    t = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc).timestamp()
    if t >= t0:
        print(f"{t - t0:.1f}")
        break
EOF
}

# Waits until $2 seconds after the time $1 for a client log line matching $3 written after $1; prints
# its delay (seconds after $1).
wait_line_after() {
    local delay
    while :; do
        if grep -q -E "$3" "$LAB_CLIENT_LOG"; then
            delay=$(client_line_delay "$1" "$3")
            [ -n "$delay" ] && echo "$delay" && return 0
        fi
        at_most "$(now)" "$(awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }')" || return 1
        sleep 0.2
    done
}

now() { date +%s.%N; }

# Waits up to $2 seconds for the background ping $1 to have an answer; prints when the first answer came,
# in seconds after the ping started (a ping that waited behind a queue answers late).
wait_ping_answer() {
    local until=$(($(date +%s) + $2)) first
    while :; do
        first=$(/usr/bin/python3 -c '
import re, sys
times = [(int(n) - 1) * 0.2 + float(t) / 1000 for n, t in re.findall(r"icmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms", open(sys.argv[1]).read())]
print("%.1f" % min(times) if times else "")' "$LAB_DIR/ping-$1" 2>/dev/null)
        if [ -n "$first" ]; then
            echo "$first"
            return 0
        fi
        [ "$(date +%s)" -lt "$until" ] || return 1
        sleep 0.5
    done
}
# Whether $1 <= $2 for decimal numbers.
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# Uplink frames carried so far by relay $1's live path of the newest session (nothing without one).
live_frames_up() {
    lab_ctl_py sessions "([p['frames_up'] for p in r['sessions'][-1]['paths'] if p['relay'] == $1 and p['live']] or [''])[-1]"
}

# Relay $1's path carries uplink again: its live path's uplink frames grow while pings cross the tunnel.
carries_uplink() {
    local before after
    # A path that died again just before (a stalled relay's last redial, say) is being redialled now.
    lab_wait_secs 30 relay_live "$1" || fail "no live path on relay $1"
    before=$(live_frames_up "$1")
    [ -n "$before" ] || fail "no live path on relay $1"
    lab_ping 20 15 >/dev/null || fail "no ping while checking relay $1's path"
    after=$(live_frames_up "$1")
    [ -n "$after" ] && [ "$after" -gt "$before" ] || fail "no uplink frame over relay $1's path ($before -> $after)"
}

# Whether relay $1 has a live path in the newest session; whether a flood is still being queued on one.
relay_live() { lab_ctl_true sessions "any(p['live'] for p in r['sessions'][-1]['paths'] if p['relay'] == $1)"; }
flood_done() { lab_ctl_true sessions "all(p['injecting'] == 0 for p in r['sessions'][-1]['paths'] if p['relay'] == $1)"; }

# Bytes the far end has sent down on every path of its sessions so far; stream-0 bytes it took up.
bytes_down() { lab_ctl_py sessions 'sum(p["bytes_down"] for s in r["sessions"] for p in s["paths"])'; }
bytes_down_past() { [ "$(bytes_down)" -gt "$1" ]; }
bytes_up() { lab_ctl_py sessions 'sum(s["stream0_bytes_up"] for s in r["sessions"])'; }
bytes_up_past() { [ "$(bytes_up)" -gt "$1" ]; }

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
    carries_uplink 1
    lab_transfer up 4 40 || fail "upload after path 1 came back"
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

# ---- misbehaving relays ----

# Relay 1's data port black-holed both ways while pings run: the pings answer over relay 0 again within 12 s
# (both ends give up on a path whose data goes unacknowledged for the stall limit, 10 s), the client
# declares path 1 dead, and path 1 comes back once the black hole is gone.
scenario_blackhole() {
    lab_start_farend
    lab_start_client
    up
    lab_ping_bg 100 hole
    sleep 1
    local t0 stats died
    t0=$(now)
    lab_blackhole 1 on
    wait "$LAB_PING_PID"
    stats=$(lab_ping_stats hole "$t0")
    died=$(client_line_delay "$t0" "path died, scheduling reconnect path=1")
    lab_log "black hole on relay 1: pings $stats; path 1 declared dead after ${died:-never} s"
    at_most "$(lab_py "$stats" 'r["last_lost_s"]')" 12 || fail "pings still lost more than 12 s after the black hole began"
    [ -n "$died" ] || fail "the client did not declare path 1 dead"
    local t1
    t1=$(now)
    lab_blackhole 1 off
    wait_line_after "$t1" 40 "path reconnected path=1" >/dev/null || fail "path 1 did not come back"
    carries_uplink 1
}

# Relay 1's listeners accept TCP and never answer TLS, and its live connections are dropped: while path 1
# is redialled (each dial timing out), traffic never freezes; once the relay answers again path 1 is back.
scenario_silent_tls() {
    lab_start_farend
    lab_start_client
    up
    local t0 stats
    t0=$(now)  # before the drop: the client may notice it before the control command returns
    lab_ctl stall 1 on >/dev/null && lab_ctl close-all 1 drop >/dev/null || fail "stall relay 1"
    lab_ping_bg 100 silent
    wait "$LAB_PING_PID"
    stats=$(lab_ping_stats silent)
    lab_log "relay 1 silent: pings $stats; $(grep -c 'Path 1 reconnect attempt failed' "$LAB_CLIENT_LOG") failed redials of path 1"
    at_most "$(lab_py "$stats" 'r["rtt_max_ms"]')" 999 || fail "traffic froze while path 1 was redialled"
    [ "$(lab_py "$stats" 'r["lost"]')" -le 5 ] || fail "more than 5 of 100 pings lost while path 1 was redialled"
    client_line_delay "$t0" "path died, scheduling reconnect path=1" | grep -q . || fail "path 1 was not declared dead"
    local t1
    t1=$(now)
    lab_ctl stall 1 off >/dev/null || fail "stall off"
    wait_line_after "$t1" 40 "path reconnected path=1" >/dev/null || fail "path 1 did not come back"
    carries_uplink 1
}

# Relay 1 sends close frames and holds TCP open: the client ends path 1 within the closing limit, drops
# the held connection and redials the path.
scenario_close_hold() {
    lab_start_farend
    lab_start_client
    up
    local t0 recv_failed died back
    t0=$(now)
    [ "$(lab_ctl_py "close-hold 1" 'r["paths"]')" = 1 ] || fail "relay 1 had no live path to close"
    died=$(wait_line_after "$t0" 15 "path died, scheduling reconnect path=1") || died=""
    recv_failed=$(client_line_delay "$t0" "Path 1 recv failed, disconnecting")
    lab_log "close frame held on relay 1: recv failed after ${recv_failed:-never} s, path died after ${died:-never} s"
    [ -n "$died" ] && [ -n "$recv_failed" ] || fail "the client did not end path 1"
    at_most "$died" 8 || fail "path 1 ended ${died} s after the close frame (the closing limit is 5 s)"
    lab_wait_secs 10 lab_ctl_true sessions 'not any(p["held"] for s in r["sessions"] for p in s["paths"])' ||
        fail "the client did not close the held connection"
    back=$(wait_line_after "$t0" 40 "path reconnected path=1") || fail "path 1 was not redialled"
    lab_log "path 1 back after $back s"
    carries_uplink 1
}

# Relay 1 stops reading while uplink is pumped at a steady rate: once the relay's socket buffers are full the
# path's sends stall, and the client declares path 1 dead within the stall limit of that, while pings keep
# answering over relay 0; an upload then completes byte-exact, and path 1 is redialled.
scenario_stop_reading() {
    lab_start_farend
    lab_start_client
    up
    local t0 died back stats got
    t0=$(now)
    lab_ctl stop-reading 1 on >/dev/null || fail "stop reading on relay 1"
    lab_ping_bg 75 stalled
    # UDP, so that nothing backs off: the relay's kernel takes what fits in its buffers, then nothing more.
    lab_udp_stream_bg 4000 15 1200 up
    died=$(wait_line_after "$t0" 25 "path died, scheduling reconnect path=1") || died=""
    lab_udp_stream_wait
    got=$LAB_UDP_OUT
    wait "$LAB_PING_PID"
    stats=$(lab_ping_stats stalled)
    lab_log "relay 1 stopped reading: path 1 declared dead after ${died:-never} s; $(grep -o 'Path 1 send [a-z]*' "$LAB_CLIENT_LOG" | head -n1); datagrams sent/arrived $got; pings $stats"
    [ -n "$died" ] || fail "the client did not declare path 1 dead"
    at_most "$died" 20 || fail "path 1 declared dead only after $died s"
    at_most "$(lab_py "$stats" 'r["longest_loss_s"]')" 2 || fail "pings went unanswered for over 2 s while relay 1 stalled"
    # Reading again, so that the redialled path stays.
    lab_ctl stop-reading 1 off >/dev/null || fail "stop reading off"
    lab_transfer up 8 40 || fail "the upload after relay 1 stalled did not complete"
    back=$(wait_line_after "$t0" 60 "path reconnected path=1") || fail "path 1 was not redialled"
    lab_log "path 1 back after $back s"
    carries_uplink 1
}

# 1 % downlink loss on both relays under a stream of 5,000 datagrams a second: nearly all arrive, and the
# client's memory stays flat.
scenario_lossy_flood() {
    lab_start_farend
    lab_start_client
    up
    lab_ctl downlink-faults 0 drop=0.01 >/dev/null && lab_ctl downlink-faults 1 drop=0.01 >/dev/null ||
        fail "downlink loss"
    lab_rss_start
    local got sent received samples
    got=$(lab_udp_stream 5000 20 512)
    lab_rss_stop
    read -r sent received <<<"$got"
    samples=$(lab_rss_samples)
    lab_log "1 % downlink loss: $received of $sent datagrams arrived; client RSS (KiB, each second): $samples"
    [ $((received * 100)) -ge $((sent * 98)) ] || fail "fewer than 98 % of the datagrams arrived"
    local after5 last
    after5=$(echo "$samples" | awk '{ print $6 }')
    last=$(echo "$samples" | awk '{ print $NF }')
    [ -n "$after5" ] && [ "$last" -le $((after5 + 5120)) ] || fail "the client's RSS grew from $after5 to $last KiB"
}

# Relay 0 sends frames carrying path 1's id and undecodable frames labelled path 1: relay 1's path keeps
# carrying traffic, and relay 0's path is switched off and redialled.
scenario_lying_relay() {
    lab_start_farend
    lab_start_client
    up
    lab_ping_bg 150 lying
    sleep 2
    local t0 died back stats _
    t0=$(now)
    for _ in 1 2 3; do
        lab_ctl frame-path-id 0 1 0 "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" >/dev/null || fail "frame-path-id"
    done
    lab_ctl garbage-frames 0 1 10 >/dev/null || fail "garbage frames"
    died=$(wait_line_after "$t0" 20 "path died, scheduling reconnect path=0") || died=""
    back=$(wait_line_after "$t0" 40 "path reconnected path=0") || back=""
    wait "$LAB_PING_PID"
    stats=$(lab_ping_stats lying "$t0")
    lab_log "lying relay 0: path 0 died after ${died:-never} s, back after ${back:-never} s; pings $stats"
    ! grep -q "path died, scheduling reconnect path=1" "$LAB_CLIENT_LOG" || fail "relay 0's lies ended path 1"
    at_most "$(lab_py "$stats" 'r["longest_loss_s"]')" 1 || fail "pings went unanswered for over 1 s"
    [ -n "$died" ] || fail "relay 0's path was not switched off"
    [ -n "$back" ] || fail "relay 0's path was not redialled"
    carries_uplink 1
}

# Relay 0 sends 100 frames of 10 MB far ahead, then 60 KB frames far ahead, then a million undecodable
# frames: the client's memory stays bounded, its log small, and pings over relay 1 keep answering.
scenario_hostile_relay() {
    lab_start_farend
    lab_start_client
    up
    lab_rss_start
    lab_ping_bg 400 hostile
    local stage
    for stage in "far-ahead 0 100 10000000" "far-ahead 0 1000 60000" "garbage-frames 0 0 1000000 1"; do
        # Each flood needs relay 0's path: the client may have ended (and be redialling) it after the last.
        lab_wait_secs 30 relay_live 0 || fail "relay 0 had no live path for '$stage'"
        [ "$(lab_ctl_py "$stage" 'r["paths"]')" = 1 ] || fail "'$stage' found no path on relay 0"
        lab_wait_secs 25 flood_done 0 || lab_log "'$stage' still queueing after 25 s"
        lab_log "$stage: done; client RSS $(lab_client_rss) KiB"
    done
    # Enough samples after the last flood to tell a plateau from growth.
    sleep 7
    lab_rss_stop
    lab_stop_pid "$LAB_PING_PID" INT
    local samples stats log_bytes max last before
    samples=$(lab_rss_samples)
    stats=$(lab_ping_stats hostile)
    log_bytes=$(stat -c %s "$LAB_CLIENT_LOG")
    lab_log "hostile relay 0: client RSS (KiB, each second): $samples; log $log_bytes bytes; pings $stats"
    max=$(echo "$samples" | tr ' ' '\n' | sort -n | tail -n1)
    last=$(echo "$samples" | awk '{ print $NF }')
    before=$(echo "$samples" | awk '{ print (NF > 5) ? $(NF - 5) : $1 }')
    [ "$max" -lt 102400 ] || fail "the client's RSS reached $max KiB"
    [ "$last" -le $((before + 4096)) ] || fail "the client's RSS still grew at the end ($before -> $last KiB)"
    [ "$log_bytes" -lt 1048576 ] || fail "the client's log grew to $log_bytes bytes"
    at_most "$(lab_py "$stats" 'r["longest_loss_s"]')" 2 || fail "pings over relay 1 went unanswered for over 2 s"
}

# The client's link slowed to 256 kbit/s each way (tbf, a second of queue) under an uplink datagram stream
# three times that for 45 s: a slow link is not a dead relay. No path dies or stalls (on either side), no
# session reset, the link carries datagrams all along (at least a quarter of its rate: what it carries
# besides is the rest of the overhead and a loaded machine's share), and since a path's queue holds about
# a second, the first ping after the stream answers within seconds, not after a minute of backlog.
scenario_slow_link() {
    # A gap in the uplink is waited for 1.5 s, as a server would for paths with a second of queue each:
    # with 200 ms the datagrams of whichever path lags are dropped as late.
    lab_start_farend --uplink-reorder-timeout-ms 1500
    lab_start_client
    up
    local rate_bits=256000 secs=45 size=1000 got sent received stats t1 answered
    lab_slow_link 256kbit 1s
    lab_udp_stream_bg $((3 * rate_bits / 8 / size)) $secs $size up
    sleep $secs
    t1=$(now)
    # Pings from the moment the stream stops, until one answers (the queues drained) and a few after it.
    lab_ping_bg 900 drain
    lab_udp_stream_wait
    got=$LAB_UDP_OUT
    read -r sent received <<<"$got"
    answered=$(wait_ping_answer drain 30) || answered=""
    lab_stop_pid "$LAB_PING_PID" INT
    stats=$(lab_ping_stats drain "$t1")
    lab_log "slow link: datagrams sent/arrived $got ($((received * size * 8 / secs)) bit/s of $rate_bits); first ping answered ${answered:-never} s after the stream; pings $stats"
    ! grep -E "path died|stalled|reset_session|Session reset" "$LAB_CLIENT_LOG" || fail "a path died or stalled on the slow link"
    ! grep -E "path stalled|path down" "$LAB_FAREND_LOG" || fail "the far end dropped a path on the slow link"
    [ $((received * size * 8 / secs)) -ge $((rate_bits / 4)) ] || fail "the link carried less than a quarter of its rate in datagrams"
    [ -n "$answered" ] || fail "no ping answered after the stream"
    at_most "$answered" 10 || fail "the first ping after the stream answered only $answered s after it"
    lab_ping 5 10 >/dev/null || fail "pings do not answer after the queues drained"
}

# A bulk TCP upload (iperf3, CUBIC) for 60 s over the client's link slowed to 256 kbit/s each way (tbf, a
# second of queue), with one path ($1 = 1) or two, and a ping every second beside it: a path's queue holds
# about a second, not a minute, so interactive traffic (and WireGuard's own handshakes) cross behind the
# upload. Round trips stay under 5 s at the 95th percentile and no more than 10 pings in a row go
# unanswered; no path dies or stalls.
scenario_slow_upload() {
    local paths=$1 secs=60 stats goodput
    lab_require iperf3
    lab_start_farend
    lab_edit_config "c['num_paths'] = $paths"
    lab_start_client
    up
    lab_start_iperf_server
    lab_slow_link 256kbit 1s
    lab_ping_each_second_bg upload "$secs" "$LAB_TUN_S" 10
    goodput=$(lab_in c iperf3 -c "$LAB_TUN_S" -p 5201 -C cubic -t "$secs" -J 2>/dev/null |
        /usr/bin/python3 -c 'import json, sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))') ||
        fail "the upload did not run"
    wait "$LAB_PING_PID"
    stats=$(lab_ping_rtt_stats upload "$secs")
    lab_log "slow upload over $paths path(s): goodput $goodput bit/s; pings $stats; $(grep -c 'WireGuard handshake' "$LAB_CLIENT_LOG") handshake lines"
    [ "$(lab_py "$stats" 'r["answered"]')" -gt 0 ] || fail "no ping answered during the upload"
    at_most "$(lab_py "$stats" 'r["p95_s"]')" 5 || fail "ping round trips reached $(lab_py "$stats" 'r["p95_s"]') s at the 95th percentile"
    [ "$(lab_py "$stats" 'r["longest_unanswered"]')" -le 10 ] || fail "more than 10 pings in a row went unanswered"
    [ "$goodput" -gt 0 ] || fail "the upload carried nothing"
    ! grep -E "path died|stalled|reset_session|Session reset" "$LAB_CLIENT_LOG" || fail "a path died or stalled on the slow link"
}

case $scenario in
slow-upload-1 | slow-upload-2) scenario_slow_upload "${scenario#slow-upload-}" ;;
loss | downlink-faults | relay-killed | all-relays-down | pin-mismatch | dns | sigint | blackhole | silent-tls | \
    close-hold | stop-reading | lossy-flood | lying-relay | hostile-relay | slow-link)
    "scenario_${scenario//-/_}" ;;
mgmt-up | mgmt-503 | mgmt-down) scenario_mgmt "${scenario#mgmt-}" ;;
*) lab_die "unknown scenario $scenario" ;;
esac
[ -n "$LAB_CLIENT_PID" ] && interrupt_client
lab_log "$scenario: passed"
exit 0
