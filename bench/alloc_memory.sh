#!/usr/bin/env bash
# Memory per allocation: bench/alloc_client makes N allocations (default
# 10,000) against our turn-server and then against coturn's turnserver (run
# as bench/compare.sh runs it), each from its own source port on 127.0.0.1,
# with long-term credentials, in bursts of 20, each followed by a ChannelBind
# to an echo peer (so every allocation holds a permission and a channel, as
# a relaying client's does). At 0 and at each checkpoint it reads the
# server's VmRSS from /proc/PID/status and its descriptors from /proc/PID/fd,
# and prints the growth per allocation from the start.
#
#   bench/alloc_memory.sh [--count 10000] [--checkpoints 100,1000,5000] [--burst 20]
#                         [--no-channel] [--no-coturn] [--json FILE]
#
# Both processes need about N descriptors: the script raises the soft limit
# to the hard one. A benchmark, not a test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target turn-server alloc_client -j 2 >/dev/null
ulimit -n "$(ulimit -Hn)"
exec python3 bench/compare.py memory --ours "$BUILD/apps/turn-server/turn-server" --tools "$BUILD/bench" "$@"
