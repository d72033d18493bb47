#include "vnet/resolver.h"

#include <mutex>

namespace vnet {

void resolver::setParent(std::shared_ptr<resolver> parent) {
  std::unique_lock lock(mutex_);
  parent_ = std::move(parent);
}

common::Error resolver::addHost(std::string_view name, std::string_view ip_text) {
  if (name.empty()) return errHostnameEmpty;
  auto ip = common::IP::Parse(ip_text);
  if (!ip) return common::Error::Newf("failed to parse IP address \"{}\"", ip_text);
  std::unique_lock lock(mutex_);
  hosts_.insert_or_assign(std::string(name), *ip);
  return {};
}

common::Result<common::IP> resolver::lookUp(std::string_view name) const {
  std::shared_ptr<resolver> parent;
  {
    std::shared_lock lock(mutex_);
    if (auto it = hosts_.find(name); it != hosts_.end()) {
      if (log_) log_->Debugf("host name {} resolved to {}", name, it->second);
      return it->second;
    }
    parent = parent_;
  }
  // One resolver's lock at a time up the chain.
  if (parent) return parent->lookUp(name);
  return common::Fail(common::Error::Newf("lookup {} on vnet resolver: host not found", name));
}

}  // namespace vnet
