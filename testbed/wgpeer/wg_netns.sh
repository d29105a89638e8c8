# Shared by the interop tests and the throughput benchmark (sourced, not run): two network namespaces
# joined by a veth pair, side A (10.200.0.1) and side B (10.200.0.2) on the underlay, and a WireGuard
# tunnel between them on 10.201.0.0/24 (A = .1, B = .2). Either side runs wgpeer or wireguard-go.
#
# Every name carries WGN_ID so that runs in parallel do not meet: namespaces, interfaces, and the
# UAPI sockets that wireguard-go makes in /var/run/wireguard (a path every namespace shares).
#
# Usage: WGN_ID=<unique short id>; source wg_netns.sh; wgn_setup; trap wgn_cleanup EXIT; ...

WGN_NS_A="tvwa$WGN_ID"
WGN_NS_B="tvwb$WGN_ID"
WGN_UNDER_A=10.200.0.1
WGN_UNDER_B=10.200.0.2
WGN_TUN_A=10.201.0.1
WGN_TUN_B=10.201.0.2
WGN_PORT_A=51821
WGN_PORT_B=51820
WGN_MTU=${WGN_MTU:-1420}
WGN_PIDS_A=""
WGN_PIDS_B=""

# The end-to-end lab's helpers: lab_log, lab_die, lab_wait, lab_stop_pid (sourcing it starts nothing).
# shellcheck source=../../scripts/lab.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lab.sh"
wgn_log() { lab_log "$@"; }
wgn_die() { lab_die "$@"; }

wgn_ns() { [ "$1" = A ] && echo "$WGN_NS_A" || echo "$WGN_NS_B"; }
wgn_ifname() { echo "tv$(echo "$1" | tr AB ab)$2$WGN_ID"; }  # side, kind letter (g: wireguard-go, p: wgpeer)

# Runs a command until it succeeds or the time (in tenths of a second) runs out.
wgn_wait() { lab_wait "$@"; }

wgn_setup() {
    WGN_TMP=$(mktemp -d "/tmp/wgn.$WGN_ID.XXXXXX")
    ip netns add "$WGN_NS_A" || wgn_die "cannot create namespace $WGN_NS_A"
    ip netns add "$WGN_NS_B" || wgn_die "cannot create namespace $WGN_NS_B"
    ip -n "$WGN_NS_A" link add veth0 type veth peer name veth1 netns "$WGN_NS_B" || wgn_die "veth pair"
    ip -n "$WGN_NS_A" addr add "$WGN_UNDER_A/24" dev veth0
    ip -n "$WGN_NS_B" addr add "$WGN_UNDER_B/24" dev veth1
    for ns in "$WGN_NS_A" "$WGN_NS_B"; do
        ip -n "$ns" link set lo up
        # The tunnel carries IPv4 only; without this, interfaces send IPv6 announcements through it, and
        # byte counters would not show idle traffic alone.
        ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    done
    ip -n "$WGN_NS_A" link set veth0 up
    ip -n "$WGN_NS_B" link set veth1 up
    for side in A B; do
        (umask 077 && wg genkey >"$WGN_TMP/$side.key")
        wg pubkey <"$WGN_TMP/$side.key" >"$WGN_TMP/$side.pub"
    done
    WGN_PUB_A=$(cat "$WGN_TMP/A.pub")
    WGN_PUB_B=$(cat "$WGN_TMP/B.pub")
}

wgn_other() { [ "$1" = A ] && echo B || echo A; }
wgn_tun_ip() { [ "$1" = A ] && echo "$WGN_TUN_A" || echo "$WGN_TUN_B"; }
wgn_under_ip() { [ "$1" = A ] && echo "$WGN_UNDER_A" || echo "$WGN_UNDER_B"; }
wgn_port() { [ "$1" = A ] && echo "$WGN_PORT_A" || echo "$WGN_PORT_B"; }
wgn_pub() { cat "$WGN_TMP/$1.pub"; }

wgn_add_pid() {
    if [ "$1" = A ]; then WGN_PIDS_A="$WGN_PIDS_A $2"; else WGN_PIDS_B="$WGN_PIDS_B $2"; fi
}

# Stops what runs on one side (the processes this script started there).
wgn_stop() {
    local side=$1 pids
    if [ "$side" = A ]; then pids=$WGN_PIDS_A; WGN_PIDS_A=""; else pids=$WGN_PIDS_B; WGN_PIDS_B=""; fi
    for pid in $pids; do kill "$pid" 2>/dev/null; done
    for pid in $pids; do lab_stop_pid "$pid"; done
    return 0
}

# wireguard-go on `side`; the optional second argument is its persistent keepalive in seconds.
wgn_start_wggo() {
    local side=$1 keepalive=${2:-} other ns ifname
    other=$(wgn_other "$side")
    ns=$(wgn_ns "$side")
    ifname=$(wgn_ifname "$side" g)
    ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL="${WGN_WGGO_LOG:-error}" \
        wireguard-go -f "$ifname" >>"$WGN_TMP/wggo-$side.log" 2>&1 &
    wgn_add_pid "$side" $!
    wgn_wait 50 test -S "/var/run/wireguard/$ifname.sock" || wgn_die "wireguard-go on $side did not start"
    local ka=()
    [ -n "$keepalive" ] && ka=(persistent-keepalive "$keepalive")
    wg set "$ifname" listen-port "$(wgn_port "$side")" private-key "$WGN_TMP/$side.key" \
        peer "$(wgn_pub "$other")" endpoint "$(wgn_under_ip "$other"):$(wgn_port "$other")" \
        allowed-ips 10.201.0.0/24 "${ka[@]}" || wgn_die "wg set on $side"
    ip -n "$ns" addr add "$(wgn_tun_ip "$side")/24" dev "$ifname"
    ip -n "$ns" link set "$ifname" mtu "$WGN_MTU" up || wgn_die "bring up $ifname"
}

# wgpeer on `side`; extra arguments go to wgpeer (e.g. --keepalive 1).
wgn_start_wgpeer() {
    local side=$1 other ns ifname
    shift
    other=$(wgn_other "$side")
    ns=$(wgn_ns "$side")
    ifname=$(wgn_ifname "$side" p)
    ip netns exec "$ns" "$WGPEER" --private-key-file "$WGN_TMP/$side.key" --peer-public-key "$(wgn_pub "$other")" \
        --peer-endpoint "$(wgn_under_ip "$other"):$(wgn_port "$other")" --listen-port "$(wgn_port "$side")" \
        --address "$(wgn_tun_ip "$side")/24" --mtu "$WGN_MTU" --tun-name "$ifname" "$@" \
        >>"$WGN_TMP/wgpeer-$side.log" 2>&1 &
    wgn_add_pid "$side" $!
    wgn_wait 50 ip -n "$ns" link show "$ifname" up || {
        cat "$WGN_TMP/wgpeer-$side.log" >&2
        wgn_die "wgpeer on $side did not bring up $ifname"
    }
}

# Starts `kind` (wggo or wgpeer) on `side`.
wgn_start() {
    local kind=$1
    shift
    if [ "$kind" = wggo ]; then wgn_start_wggo "$@"; else wgn_start_wgpeer "$@"; fi
}

# ping from `side` to the other side's tunnel address; succeeds when an answer comes within the time.
wgn_ping() {
    local side=$1 count=${2:-1} deadline=${3:-10}
    ip netns exec "$(wgn_ns "$side")" ping -n -q -i 0.2 -c "$count" -w "$deadline" "$(wgn_tun_ip "$(wgn_other "$side")")" \
        >/dev/null
}

# Latest handshake (unix time, 0 = none) that wireguard-go on `side` has with its peer.
wgn_wggo_handshake() {
    wg show "$(wgn_ifname "$1" g)" latest-handshakes | awk '{print $2}'
}

# Bytes wireguard-go on `side` has received from its peer.
wgn_wggo_rx() {
    wg show "$(wgn_ifname "$1" g)" transfer | awk '{print $2}'
}

wgn_cleanup() {
    wgn_stop A
    wgn_stop B
    ip netns del "$WGN_NS_A" 2>/dev/null
    ip netns del "$WGN_NS_B" 2>/dev/null
    [ -n "${WGN_TMP:-}" ] && [ "${WGN_KEEP_TMP:-0}" != 1 ] && rm -rf "$WGN_TMP"
    return 0
}
