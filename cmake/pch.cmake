# Precompiled headers (TURN_PCH, off by default; scripts/test.sh turns it on
# for the clang trees). Most translation units include the same third-party
# headers (the standard library, fmt, Asio and, in the tests, GoogleTest), and
# parsing them is most of what a file costs to compile; with TURN_PCH they are
# parsed once per tree.
#
# Only third-party headers go in: a precompiled header is force-included into
# every file, so a project header there would hide a missing include, and,
# marked as a system header, would lose its warnings. OpenSSL stays out too:
# some files define OPENSSL_SUPPRESS_DEPRECATED before including it.
#
# Two precompiled headers per tree, one for the libraries and the program,
# one (the same plus GoogleTest) for the test programs. Each is built by a
# target of its own that compiles nothing else (turn_pch_library,
# turn_pch_test): a target that reuses a precompiled header waits for the
# whole target that built it, and these are ready early. A compiler accepts a
# shared precompiled header only when the flags and macros agree; they do, as
# every user takes them from turn_common (and GoogleTest), and the hosts copy
# them.
# Targets with flags of their own (the fuzz targets, the benchmarks, the
# examples, test_support) compile without.
#
# With ccache, a precompiled header needs
#   CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# (and, with clang, -Xclang -fno-pch-timestamp, added below); otherwise ccache
# compiles those files without caching them.

set(TURN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <fmt/format.h>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp>
  <asio/ip/udp.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>)
set(TURN_PCH_TEST_HEADERS ${TURN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

if(TURN_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache cannot tell a rebuilt precompiled header from the one it cached
  # against when the header records its own build time.
  add_compile_options(-Xclang -fno-pch-timestamp)
endif()

# turn_precompile(TARGET library|test): TARGET uses the precompiled header of
# its kind, whose host is made on first use (in the directory that knows
# GoogleTest's targets, for the tests).
function(turn_precompile target kind)
  if(NOT TURN_PCH)
    return()
  endif()
  set(host turn_pch_${kind})
  if(NOT TARGET ${host})
    if(kind STREQUAL "library")
      set(headers ${TURN_PCH_HEADERS})
      set(uses "")
    elseif(kind STREQUAL "test")
      set(headers ${TURN_PCH_TEST_HEADERS})
      set(uses GTest::gtest GTest::gmock)
    else()
      message(FATAL_ERROR "turn_precompile: unknown kind '${kind}'")
    endif()
    set(source ${PROJECT_BINARY_DIR}/pch/${kind}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled header of cmake/pch.cmake.\n")
    add_library(${host} OBJECT ${source})
    # turn_common's settings without linking it: turn_common itself reuses
    # this header, so a link would make a cycle.
    target_link_libraries(${host} PRIVATE fmt::fmt Threads::Threads ${uses})
    target_include_directories(${host} SYSTEM PRIVATE ${ASIO_INCLUDE_DIR})
    target_compile_definitions(${host} PRIVATE $<TARGET_PROPERTY:turn_common,INTERFACE_COMPILE_DEFINITIONS>)
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()
