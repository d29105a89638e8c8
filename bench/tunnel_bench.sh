#!/usr/bin/env bash
# The tunnel's speed in the namespace lab (scripts/lab.sh), in one run on the same namespaces and links:
#  - iperf3 TCP through the whole tunnel (TUN -> WireGuard engine -> session -> obfuscation -> WebSocket/TLS
#    -> tavik-farend -> wireguard-go) against a plain wireguard-go <-> wireguard-go pair over the same links,
#    both directions, the two set-ups taking turns; the ratio; the CPU time each process used;
#  - where tavik-cli's time goes (perf record, when perf can sample here);
#  - time from starting `tavik-cli wg` to its "TUN device up" line (total_ms, and the wall time), over
#    several starts;
#  - the peak resident memory (VmHWM) of tavik-cli wg after the transfers.
# Needs root. Usage: bench/tunnel_bench.sh [BUILD_DIR]   (default build-release, else build)
#   TB_SECONDS=8  length of each iperf3 run      TB_ROUNDS=2  turns of each set-up
#   TB_STARTS=5   client starts timed            TB_PERF=1    perf record one tunnel run (0: skip)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SECS=${TB_SECONDS:-8}
ROUNDS=${TB_ROUNDS:-2}
STARTS=${TB_STARTS:-5}
# shellcheck source=../scripts/lab.sh
source "$here/../scripts/lab.sh"
LAB_BUILD=$(lab_bench_build "${1:-}")
lab_require iperf3
[ "$(id -u)" -eq 0 ] || exit 1

lab_setup
lab_start_farend
lab_start_pair
pair_wggo_pid=$LAB_WGGO_PID
lab_ping 3 10 "$LAB_PAIR_S" >/dev/null || lab_die "no plain WireGuard pair"
# iperf3's server stays up for every run.
lab_start_iperf_server
farend_pid=$LAB_FAREND_PID
server_wggo_pid=$LAB_SERVER_WGGO_PID

# Starts the client and waits for its TUN device; sets START_TIMES to its total_ms and the wall time (ms)
# from the start to the "TUN device up" line showing in its log.
start_client() {
    local t0 t1
    t0=$(date +%s%N)
    lab_start_client --wg-no-dns-proxy
    lab_wait_tun 30 || lab_die "the client did not come up"
    # The line's own time stamp, not the moment the wait noticed it.
    t1=$(date -d "$(grep -m1 'TUN device up' "$LAB_CLIENT_LOG" | cut -d' ' -f1)" +%s%N)
    START_TIMES="$(lab_client_field 'TUN device up' total_ms) $(((t1 - t0) / 1000000))"
}
stop_client() {
    kill -INT "$LAB_CLIENT_PID"
    wait "$LAB_CLIENT_PID"
    LAB_PIDS=${LAB_PIDS/ $LAB_CLIENT_PID/}
}

# One iperf3 run from the client namespace to $1 (optional -R); prints Mbit/s at the receiver.
iperf() {
    local json
    json=$(lab_in c timeout $((SECS + 20)) iperf3 -c "$1" -p 5201 -t "$SECS" ${2:-} -J 2>/dev/null)
    lab_py "$json" '"%.0f" % (r["end"]["sum_received"]["bits_per_second"] / 1e6)' 2>/dev/null || echo 0
}

# CPU seconds of a list of processes.
cpu_of() {
    local pid out=""
    for pid in "$@"; do out="$out $(lab_cpu_secs "$pid")"; done
    echo "$out"
}
cpu_delta() {  # before... after... (same count): prints the differences
    local n=$(($# / 2)) i out="" a=("$@")
    for ((i = 0; i < n; i++)); do out="$out $(awk -v x="${a[i]}" -v y="${a[i + n]}" 'BEGIN { printf "%.2f", y - x }')"; done
    echo "$out"
}

echo "== time to TUN device up, $STARTS starts"
starts=()
for _ in $(seq "$STARTS"); do
    start_client
    starts+=("$START_TIMES")
    lab_ping 1 10 >/dev/null || lab_die "no tunnel after a start"
    stop_client
done
printf '%s\n' "${starts[@]}" | awk '{ printf "  total_ms %s, wall %s ms to the line\n", $1, $2 }'

start_client
lab_ping 3 10 >/dev/null || lab_die "no tunnel"
client_pid=$LAB_CLIENT_PID

echo "== iperf3 TCP, ${SECS} s per run, ${ROUNDS} rounds each way, MTU $LAB_MTU, Mbit/s at the receiver"
declare -A sum cpu
for round in $(seq "$ROUNDS"); do
    for dir in up down; do
        flag=""
        [ "$dir" = down ] && flag=-R
        before=$(cpu_of "$pair_wggo_pid" "$server_wggo_pid")
        plain=$(iperf "$LAB_PAIR_S" $flag)
        d=$(cpu_delta $before $(cpu_of "$pair_wggo_pid" "$server_wggo_pid"))
        cpu[plain-$dir]="${cpu[plain-$dir]:-} $d"
        before=$(cpu_of "$client_pid" "$farend_pid" "$server_wggo_pid")
        ours=$(iperf "$LAB_TUN_S" $flag)
        d=$(cpu_delta $before $(cpu_of "$client_pid" "$farend_pid" "$server_wggo_pid"))
        cpu[tavik-$dir]="${cpu[tavik-$dir]:-} $d"
        sum[plain-$dir]=$(( ${sum[plain-$dir]:-0} + plain ))
        sum[tavik-$dir]=$(( ${sum[tavik-$dir]:-0} + ours ))
        echo "  round $round $dir: wireguard-go pair $plain, through tavik $ours"
    done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Mean CPU seconds per run of each process, from the collected deltas (a list of $2 numbers per run).
cpu_mean() {
    echo "$1" | awk -v n="$2" '{ for (i = 1; i <= NF; i++) s[(i - 1) % n] += $i; runs = NF / n }
        END { for (i = 0; i < n; i++) printf "%s%.2f", (i ? " / " : ""), runs ? s[i] / runs : 0 }'
}
for dir in up down; do
    p=$((sum[plain-$dir] / ROUNDS))
    t=$((sum[tavik-$dir] / ROUNDS))
    echo "  $dir (client $( [ $dir = up ] && echo sends || echo receives )): wireguard-go pair $p Mbit/s, through tavik $t Mbit/s, ratio $(ratio "$t" "$p")"
    echo "      CPU s per run: pair client wireguard-go / server wireguard-go = $(cpu_mean "${cpu[plain-$dir]}" 2);" \
        "tavik-cli / tavik-farend / server wireguard-go = $(cpu_mean "${cpu[tavik-$dir]}" 3)"
done

echo "== peak resident memory of tavik-cli wg after the transfers"
grep -E 'VmHWM|VmRSS' "/proc/$client_pid/status" | sed 's/^/  /'

if [ "${TB_PERF:-1}" = 1 ] && perf record -e cpu-clock -o /dev/null -- true >/dev/null 2>&1; then
    echo "== where tavik-cli's time goes (perf record -e cpu-clock, one ${SECS} s download through the tunnel)"
    perf record -e cpu-clock -F 499 -g -p "$client_pid" -o "$LAB_DIR/perf.data" -- sleep $((SECS + 2)) >/dev/null 2>&1 &
    perf_pid=$!
    iperf "$LAB_TUN_S" -R >/dev/null
    wait $perf_pid
    # One line per entry, long C++ names cut short.
    report() { perf report -i "$LAB_DIR/perf.data" --stdio --no-children -g none "$@" 2>/dev/null |
        grep -E '^ +[0-9.]+%' | sed -e 's/ *$//' -e 's/^ */  /' | cut -c1-150 | sed 's/ *$//'; }
    echo "  by library:"
    report --sort dso | head -n 8
    echo "  system calls, with what the kernel does inside them:"
    perf report -i "$LAB_DIR/perf.data" --stdio --children --sort symbol -g none 2>/dev/null |
        grep -E '__x64_sys_' | awk '{ print "  " $1, $4 }' | head -n 6
    echo "  by symbol:"
    report --sort dso,symbol | head -n 25
else
    echo "== perf cannot sample here; no profile"
fi
echo "== machine: $(nproc) cores, $(uptime | sed 's/.*load/load/')"
