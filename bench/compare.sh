#!/usr/bin/env bash
# Speed comparison: our turn-server against coturn's turnserver, both driven
# by coturn's turnutils_uclient through the server to a turnutils_peer echo on
# 127.0.0.1, plus a bare UDP forwarder as the reference ceiling.
#
#   bench/compare.sh [--loads ch10,send10] [--runs 3] [--scale 0.5] [--no-coturn] [--no-bare]
#                    [--procs 1] [--window 32] [--json FILE]
#   bench/compare.sh list          # the loads and their uclient flags
#   bench/compare.sh capacity [--loads ...] [--runs 3]
#   bench/compare.sh paced [--runs 3] [--paced-seconds 10] [--base BIN --base-args "-threads 1"]
#   bench/compare.sh profile [--load ch10] [--server ours|coturn|base|bare] [--turn-load] [--out DIR]
#
# --procs K splits a saturated load's clients over K concurrent uclient
# processes (default 1, the load as written). uclient's -z 0 is not open
# loop: on a busy 2-core machine one process delivers about 20,000 msg/s
# whatever the server, and more processes did not raise that here.
#
# For each load and run: a fresh echo peer and a fresh server on free ports,
# the servers alternating who goes first run by run; our server's standard
# output goes to /dev/null; coturn runs in the foreground with
#   -n --lt-cred-mech --user U:P --realm R --listening-ip 127.0.0.1 --relay-ip 127.0.0.1
#   --allow-loopback-peers --no-cli --no-tls --no-dtls --no-tcp-relay
# plus its port and --userdb/--pidfile in a temporary folder, relay threads at
# their default. The table gives medians of the runs.
#
# Figures per run (uclient's output is read line by line with a timestamp):
# - delivered msg/s: echoes received per second over the steady window, from
#   uclient's first once-a-second report with traffic under way to its last
#   report before deliveries stopped (or its final summary, printed at once
#   when nothing was lost). Set-up (about 0.1 s per client), ramp-up and the
#   10 s uclient waits for lost messages stay out. Once everything is sent and
#   a whole second brings no echo, the rest is lost and uclient is stopped.
# - loss: lost / sent, as uclient counts them.
# - server CPU us per message: utime + stime of the server process from
#   /proc/PID/stat over the same window, divided by the echoes received in it
#   (one echo = client -> peer and peer -> client, two relayed datagrams).
# - peak RSS: VmHWM at the end; drops: the "drops" column of /proc/net/udp
#   summed over the server's sockets (receive queues that overflowed).
# - ratios are ours / coturn.
#
# The bare forwarder (bench/bare_forwarder.cpp) is a single-threaded epoll
# loop with one recvfrom and one send per datagram and a relay socket per
# client, so it does what the relay does minus TURN. bench/udp_load.cpp drives
# it with the saturated load's own shape: as many client sockets as uclient
# clients, the same message size and count per client, sending as fast as it
# can; each socket keeps at most 32 datagrams in flight (--window) so the
# forwarder, not the generator's own queueing, sets the pace, and a window
# stalled for 50 ms is written off as lost. Its figure is round trips per
# second from first send to last answer; "ours % of bare" compares our
# delivered msg/s with it.
#
# capacity: the saturated loads again, but driven by bench/turn_load, which
# is udp_load's sending loop speaking TURN (allocation, ChannelBind, then
# ChannelData or Send indications with the same window), 5x the messages
# (--capacity-scale). uclient cannot saturate either server on a shared
# 2-core machine; this can, and it drives the bare forwarder, our server and
# coturn with one and the same generator, so "% of bare" compares like with
# like. The servers' CPU is read from the tool's "sending" (allocations made)
# to its end.
#
# paced: the paced loads (paced-ch, paced-send: 100 clients x 50 msg/s, 100 B)
# with turn_load and udp_load in their paced mode (-interval-ms 20): each
# socket sends one message every 20 ms, the 100 sockets' phases spread over
# the 20 ms (one message every 200 us), for --paced-seconds (10). Adds the bare
# forwarder's CPU per message and ours / bare: at a fixed rate that is the
# floor of what a message costs (mostly wake-ups). With --base, also base /
# coturn and base / bare.
#
# profile: one load against one server with `perf record -g` and
# `perf stat -e 'syscalls:sys_enter_*'` attached to it; prints system calls
# per delivered message and the top symbols, and leaves perf.data behind.
# --server bare profiles the bare forwarder under udp_load; --turn-load drives
# a server with turn_load (paced for the paced loads).
#
# A benchmark, not a test: no pass/fail threshold, and CI does not run it. The
# machine is shared by client, peer and server, so absolute figures move from
# run to run; ratios within one run hold better. Environment: BUILD (default
# build) is the build folder to use; it is configured (RelWithDebInfo) when
# missing and the server and tools are built in it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target turn-server bare_forwarder udp_load turn_load alloc_client -j 2 >/dev/null

mode=loads
case "${1:-}" in
  list | capacity | paced | profile) mode=$1; shift ;;
esac
exec python3 bench/compare.py "$mode" --ours "$BUILD/apps/turn-server/turn-server" --tools "$BUILD/bench" "$@"
