#!/usr/bin/env bash
# Builds the release tree and runs the TURN server in the foreground.
#   ./scripts/run.sh                      # -public-ip $TURN_PUBLIC_IP -users $TURN_USERS
#                                         # (defaults 127.0.0.1 and demo=demopass)
#   ./scripts/run.sh -public-ip 192.0.2.10 -users alice=secret -port 3478
# Arguments, when given, replace the defaults. Stop it with Ctrl-C.
# With a loopback public IP (the default) the server is only a local trial,
# and its peers are local too: -allow-peers 127.0.0.0/8 is passed first, so
# that loopback peers may be relayed to (an -allow-peers of your own replaces
# it). Any other public IP gets the program's default deny list.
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

# The public IP as the flags give it (the last one counts, as in the program).
public_ip=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -public-ip | --public-ip) public_ip="${args[i + 1]:-}" ;;
    -public-ip=* | --public-ip=*) public_ip="${args[i]#*=}" ;;
    --) break ;;
  esac
done
if [[ "$public_ip" == 127.* ]]; then
  set -- -allow-peers 127.0.0.0/8 "$@"
fi
exec build/apps/turn-server/turn-server "$@"
