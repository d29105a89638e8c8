# The end-to-end lab (sourced, not run) shared by scripts/demo, the end-to-end tests and
# bench/tunnel_bench.sh: a whole VPN session on this one machine, in three network namespaces.
#
#   client ns              relay ns                      server ns
#   tavik-cli wg  ───────  tavik-farend (2 relays) ────  wireguard-go (the VPN server's peer)
#   TUN tvk0               WebSocket/TLS in, UDP out     dnsmasq on the tunnel address
#   10.77.1.1/24 ─ veth ─ 10.77.1.2/24   10.77.2.1/24 ─ veth ─ 10.77.2.2/24
#
# Inside the tunnel the client is 10.77.9.2 (credentials the far end mints) and the server 10.77.9.1.
# The relay namespace forwards between its two links, so a plain WireGuard pair (client ns ↔ server ns,
# 10.77.8.0/24) can run over the same links for comparison.
#
# Names carry LAB_ID so that labs run side by side: the namespaces, and the wireguard-go interfaces (their
# UAPI sockets live in /var/run/wireguard, which every namespace shares). Addresses and the other interface
# names exist only inside the namespaces. lab_cleanup removes everything the lab made, on every exit path
# once lab_setup has installed it as the EXIT trap.
#
# Usage: LAB_BUILD=build; source scripts/lab.sh; lab_setup; lab_start_farend; lab_start_client; ...

LAB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LAB_BUILD=${LAB_BUILD:-$LAB_ROOT/build}
# The build a benchmark measures: $1 if given, else build-release when it holds the programs, else build.
lab_bench_build() {
    local dir=$LAB_ROOT/build-release
    [ -x "$dir/cli/tavik-cli" ] || dir=$LAB_ROOT/build
    realpath "${1:-$dir}"
}
LAB_ID=${LAB_ID:-$(printf '%x%03x' $$ $((RANDOM % 4096)))}
LAB_ID=${LAB_ID:0:11}
LAB_NS_C="tvc$LAB_ID"
LAB_NS_R="tvr$LAB_ID"
LAB_NS_S="tvs$LAB_ID"
LAB_WG_S="tvg$LAB_ID"    # the server's wireguard-go
LAB_WG_D="tvd$LAB_ID"    # the client namespace's wireguard-go of the plain pair
LAB_TUN=tvk0             # the client's TUN device (inside the client namespace)
LAB_C_IP=10.77.1.1
LAB_RC_IP=10.77.1.2      # the far end listens here
LAB_RS_IP=10.77.2.1
LAB_S_IP=10.77.2.2
LAB_S_PORT=51820
LAB_TUN_S=10.77.9.1      # the server's tunnel address
LAB_TUN_C=10.77.9.2      # the client's, as the far end mints it
LAB_PAIR_S=10.77.8.1     # the plain pair
LAB_PAIR_C=10.77.8.2
LAB_MTU=${LAB_MTU:-1420}
LAB_TOKEN="lab-token-$LAB_ID"
LAB_DIR=""
LAB_PIDS=""
LAB_CLIENT_PID=""
LAB_FAREND_PID=""
LAB_DNSMASQ_PID=""
LAB_CLIENT_LOG=""
LAB_FAREND_LOG=""

lab_log() { echo "[$(date +%T.%3N)] $*" >&2; }
lab_die() {
    lab_log "FAIL: $*"
    exit 1
}

# Exits with 77 (a skipped test) unless the lab can run here.
lab_require() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: needs root (network namespaces, TUN devices, port 53)"
        exit 77
    fi
    local tool
    for tool in ip nft wireguard-go wg socat sha256sum dnsmasq /usr/bin/python3 "$@"; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
    for tool in "$LAB_BUILD/cli/tavik-cli" "$LAB_BUILD/testbed/farend/tavik-farend"; do
        [ -x "$tool" ] || lab_die "$tool is not built"
    done
}

# Runs a command until it succeeds or the time (in tenths of a second) runs out.
lab_wait() {
    local tenths=$1
    shift
    local _
    for _ in $(seq "$tenths"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# Runs a command until it succeeds or $1 seconds of wall time have passed, however long each try takes.
lab_wait_secs() {
    local until=$(($(date +%s) + $1))
    shift
    while :; do
        "$@" >/dev/null 2>&1 && return 0
        [ "$(date +%s)" -lt "$until" ] || return 1
        sleep 0.1
    done
}

lab_ns() {  # c|r|s: the namespace's name
    case $1 in c) echo "$LAB_NS_C" ;; r) echo "$LAB_NS_R" ;; s) echo "$LAB_NS_S" ;; *) lab_die "no namespace $1" ;; esac
}
# Runs a command in namespace c, r or s. Background processes are started with `ip netns exec` itself
# instead, so that $! is the process (ip execs it) and not a subshell that signals would stop at.
lab_in() {
    local ns
    ns=$(lab_ns "$1")
    shift
    ip netns exec "$ns" "$@"
}

lab_setup() {
    LAB_DIR=$(mktemp -d "/tmp/tavik-lab.$LAB_ID.XXXXXX")
    trap lab_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    local ns
    for ns in "$LAB_NS_C" "$LAB_NS_R" "$LAB_NS_S"; do
        ip netns add "$ns" || lab_die "cannot create namespace $ns"
        ip -n "$ns" link set lo up
        # IPv4 only: no router solicitations or DAD through the links and tunnels.
        ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    done
    ip -n "$LAB_NS_C" link add cr0 type veth peer name rc0 netns "$LAB_NS_R" || lab_die "veth client-relay"
    ip -n "$LAB_NS_R" link add rs0 type veth peer name sr0 netns "$LAB_NS_S" || lab_die "veth relay-server"
    ip -n "$LAB_NS_C" addr add "$LAB_C_IP/24" dev cr0
    ip -n "$LAB_NS_R" addr add "$LAB_RC_IP/24" dev rc0
    ip -n "$LAB_NS_R" addr add "$LAB_RS_IP/24" dev rs0
    ip -n "$LAB_NS_S" addr add "$LAB_S_IP/24" dev sr0
    ip -n "$LAB_NS_C" link set cr0 up
    ip -n "$LAB_NS_R" link set rc0 up
    ip -n "$LAB_NS_R" link set rs0 up
    ip -n "$LAB_NS_S" link set sr0 up
    ip -n "$LAB_NS_C" route add 10.77.2.0/24 via "$LAB_RC_IP"
    ip -n "$LAB_NS_S" route add 10.77.1.0/24 via "$LAB_RS_IP"
    lab_in r sysctl -q -w net.ipv4.ip_forward=1

    (umask 077 && wg genkey >"$LAB_DIR/server.key" && wg genkey >"$LAB_DIR/client.key" && wg genkey >"$LAB_DIR/pair.key")
    wg pubkey <"$LAB_DIR/server.key" >"$LAB_DIR/server.pub"
    wg pubkey <"$LAB_DIR/client.key" >"$LAB_DIR/client.pub"
    wg pubkey <"$LAB_DIR/pair.key" >"$LAB_DIR/pair.pub"
    lab_start_wggo s "$LAB_WG_S" "$LAB_DIR/server.key" "$LAB_TUN_S/24" listen-port "$LAB_S_PORT" \
        peer "$(cat "$LAB_DIR/client.pub")" allowed-ips "$LAB_TUN_C/32"
    LAB_SERVER_WGGO_PID=$LAB_WGGO_PID
    ip -n "$LAB_NS_S" addr add "$LAB_PAIR_S/24" dev "$LAB_WG_S"
}

lab_add_pid() { LAB_PIDS="$LAB_PIDS $1"; }

# Stops one process this lab started: the signal (default TERM), up to 3 s, then KILL.
lab_stop_pid() {
    local pid=$1 sig=${2:-TERM} _
    [ -n "$pid" ] || return 0
    kill -"$sig" "$pid" 2>/dev/null
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

# wireguard-go in namespace $1 as interface $2 with private key file $3 and address $4; the remaining
# arguments go to `wg set` after the private key. Its process id is left in LAB_WGGO_PID.
lab_start_wggo() {
    local side=$1 ifname=$2 key=$3 addr=$4
    shift 4
    ip netns exec "$(lab_ns "$side")" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL="${LAB_WGGO_LOG:-error}" \
        wireguard-go -f "$ifname" >>"$LAB_DIR/wggo-$ifname.log" 2>&1 &
    LAB_WGGO_PID=$!
    lab_add_pid "$LAB_WGGO_PID"
    lab_wait 50 test -S "/var/run/wireguard/$ifname.sock" || lab_die "wireguard-go $ifname did not start"
    wg set "$ifname" private-key "$key" "$@" || lab_die "wg set $ifname"
    lab_in "$side" ip addr add "$addr" dev "$ifname"
    lab_in "$side" ip link set "$ifname" mtu "$LAB_MTU" up || lab_die "bring up $ifname"
}

# The far end in the relay namespace: two relays (unless options say otherwise), the server's wireguard-go
# as its WireGuard peer, the client's credentials, an account that knows the lab's token, a client configuration
# file and a control socket.
# Extra arguments go to tavik-farend.
lab_start_farend() {
    LAB_FAREND_LOG="$LAB_DIR/farend.log"
    ip netns exec "$LAB_NS_R" "$LAB_BUILD/testbed/farend/tavik-farend" --listen-host "$LAB_RC_IP" --relays 2 \
        --wg-peer "$LAB_S_IP:$LAB_S_PORT" --wg-server-public-key "$(cat "$LAB_DIR/server.pub")" \
        --client-private-key-file "$LAB_DIR/client.key" --client-address "$LAB_TUN_C" --mtu "$LAB_MTU" \
        --config-out "$LAB_DIR/client.json" --user-token "$LAB_TOKEN" --account "lab-license-$LAB_ID=$LAB_TOKEN" \
        --control "$LAB_DIR/farend.sock" "$@" \
        >"$LAB_DIR/farend.out" 2>"$LAB_FAREND_LOG" &
    LAB_FAREND_PID=$!
    lab_add_pid "$LAB_FAREND_PID"
    lab_wait 100 grep -q '^READY ' "$LAB_DIR/farend.out" || {
        cat "$LAB_FAREND_LOG" >&2
        lab_die "the far end did not get ready"
    }
    LAB_READY=$(sed -n 's/^READY //p' "$LAB_DIR/farend.out")
}

# A field of the far end's READY description, by a Python expression over `r`: lab_ready 'r["base_url_http"]'.
lab_ready() { lab_py "$LAB_READY" "$1"; }

# Evaluates a Python expression over the JSON text $1 (bound to `r`) and prints the result.
lab_py() {
    /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.argv[1])
v = eval(sys.argv[2])
print(json.dumps(v) if isinstance(v, (dict, list, bool)) or v is None else v)' "$1" "$2"
}

# Rewrites the client's configuration file with a Python statement over `c` (the parsed file).
lab_edit_config() {
    /usr/bin/python3 -c '
import json, sys
path = sys.argv[1]
c = json.load(open(path))
exec(sys.argv[2])
open(path, "w").write(json.dumps(c))' "$LAB_DIR/client.json" "$1" || lab_die "cannot edit the configuration"
}

# One command on the far end's control socket; prints the reply, fails on {"ok":false}.
lab_ctl() {
    local reply
    reply=$(printf '%s\n' "$*" | socat -t 10 - "UNIX-CONNECT:$LAB_DIR/farend.sock") || lab_die "control socket: $*"
    printf '%s\n' "$reply"
    case $reply in '{"ok":true'*) return 0 ;; *) lab_log "far end refused '$*': $reply"; return 1 ;; esac
}

# A Python expression over the reply to one control command: lab_ctl_py sessions 'len(r["sessions"])'.
lab_ctl_py() {
    local reply
    reply=$(lab_ctl "$1") || return 1
    lab_py "$reply" "$2"
}

# Succeeds when the expression over the reply to a control command prints True (for lab_wait).
lab_ctl_true() { [ "$(lab_ctl_py "$1" "$2")" = true ]; }

# tavik-cli wg in the client namespace on the far end's configuration file, its log in $LAB_CLIENT_LOG;
# waits for its TUN device. TAVIK_LOG from the environment reaches it. Extra arguments go to `wg`.
lab_start_client() {
    LAB_CLIENT_LOG="$LAB_DIR/client.log"
    ip netns exec "$LAB_NS_C" "$LAB_BUILD/cli/tavik-cli" wg --config "$LAB_DIR/client.json" --wg-tun-name "$LAB_TUN" \
        --wg-dns-upstream "$LAB_TUN_S:53" "$@" >"$LAB_CLIENT_LOG" 2>&1 &
    LAB_CLIENT_PID=$!
    lab_add_pid "$LAB_CLIENT_PID"
}

# Waits (up to $1 seconds) until the client's TUN device is up; fails when the client ended first.
lab_wait_tun() {
    local tenths=$(($1 * 10)) _
    for _ in $(seq "$tenths"); do
        grep -q 'TUN device up' "$LAB_CLIENT_LOG" 2>/dev/null && return 0
        kill -0 "$LAB_CLIENT_PID" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# The value of field $2 in the first client log line that contains $1 (e.g. lab_client_field 'TUN device up' total_ms).
lab_client_field() {
    grep -m1 -F "$1" "$LAB_CLIENT_LOG" | grep -o " $2=[^ ]*" | head -n1 | cut -d= -f2
}

# ping through the tunnel: count, deadline in seconds; prints ping's summary lines.
lab_ping() {
    lab_in c ping -n -q -i 0.2 -c "${1:-3}" -w "${2:-10}" "${3:-$LAB_TUN_S}"
}

# A TCP transfer of $2 MiB of random bytes through the tunnel, `down` (server to client) or `up`, with at
# most $3 seconds (default 40). Succeeds only when the received bytes hash the same as the sent ones.
# Sets LAB_XFER_SECS and LAB_XFER_MBITS. With LAB_XFER_RATE (bytes per second) the sender keeps to that
# rate, so that a transfer lasts as long on a fast build as on a sanitizer build.
lab_transfer() {
    local dir=$1 mib=$2 limit=${3:-40} port=$((20000 + RANDOM % 20000))
    local src="$LAB_DIR/xfer-$port.src" dst="$LAB_DIR/xfer-$port.dst" from to listen_pid t0 t1 status
    head -c "$((mib * 1048576))" /dev/urandom >"$src"
    if [ "$dir" = down ]; then from=s to=c; else from=c to=s; fi
    # The receiver listens on its side (the server's tunnel address, or the client's).
    local target=$LAB_TUN_S
    [ "$to" = c ] && target=$LAB_TUN_C
    ip netns exec "$(lab_ns "$to")" timeout "$limit" socat -u "TCP-LISTEN:$port,bind=$target,reuseaddr" "CREATE:$dst" &
    listen_pid=$!
    lab_wait 30 lab_in "$to" sh -c "ss -ltn | grep -q ':$port '" || lab_die "transfer listener did not start"
    t0=$(date +%s.%N)
    if [ -n "${LAB_XFER_RATE:-}" ]; then
        ip netns exec "$(lab_ns "$from")" timeout "$limit" /usr/bin/python3 -c "$LAB_PACED_SENDER" \
            "$src" "$target" "$port" "$LAB_XFER_RATE" &
    else
        ip netns exec "$(lab_ns "$from")" timeout "$limit" socat -u "OPEN:$src" "TCP:$target:$port,connect-timeout=10" &
    fi
    local send_pid=$!
    echo "$send_pid $listen_pid" >"$LAB_DIR/xfer.pids"
    wait "$send_pid"
    status=$?
    wait "$listen_pid" || status=1
    t1=$(date +%s.%N)
    LAB_XFER_SECS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    LAB_XFER_MBITS=$(awk -v s="$LAB_XFER_SECS" -v m="$mib" 'BEGIN { if (s > 0) printf "%.0f", m * 8 * 1.048576 / s; else print 0 }')
    if [ $status -ne 0 ]; then
        rm -f "$src" "$dst"
        lab_log "transfer $dir of $mib MiB did not finish (status $status)"
        return 1
    fi
    local want got
    want=$(sha256sum <"$src" | cut -d' ' -f1)
    got=$(sha256sum <"$dst" | cut -d' ' -f1)
    rm -f "$src" "$dst"
    if [ "$want" != "$got" ]; then
        lab_log "transfer $dir of $mib MiB arrived altered: sha256 $got, sent $want"
        return 1
    fi
    LAB_XFER_SHA=$want
    return 0
}

# Sends a file to host:port at a given rate (bytes per second), then closes its side.
LAB_PACED_SENDER='
import socket, sys, time
path, host, port, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = socket.create_connection((host, port), timeout=10)
s.settimeout(None)
start, sent = time.monotonic(), 0
with open(path, "rb") as f:
    while chunk := f.read(65536):
        s.sendall(chunk)
        sent += len(chunk)
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
s.shutdown(socket.SHUT_WR)
s.recv(1)
'

# Starts a transfer in the background (same arguments as lab_transfer); lab_transfer_wait collects it.
lab_transfer_bg() {
    (lab_transfer "$@") &
    LAB_XFER_PID=$!
}
lab_transfer_wait() { wait "$LAB_XFER_PID"; }
# Ends a background transfer at once (both of its ends); lab_transfer_wait then reports it failed.
lab_transfer_stop() {
    local pid
    for pid in $(cat "$LAB_DIR/xfer.pids" 2>/dev/null); do kill "$pid" 2>/dev/null; done
}

# dnsmasq in the server namespace on the tunnel address, answering `name` with `address` from $1 $2 only.
lab_start_dnsmasq() {
    ip netns exec "$LAB_NS_S" dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null --user=root \
        --pid-file="$LAB_DIR/dnsmasq.pid" --listen-address="$LAB_TUN_S" --bind-interfaces --port=53 \
        --address="/$1/$2" --log-facility="$LAB_DIR/dnsmasq.log" --log-queries &
    LAB_DNSMASQ_PID=$!
    lab_add_pid "$LAB_DNSMASQ_PID"
    lab_wait 50 lab_in s sh -c "ss -lun | grep -q '$LAB_TUN_S:53 '" || lab_die "dnsmasq did not start"
}

# One A query for $1 to $2 (default 127.0.0.1:53) from the client namespace; prints the addresses.
lab_dns_query() {
    lab_in c /usr/bin/python3 - "$1" "${2:-127.0.0.1:53}" <<'EOF'
import random, socket, struct, sys
name, server = sys.argv[1], sys.argv[2]
host, port = server.rsplit(":", 1)
qid = random.randrange(65536)
q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(q, (host, int(port)))
r, _ = s.recvfrom(4096)
rid, flags, qd, an = struct.unpack(">HHHH", r[:8])
if rid != qid or flags & 0xF:
    sys.exit("bad answer: id %d rcode %d" % (rid, flags & 0xF))
i = 12
for _ in range(qd):  # skip the question
    while r[i]: i += r[i] + 1
    i += 5
for _ in range(an):
    if r[i] & 0xC0 == 0xC0: i += 2
    else:
        while r[i]: i += r[i] + 1
        i += 1
    typ, cls, ttl, rdlen = struct.unpack(">HHIH", r[i:i + 10])
    i += 10
    if typ == 1: print(socket.inet_ntoa(r[i:i + rdlen]))
    i += rdlen
EOF
}

# 2 % (or $1 %) random loss both ways on the relay namespace's link to the client, with nft.
lab_link_loss() {
    local pct=${1:-2}
    lab_in r nft -f - <<EOF || lab_die "nft loss rule"
table inet lab_loss {
    chain in { type filter hook prerouting priority -300; iifname "rc0" numgen random mod 100 < $pct counter drop; }
    chain out { type filter hook postrouting priority 300; oifname "rc0" numgen random mod 100 < $pct counter drop; }
}
EOF
}
# Packets the loss rules have dropped so far.
lab_link_loss_drops() {
    lab_in r nft list table inet lab_loss | grep -o 'packets [0-9]*' | awk '{ s += $2 } END { print s + 0 }'
}

# The client's link slowed to rate $1 (as tc writes it: 256kbit) in both directions, with $2 of queue (tbf
# latency, default 1s): tbf on the client's end of the link and on the relay namespace's end.
lab_slow_link() {
    local rate=$1 queue=${2:-1s}
    lab_in c tc qdisc add dev cr0 root tbf rate "$rate" burst 16kb latency "$queue" || lab_die "tbf on the client's link"
    lab_in r tc qdisc add dev rc0 root tbf rate "$rate" burst 16kb latency "$queue" || lab_die "tbf on the relays' link"
}

# Relay $1's data port(s) black-holed (`on`) or not (`off`): nft in the relay namespace drops every packet
# to or from them, both directions, so that its connections neither end nor answer.
lab_blackhole() {
    local relay=$1 ports
    case $2 in
    on)
        ports=$(lab_ready "', '.join(str(p) for p in r['relays'][$relay]['data_ports'])") || lab_die "no relay $relay"
        lab_in r nft -f - <<EOF || lab_die "nft black hole for relay $relay"
table inet lab_blackhole_$relay {
    chain in { type filter hook prerouting priority -300; tcp dport { $ports } counter drop; }
    chain out { type filter hook output priority -300; tcp sport { $ports } counter drop; }
}
EOF
        ;;
    off) lab_in r nft delete table inet "lab_blackhole_$relay" || lab_die "nft: no black hole for relay $relay" ;;
    *) lab_die "lab_blackhole: on or off, not $2" ;;
    esac
}

# The client's resident set size in KiB (VmRSS); fails once the client is gone.
lab_client_rss() {
    awk '/^VmRSS:/ { print $2; found = 1 } END { exit !found }' "/proc/$LAB_CLIENT_PID/status" 2>/dev/null
}

# Samples the client's RSS once a second into $LAB_DIR/rss until lab_rss_stop; lab_rss_samples prints the
# samples (KiB) on one line, oldest first.
lab_rss_start() {
    : >"$LAB_DIR/rss"
    (while lab_client_rss >>"$LAB_DIR/rss"; do sleep 1; done) &
    LAB_RSS_PID=$!
    lab_add_pid "$LAB_RSS_PID"
}
lab_rss_stop() { lab_stop_pid "$LAB_RSS_PID"; }
lab_rss_samples() { tr '\n' ' ' <"$LAB_DIR/rss" | sed 's/ $//'; }

# Pings through the tunnel every 0.2 s in the background: $1 of them, named $2 for lab_ping_stats.
# LAB_PING_PID is the ping (SIGINT ends it early, with its summary).
lab_ping_bg() {
    date +%s.%N >"$LAB_DIR/ping-$2.start"
    ip netns exec "$LAB_NS_C" ping -n -i 0.2 -W 2 -c "$1" "$LAB_TUN_S" >"$LAB_DIR/ping-$2" 2>&1 &
    LAB_PING_PID=$!
    lab_add_pid "$LAB_PING_PID"
}

# What the background ping $1 saw, as JSON: sent, answered, lost, rtt_max_ms, longest_loss_s (the longest
# run of unanswered pings, in seconds of sending) and last_lost_s (when the last unanswered ping was sent,
# in seconds after the time $2 as `date +%s.%N` gives it, by default the ping's start; -1 when none was lost).
lab_ping_stats() {
    /usr/bin/python3 - "$LAB_DIR/ping-$1" "$(cat "$LAB_DIR/ping-$1.start")" "${2:-}" <<'EOF'
import json, re, sys
text = open(sys.argv[1]).read()
start = float(sys.argv[2])
t0 = float(sys.argv[3]) if sys.argv[3] else start
rtt = {int(m.group(1)): float(m.group(2)) for m in re.finditer(r"icmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms", text)}
m = re.search(r"(\d+) packets transmitted", text)
sent = int(m.group(1)) if m else max(rtt, default=0)
lost = [s for s in range(1, sent + 1) if s not in rtt]
run = longest = 0
for i, s in enumerate(lost):
    run = run + 1 if i and lost[i - 1] == s - 1 else 1
    longest = max(longest, run)
last = round(start + (lost[-1] - 1) * 0.2 - t0, 1) if lost else -1
print(json.dumps({"sent": sent, "answered": len(rtt), "lost": len(lost), "rtt_max_ms": max(rtt.values(), default=0),
                  "longest_loss_s": round(longest * 0.2, 1), "last_lost_s": last}))
EOF
}

# A UDP stream through the tunnel: $1 datagrams a second of $3 bytes (default 512) for $2 seconds, from the
# server's end to the client's (`down`, the default) or the other way ($4 `up`). Prints how many were sent and
# how many distinct ones arrived (up to 4 s after the last was sent).
lab_udp_stream() {
    local rate=$1 secs=$2 size=${3:-512} dir=${4:-down} port=$((20000 + RANDOM % 20000))
    local out="$LAB_DIR/udp-$port" recv_pid sent from=s to=c target=$LAB_TUN_C
    [ "$dir" = up ] && from=c to=s target=$LAB_TUN_S
    ip netns exec "$(lab_ns "$to")" /usr/bin/python3 -c "$LAB_UDP_RECEIVER" "$target" "$port" "$((secs + 4))" >"$out" &
    recv_pid=$!
    lab_wait 30 lab_in "$to" sh -c "ss -lun | grep -q '$target:$port '" || lab_die "UDP receiver did not start"
    sent=$(lab_in "$from" /usr/bin/python3 -c "$LAB_UDP_SENDER" "$target" "$port" "$rate" "$secs" "$size") ||
        lab_die "UDP sender failed"
    wait "$recv_pid" || lab_die "UDP receiver failed"
    echo "$sent $(cat "$out")"
}
# The same in the background; lab_udp_stream_wait (not inside $(...), whose subshell cannot wait for it)
# waits for it and leaves its output in LAB_UDP_OUT.
lab_udp_stream_bg() {
    (lab_udp_stream "$@" >"$LAB_DIR/udp-bg.out") &
    LAB_UDP_PID=$!
}
lab_udp_stream_wait() {
    wait "$LAB_UDP_PID" || lab_die "the UDP stream failed"
    LAB_UDP_OUT=$(cat "$LAB_DIR/udp-bg.out")
}

# Sends numbered datagrams to host:port at a steady rate for a number of seconds; prints how many it sent.
LAB_UDP_SENDER='
import socket, struct, sys, time
host, port, rate, secs, size = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((host, port))
pad = bytes(max(size - 8, 0))
total = int(rate * secs)
start = time.monotonic()
for i in range(total):
    ahead = start + i / rate - time.monotonic()
    if ahead > 0.002:
        time.sleep(ahead)
    try:
        s.send(struct.pack(">Q", i) + pad)
    except OSError:
        pass  # a full queue on the way into the tunnel: counted as sent, and lost
print(total)
'
# Counts the distinct numbered datagrams that arrive at host:port within a number of seconds.
LAB_UDP_RECEIVER='
import socket, struct, sys, time
host, port, secs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind((host, port))
s.settimeout(0.2)
seen = set()
end = time.monotonic() + secs
while time.monotonic() < end:
    try:
        d = s.recv(65536)
    except socket.timeout:
        continue
    if len(d) >= 8:
        seen.add(struct.unpack(">Q", d[:8])[0])
print(len(seen))
'

# iperf3's server in the server namespace on port 5201, for the whole lab (each client run connects anew).
lab_start_iperf_server() {
    lab_in s iperf3 -s -D -p 5201 -I "$LAB_DIR/iperf3.pid" >/dev/null || lab_die "iperf3 server"
    lab_wait 30 test -s "$LAB_DIR/iperf3.pid" || lab_die "iperf3 server did not start"
    lab_add_pid "$(cat "$LAB_DIR/iperf3.pid")"
}

# A ping a second to $3 (default the server's tunnel address) for $2 seconds in the background, into
# $LAB_DIR/ping-$1; an answer that comes late still counts, until $4 seconds (default 60) after the last
# ping was sent.
lab_ping_each_second_bg() {
    ip netns exec "$LAB_NS_C" ping -n -i 1 -c "$2" -w $(($2 + ${4:-60})) "${3:-$LAB_TUN_S}" >"$LAB_DIR/ping-$1" 2>&1 &
    LAB_PING_PID=$!
    lab_add_pid "$LAB_PING_PID"
}

# What the first $2 pings of lab_ping_each_second_bg $1 saw (ping goes on sending while answers are
# missing), as JSON: sent, answered, round trips in seconds (median_s, p95_s, max_s over the answered ones)
# and longest_unanswered (the longest run of pings that never got an answer).
lab_ping_rtt_stats() {
    /usr/bin/python3 - "$LAB_DIR/ping-$1" "$2" <<'EOF2'
import json, re, statistics, sys
text, first = open(sys.argv[1]).read(), int(sys.argv[2])
rtt = {int(m.group(1)): float(m.group(2)) / 1000 for m in re.finditer(r"icmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms", text)}
m = re.search(r"(\d+) packets transmitted", text)
sent = min(int(m.group(1)) if m else max(rtt, default=0), first)
rtt = {seq: t for seq, t in rtt.items() if seq <= sent}
run = longest = 0
for seq in range(1, sent + 1):
    run = 0 if seq in rtt else run + 1
    longest = max(longest, run)
times = sorted(rtt.values())
print(json.dumps({"sent": sent, "answered": len(times),
                  "median_s": round(statistics.median(times), 2) if times else None,
                  "p95_s": round(times[int(0.95 * (len(times) - 1))], 2) if times else None,
                  "max_s": round(times[-1], 2) if times else None, "longest_unanswered": longest}))
EOF2
}

# The plain WireGuard pair over the same links: wireguard-go in the client namespace peering with the
# server's wireguard-go (10.77.8.2 ↔ 10.77.8.1).
lab_start_pair() {
    wg set "$LAB_WG_S" peer "$(cat "$LAB_DIR/pair.pub")" allowed-ips "$LAB_PAIR_C/32" || lab_die "wg set pair peer"
    lab_start_wggo c "$LAB_WG_D" "$LAB_DIR/pair.key" "$LAB_PAIR_C/24" \
        peer "$(cat "$LAB_DIR/server.pub")" endpoint "$LAB_S_IP:$LAB_S_PORT" allowed-ips "$LAB_PAIR_S/32"
}

# CPU time (user + system, in seconds) a process has used so far.
lab_cpu_secs() {
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Prints the last lines of every log of the lab (for a failure).
lab_dump_logs() {
    local f
    for f in "$LAB_DIR"/*.log; do
        [ -s "$f" ] || continue
        echo "--- $(basename "$f") (last ${1:-40} lines)"
        tail -n "${1:-40}" "$f"
    done
}

lab_cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ $status -ne 0 ] && [ $status -ne 77 ] && [ -n "$LAB_DIR" ] && [ "${LAB_QUIET_FAIL:-0}" != 1 ]; then
        lab_dump_logs 40 >&2
    fi
    local pid
    for pid in $LAB_PIDS; do kill -TERM "$pid" 2>/dev/null; done
    for pid in $LAB_PIDS; do lab_stop_pid "$pid"; done
    # Whatever still runs in the namespaces was started by this lab (a transfer's socat, a ping).
    local ns
    for ns in "$LAB_NS_C" "$LAB_NS_R" "$LAB_NS_S"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    done
    for ns in "$LAB_NS_C" "$LAB_NS_R" "$LAB_NS_S"; do ip netns del "$ns" 2>/dev/null; done
    rm -f "/var/run/wireguard/$LAB_WG_S.sock" "/var/run/wireguard/$LAB_WG_D.sock"
    [ -n "$LAB_DIR" ] && [ "${LAB_KEEP:-0}" != 1 ] && rm -rf "$LAB_DIR"
    exit $status
}
