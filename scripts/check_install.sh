#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and uses the installed package
# the way another project would, with nothing from this source tree but the
# examples' own files:
#   1. one file that includes every installed header compiles and links
#      against TurnRelay::turn (no installed header needs one left out);
#   2. the examples, configured as a separate CMake project with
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
prefix=$scratch/prefix

rm -rf "$scratch"
mkdir -p "$scratch/headers"
cmake --install "$build" --prefix "$prefix" >/dev/null

configure() {  # source dir, build dir
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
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
CMAKE
configure "$scratch/headers" "$scratch/headers/build"
cmake --build "$scratch/headers/build" >/dev/null
"$scratch/headers/build/all_headers"

echo "install-check: the examples as a separate project"
configure "$root/examples" "$scratch/examples"
cmake --build "$scratch/examples" >/dev/null
"$scratch/examples/embed_server"
echo "install-check: passed"
