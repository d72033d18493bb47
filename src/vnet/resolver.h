// Host names of the virtual network, with a fallback on the parent router's
// table.
#pragma once

#include "common/error.h"
#include "common/ip.h"
#include "logging/logger.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vnet {

inline const common::Error errHostnameEmpty = common::Error::New("host name must not be empty");

class resolver {
 public:
  explicit resolver(std::shared_ptr<logging::LeveledLogger> log) : log_(std::move(log)) {}

  void setParent(std::shared_ptr<resolver> parent);
  common::Error addHost(std::string_view name, std::string_view ip);
  // This table first, then the parents' up the chain; a name none knows
  // fails with "lookup <name> on vnet resolver: host not found".
  common::Result<common::IP> lookUp(std::string_view name) const;

 private:
  std::shared_ptr<resolver> parent_;
  std::map<std::string, common::IP, std::less<>> hosts_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<logging::LeveledLogger> log_;
};

}  // namespace vnet
