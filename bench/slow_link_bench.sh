#!/usr/bin/env bash
# A bulk upload over a slow link, in the namespace lab (scripts/lab.sh): the client's link slowed by tbf
# both ways, one CUBIC upload (iperf3) through the tunnel, and a ping every second beside it. What it tells:
# whether interactive traffic and WireGuard's own handshakes still cross while the upload fills the queues.
#  - goodput (iperf3's receiver) and the longest run of whole seconds in which the receiver got nothing;
#  - ping round trips (median, 95th percentile, max), pings never answered and the longest run of them;
#  - WireGuard's handshakes as they cross the server's link (initiations toward the server, responses back)
#    and the longest time without any data message from the client there, from a capture of its UDP port;
#  - for the tunnel: the client's lines about its handshakes, and what its paths dropped.
# Needs root. Not a test: a run takes SL_SECONDS plus about 20 s.
# Usage: bench/slow_link_bench.sh [BUILD_DIR]   (default build-release, else build)
#   SL_SETUP=2      1 or 2: tavik-cli with that many paths; pair: a plain wireguard-go pair on the same links
#   SL_SECONDS=300  length of the upload    SL_RATE=256kbit  SL_QUEUE=1s  (tbf rate and queue, each way)
#   SL_FAREND_ARGS  extra arguments for tavik-farend    SL_KEEP=DIR  keep the raw records (iperf3, ping, capture,
#   logs) there
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SETUP=${SL_SETUP:-2}
SECS=${SL_SECONDS:-300}
RATE=${SL_RATE:-256kbit}
QUEUE=${SL_QUEUE:-1s}
# shellcheck source=../scripts/lab.sh
source "$here/../scripts/lab.sh"
LAB_BUILD=$(lab_bench_build "${1:-}")
lab_require iperf3
[ "$(id -u)" -eq 0 ] || exit 1

# Records WireGuard's messages on the server's link as "time direction type" lines (direction "up" toward
# the server), from a packet socket: no capture tool needed.
SNIFFER='
import socket, struct, sys, time
iface, port, out = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "w", buffering=1)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))  # every protocol: outgoing ones too
s.bind((iface, 0))
while True:
    frame = s.recv(65536)
    ip = frame[14:]
    if frame[12:14] != b"\x08\x00" or len(ip) < 28 or ip[9] != 17:
        continue
    ihl = (ip[0] & 15) * 4
    sport, dport = struct.unpack(">HH", ip[ihl:ihl + 4])
    payload = ip[ihl + 8:]
    if not payload or port not in (sport, dport):
        continue
    out.write("%.3f %s %d\n" % (time.time(), "up" if dport == port else "down", payload[0]))
'

lab_setup
lab_start_farend ${SL_FAREND_ARGS:-}
if [ "$SETUP" = pair ]; then
    lab_start_pair
    target=$LAB_PAIR_S
else
    lab_edit_config "c['num_paths'] = $SETUP"
    lab_start_client --wg-no-dns-proxy
    lab_wait_tun 30 || lab_die "the client did not come up"
    target=$LAB_TUN_S
fi
lab_ping 3 15 "$target" >/dev/null || lab_die "no ping to $target"
lab_start_iperf_server

ip netns exec "$LAB_NS_S" /usr/bin/python3 -c "$SNIFFER" sr0 "$LAB_S_PORT" "$LAB_DIR/wg-messages" &
lab_add_pid $!
lab_slow_link "$RATE" "$QUEUE"
t0=$(date +%s.%N)
# A ping a second for the whole upload.
lab_ping_each_second_bg upload "$SECS" "$target"
lab_in c iperf3 -c "$target" -p 5201 -C cubic -t "$SECS" -i 1 -J --get-server-output >"$LAB_DIR/iperf.json" 2>&1
t1=$(date +%s.%N)
wait "$LAB_PING_PID"

/usr/bin/python3 - "$LAB_DIR" "$t0" "$t1" "$SETUP" "$RATE" "$QUEUE" "$SECS" "$(lab_ping_rtt_stats upload "$SECS")" <<'EOF'
import json, re, sys
d, t0, t1, setup, rate, queue, secs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), *sys.argv[4:8]
ping = json.loads(sys.argv[8])
r = json.load(open(d + "/iperf.json"))
goodput = r["end"]["sum_received"]["bits_per_second"]
# The receiver's own one-second intervals, from its text report.
unit = {"Bytes": 1, "KBytes": 1024, "MBytes": 1 << 20}
run = longest = 0
for m in re.finditer(r"\]\s+[\d.]+-[\d.]+\s+sec\s+([\d.]+) (Bytes|KBytes|MBytes)\s+\S+ \S+\s*$",
                     r.get("server_output_text", ""), re.M):
    run = run + 1 if float(m.group(1)) * unit[m.group(2)] == 0 else 0
    longest = max(longest, run)
msgs = [l.split() for l in open(d + "/wg-messages")]
msgs = [(float(t), dr, int(k)) for t, dr, k in msgs if t0 <= float(t) <= t1]
inits = sum(1 for _, dr, k in msgs if dr == "up" and k == 1)
resps = sum(1 for _, dr, k in msgs if dr == "down" and k == 2)
data = [t for t, dr, k in msgs if dr == "up" and k == 4]
gap = max((b - a for a, b in zip([t0] + data, data + [t1])), default=t1 - t0)
print(f"setup {setup}, {rate} with {queue} of queue each way, {secs} s CUBIC upload")
print(f"  goodput {goodput / 1000:.0f} kbit/s; longest run without goodput {longest} s")
print(f"  ping RTT median {ping['median_s']} s, p95 {ping['p95_s']} s, max {ping['max_s']} s; "
      f"{ping['sent'] - ping['answered']} of {ping['sent']} never answered, longest run {ping['longest_unanswered']}")
print(f"  WireGuard on the server's link: {inits} initiations up, {resps} responses down; "
      f"longest time without client data {gap:.1f} s")
EOF
if [ "$SETUP" != pair ]; then
    echo "  client: $(grep -c -E 'WireGuard' "$LAB_CLIENT_LOG") WireGuard lines:"
    grep -E 'WireGuard' "$LAB_CLIENT_LOG" | cut -c1-200 | sed 's/^/    /' | head -n 20
    echo "  client: path deaths $(grep -c 'path died' "$LAB_CLIENT_LOG"), resets $(grep -c 'Session reset complete' "$LAB_CLIENT_LOG")"
fi
if [ -n "${SL_KEEP:-}" ]; then
    mkdir -p "$SL_KEEP"
    cp "$LAB_DIR"/iperf.json "$LAB_DIR"/ping-upload "$LAB_DIR"/wg-messages "$LAB_DIR"/*.log "$SL_KEEP"/ 2>/dev/null
fi
echo "== machine: $(nproc) cores, $(uptime | sed 's/.*load/load/')"
