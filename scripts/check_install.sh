#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and uses the installed package
# the way another project would, with nothing from this source tree but the
# examples' own files:
#   1. the components: `--component server --strip` installs the program
#      alone, stripped, and it runs; `--component dev` installs the
#      libraries, headers and package files and no program; a plain install
#      is exactly both;
#      The systemd unit verifies (systemd-analyze, where installed) with the
#      installed program in its ExecStart;
#   2. one file that includes every installed header compiles and links
#      against TurnRelay::turn, and TurnRelay::xdp where the package has it
#      (no installed header needs one left out),
#      from the dev component alone;
#   3. the examples, configured as a separate CMake project with
#      find_package(TurnRelay), build, and the embedding example runs.
#
#   scripts/check_install.sh BUILD_DIR [CXX_COMPILER] [COMPILER_LAUNCHER]
#
# The scratch directory is BUILD_DIR/install-check (a fixed path, so that a
# compiler cache can serve repeated runs); it is recreated on every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
cxx=${2:-c++}
launcher=${3:-}
scratch=$build/install-check
prefix=$scratch/dev

rm -rf "$scratch"
mkdir -p "$scratch/headers"

fail() { echo "install-check: $*" >&2; exit 1; }
files() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }

echo "install-check: the server and dev components"
cmake --install "$build" --prefix "$scratch/all" >/dev/null
cmake --install "$build" --prefix "$scratch/server" --component server --strip >/dev/null
cmake --install "$build" --prefix "$prefix" --component dev >/dev/null
[[ "$(files "$scratch/server")" == "bin/turn-server" ]] ||
  fail "the server component installs more than bin/turn-server: $(files "$scratch/server" | tr '\n' ' ')"
sections=$(readelf -S --wide "$scratch/server/bin/turn-server")
[[ "$sections" == *.symtab* || "$sections" == *.debug_info* ]] && fail "--strip left symbols or debug information"
help=$("$scratch/server/bin/turn-server" -h 2>&1 || true)
[[ "$help" == *-public-ip* ]] || fail "the stripped program does not run: $help"
devFiles=$(files "$prefix")
grep -qx 'include/turnrelay/turn/server.h' <<<"$devFiles" || fail "the dev component has no headers"
grep -q '/cmake/TurnRelay/TurnRelayConfig\.cmake$' <<<"$devFiles" || fail "the dev component has no package files"
grep -q '/libturn_server\.a$' <<<"$devFiles" || fail "the dev component has no libraries"
grep -q '^bin/' <<<"$devFiles" && fail "the dev component installs a program"
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/local/bin/turn-server|$scratch/server/bin/turn-server|" "$root/packaging/turn-server.service" \
    >"$scratch/turn-server.service"
  report=$(systemd-analyze verify "$scratch/turn-server.service" 2>&1) || fail "the unit does not verify: $report"
  [[ -z "$report" ]] || fail "systemd-analyze warns about the unit: $report"
fi
[[ "$(files "$scratch/all")" == "$( (files "$scratch/server"; echo "$devFiles") | sort)" ]] ||
  fail "a plain install is not the server and dev components together"

configure() {  # source dir, build dir, extra cmake args...
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} -DCMAKE_PREFIX_PATH="$prefix" "$@" >/dev/null
}

echo "install-check: every installed header, on its own package"
(cd "$prefix/include/turnrelay" && find . -name '*.h' | sort | sed 's|^\./\(.*\)|#include "\1"|') \
  >"$scratch/headers/all.cpp"
echo 'int main() { return 0; }' >>"$scratch/headers/all.cpp"
cat >"$scratch/headers/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(turn_relay_headers LANGUAGES CXX)
find_package(TurnRelay 0.1 CONFIG REQUIRED)
add_executable(all_headers all.cpp)
target_link_libraries(all_headers PRIVATE TurnRelay::turn)
# The XDP fast path, where the package has it (this machine built it, so
# libbpf is here to be found again).
if(EXPECT_XDP)
  if(NOT TARGET TurnRelay::xdp)
    message(FATAL_ERROR "the package has the XDP fast path but defines no TurnRelay::xdp")
  endif()
  target_link_libraries(all_headers PRIVATE TurnRelay::xdp)
endif()
CMAKE
expectXdp=OFF
grep -q '/cmake/TurnRelay/TurnRelayXdpTargets\.cmake$' <<<"$devFiles" && expectXdp=ON
configure "$scratch/headers" "$scratch/headers/build" -DEXPECT_XDP=$expectXdp
cmake --build "$scratch/headers/build" >/dev/null
"$scratch/headers/build/all_headers"

echo "install-check: the examples as a separate project"
configure "$root/examples" "$scratch/examples"
cmake --build "$scratch/examples" >/dev/null
"$scratch/examples/embed_server"
echo "install-check: passed"
