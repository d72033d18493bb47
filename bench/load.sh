#!/usr/bin/env bash
# Load benchmark: coturn's turnutils_uclient relays 100-byte messages in
# channel mode through the release turn-server on loopback to
# turnutils_peer (an echo peer), for 1, 10 and 100 clients. For each run it
# prints relayed messages per second, the client's average round trip, and
# the server's CPU time and peak RSS (a fresh server per run).
#
#   bench/load.sh [path/to/turn-server]
#
# Without an argument the server is built in build-release (CMake Release).
# Environment: MESSAGES (per client, default 200), INTERVAL_MS (per-client
# send interval, default 5), CLIENTS (default "1 10 100").
# A benchmark, not a test: it has no pass/fail threshold.
set -euo pipefail

cd "$(dirname "$0")/.."

MESSAGES=${MESSAGES:-200}
INTERVAL_MS=${INTERVAL_MS:-5}
CLIENTS=${CLIENTS:-"1 10 100"}
USER_NAME=bench
USER_PASS=bench

for tool in turnutils_uclient turnutils_peer python3; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is not installed" >&2; exit 1; }
done

BIN=${1:-}
if [[ -z "$BIN" ]]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTURN_BENCH=OFF >/dev/null
  cmake --build build-release --target turn-server -j 2 >/dev/null
  BIN=build-release/apps/turn-server/turn-server
fi

# A UDP port that is free on all IPv4 interfaces, with the next one free too
# (turnutils_peer binds both).
free_port_pair() {
  python3 - <<'EOF'
import socket
while True:
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("0.0.0.0", 0))
    port = a.getsockname()[1]
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        b.bind(("0.0.0.0", port + 1))
    except OSError:
        continue
    finally:
        b.close()
        a.close()
    if port < 65535:
        print(port)
        break
EOF
}

CLK_TCK=$(getconf CLK_TCK)
# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
peak_rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

SERVER_PID=""
PEER_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  [[ -n "$PEER_PID" ]] && kill "$PEER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

PEER_PORT=$(free_port_pair)
turnutils_peer -L 127.0.0.1 -p "$PEER_PORT" >/dev/null 2>&1 &
PEER_PID=$!

LOG=$(mktemp)
printf '%-8s %10s %10s %14s %12s %10s %12s %14s %12s\n' \
  clients sent received "relayed msg/s" "avg rtt ms" lost "server cpu s" "cpu us/echo" "peak rss MB"
for n in $CLIENTS; do
  SERVER_PORT=$(free_port_pair)
  "$BIN" -public-ip 127.0.0.1 -users "$USER_NAME=$USER_PASS" -port "$SERVER_PORT" >/dev/null 2>&1 &
  SERVER_PID=$!
  sleep 0.5
  kill -0 "$SERVER_PID" || { echo "load.sh: turn-server did not start" >&2; exit 1; }

  start_ticks=$(cpu_ticks "$SERVER_PID")
  start=$(date +%s.%N)
  timeout 600 turnutils_uclient -u "$USER_NAME" -w "$USER_PASS" -p "$SERVER_PORT" -e 127.0.0.1 -r "$PEER_PORT" \
    -c -m "$n" -n "$MESSAGES" -l 100 -z "$INTERVAL_MS" 127.0.0.1 >"$LOG" 2>&1 || true
  end=$(date +%s.%N)
  end_ticks=$(cpu_ticks "$SERVER_PID")
  rss=$(peak_rss_kb "$SERVER_PID")
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""

  sent=$(sed -nE 's/.*start_mclient: tot_send_msgs=([0-9]+), tot_recv_msgs=([0-9]+).*/\1/p' "$LOG" | tail -1)
  received=$(sed -nE 's/.*start_mclient: tot_send_msgs=([0-9]+), tot_recv_msgs=([0-9]+).*/\2/p' "$LOG" | tail -1)
  lost=$(sed -nE 's/.*Total lost packets ([0-9]+).*/\1/p' "$LOG" | tail -1)
  rtt=$(sed -nE 's/.*Average round trip delay ([0-9.]+) ms.*/\1/p' "$LOG" | tail -1)
  transmit=$(sed -nE 's/.*Total transmit time is ([0-9]+).*/\1/p' "$LOG" | tail -1)
  # uclient reports its transmit phase in whole seconds; fall back to the
  # wall time of the whole run (set-up included) when that reads 0.
  seconds=${transmit:-0}
  if [[ "$seconds" == 0 ]]; then seconds=$(echo "$end - $start" | bc -l); fi
  rate=$(echo "${received:-0} / $seconds" | bc -l)
  cpu=$(echo "($end_ticks - $start_ticks) / $CLK_TCK" | bc -l)
  # Server CPU per echoed message (client to peer and back: two relays).
  per=$(echo "if (${received:-0} > 0) $cpu * 1000000 / ${received:-1} else 0" | bc -l)
  printf '%-8s %10s %10s %14.0f %12s %10s %12.2f %14.1f %12.1f\n' \
    "$n" "${sent:-?}" "${received:-?}" "$rate" "${rtt:-?}" "${lost:-?}" "$cpu" "$per" "$(echo "$rss / 1024" | bc -l)"
done
rm -f "$LOG"
echo "(${MESSAGES} messages of 100 bytes per client, one every ${INTERVAL_MS} ms; channel mode; loopback)"
