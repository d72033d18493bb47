#!/usr/bin/env bash
# Checks that every module includes only the modules it may use, as the map
# in docs/architecture.md draws them: the TURN core and common never include
# the network modules, net includes only common, and nothing includes a
# module above it. Prints each offending include; exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0

# check MODULE 'FILES...' 'ALLOWED-INCLUDE-PATTERNS...'
check() {
  local module=$1 files=$2 allowed=$3 f inc pattern ok
  for f in $files; do
    [ -f "$f" ] || continue
    while IFS= read -r inc; do
      ok=0
      for pattern in $allowed; do
        # shellcheck disable=SC2254
        case $inc in $pattern) ok=1 ;; esac
      done
      if [ "$ok" = 0 ]; then
        echo "$f: #include \"$inc\" is not a module that $module may use"
        status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
}

core='common/* logging/* stun/*'
# The TURN modules count into metrics, which itself uses only common.
turn_core="metrics/* $core"
check common 'src/common/*.h src/common/*.cpp' 'common/*'
check logging 'src/logging/*.h src/logging/*.cpp' 'logging/* common/*'
check stun 'src/stun/*.h src/stun/*.cpp src/stun/hmac/*.h src/stun/hmac/*.cpp' 'stun/* common/*'
check turn/proto 'src/turn/proto/*.h src/turn/proto/*.cpp' "turn/proto/* $core"
check turn/client 'src/turn/client/*.h src/turn/client/*.cpp' 'turn/client/* turn/proto/* stun/* common/*'
check turn/allocation 'src/turn/allocation/*.h src/turn/allocation/*.cpp' "turn/allocation/* turn/proto/* $turn_core"
check turn/server 'src/turn/server/*.h src/turn/server/*.cpp' \
  "turn/server/* turn/allocation/* turn/proto/* $turn_core"
check turn 'src/turn/*.h src/turn/*.cpp' "turn/* $turn_core"
check turn/xdp 'src/turn/xdp/*.h src/turn/xdp/*.cpp' "turn/xdp/* turn/allocation/* turn/proto/* $turn_core"
check metrics 'src/metrics/*.h src/metrics/*.cpp' 'metrics/* common/*'
check net 'src/net/*.h src/net/*.cpp' 'net/* common/*'
check vnet 'src/vnet/*.h src/vnet/*.cpp' 'vnet/* net/* logging/* common/*'
check apps/turn-server 'apps/turn-server/*.h apps/turn-server/*.cpp' \
  "[a-z_]*.h turn/* vnet/* net/* $turn_core"

exit "$status"
