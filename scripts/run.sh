#!/usr/bin/env bash
# Builds the release tree and runs the TURN server in the foreground.
#   ./scripts/run.sh                      # -public-ip $TURN_PUBLIC_IP -users $TURN_USERS
#                                         # (defaults 127.0.0.1 and demo=demopass)
#   ./scripts/run.sh -public-ip 192.0.2.10 -users alice=secret -port 3478
# Arguments, when given, replace the defaults. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target turn-server -j "$(nproc)"

# The demonstration account is a setting (TURN_USERS), not a fixed part of the
# command; give real accounts there or as arguments.
if (($# == 0)); then
  set -- -public-ip "${TURN_PUBLIC_IP:-127.0.0.1}" -users "${TURN_USERS:-demo=demopass}"
fi
exec build/apps/turn-server/turn-server "$@"
