/*
 * Builds the text of a failed network operation, leaving out an empty address, and wraps the
 * cause.
 */
#include "vnet/errors.h"

#include <fmt/format.h>

namespace vnet {

common::Error OpError(std::string_view op, std::string_view network, std::string_view addr, common::Error inner) {
  std::string text = addr.empty() ? fmt::format("{} {}: {}", op, network, inner)
                                  : fmt::format("{} {} {}: {}", op, network, addr, inner);
  // The text is already formatted, so inner can be moved.
  return common::Error::Wrap(std::move(text), std::move(inner));
}

}  // namespace vnet
