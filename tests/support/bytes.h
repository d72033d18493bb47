// Bytes written as text in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace testsupport {

// The bytes of `s`, as a view that is valid while `s` is.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace testsupport
