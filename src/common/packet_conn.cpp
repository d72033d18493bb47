/*
 * Builds the common text of socket errors and gives stream connections io thread 0 as their
 * default executor.
 */
#include "common/packet_conn.h"

#include "common/runtime.h"

#include <fmt/format.h>

namespace common {

Error OpError(std::string_view op, std::string_view network, std::string_view addr, Error inner) {
  std::string text = addr.empty() ? fmt::format("{} {}: {}", op, network, inner)
                                  : fmt::format("{} {} {}: {}", op, network, addr, inner);
  // The text is formatted first, because inner is moved from here.
  return Error::Wrap(std::move(text), std::move(inner));
}

asio::any_io_executor Conn::GetExecutor() const { return IoContext(0).get_executor(); }

}  // namespace common
