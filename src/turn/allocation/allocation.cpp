#include "turn/allocation/allocation.h"

#include "common/packet_conn.h"
#include "stun/message.h"
#include "turn/allocation/addr_helpers.h"
#include "turn/allocation/errors.h"
#include "turn/allocation/manager.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <array>
#include <mutex>

namespace turn::allocation {

namespace {

// The room a Data indication needs around a full buffer: header, an IPv6
// XOR-PEER-ADDRESS and the DATA attribute header.
constexpr size_t kDataIndicationOverhead = stun::messageHeaderSize + 4 + 20 + 4;

constexpr stun::MessageType kDataIndication = stun::NewType(stun::MethodData, stun::ClassIndication);

}  // namespace

Allocation::Allocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
                       std::shared_ptr<logging::LeveledLogger> log)
    : TurnSocket(std::move(turnSocket)), fiveTuple(std::move(fiveTuple)), log(std::move(log)) {
  permissions.reserve(64);
}

Allocation::~Allocation() = default;

std::shared_ptr<Allocation> NewAllocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
                                          std::shared_ptr<logging::LeveledLogger> log) {
  return std::make_shared<Allocation>(std::move(turnSocket), std::move(fiveTuple), std::move(log));
}

Allocation::PermissionKey Allocation::permissionKey(const common::Addr& addr) {
  if (addr.net != common::Network::kUDP && addr.net != common::Network::kTCP) return std::nullopt;
  return addr.ip;
}

std::shared_ptr<Permission> Allocation::GetPermission(const common::Addr& addr) const {
  std::shared_lock lock(permissionsLock);
  auto it = permissions.find(permissionKey(addr));
  return it == permissions.end() ? nullptr : it->second;
}

void Allocation::AddPermission(std::shared_ptr<Permission> p) {
  const PermissionKey key = permissionKey(p->Addr);
  {
    std::shared_lock lock(permissionsLock);
    if (auto it = permissions.find(key); it != permissions.end()) {
      it->second->refresh(permissionTimeout);
      return;
    }
  }
  p->allocation = weak_from_this();
  std::unique_lock lock(permissionsLock);
  // The timer is armed under the exclusive lock, so every permission that a
  // reader can see has one.
  p->start(permissionTimeout);
  permissions.insert_or_assign(key, std::move(p));
}

void Allocation::RemovePermission(const common::Addr& addr) {
  std::unique_lock lock(permissionsLock);
  permissions.erase(permissionKey(addr));
}

common::Error Allocation::AddChannelBind(std::shared_ptr<ChannelBind> c, common::Timer::Duration lifetime) {
  auto byNumber = GetChannelByNumber(c->Number);
  auto byAddr = GetChannelByAddr(c->Peer);
  // RFC 5766 section 11.2: a number stays bound to one peer and a peer to one
  // number for the binding's life.
  if (byNumber != byAddr) return errSameChannelDifferentPeer;

  if (byNumber) {
    byNumber->refresh(lifetime);
    AddPermission(NewPermission(byNumber->Peer, log));
    return {};
  }

  std::unique_lock lock(channelBindingsLock);
  c->allocation = weak_from_this();
  c->start(lifetime);
  channelBindings.push_back(c);
  // Lock order: channelBindingsLock, then permissionsLock.
  AddPermission(NewPermission(c->Peer, log));
  return {};
}

bool Allocation::RemoveChannelBind(uint16_t number) {
  std::unique_lock lock(channelBindingsLock);
  for (auto it = channelBindings.rbegin(); it != channelBindings.rend(); ++it) {
    if ((*it)->Number == number) {
      channelBindings.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

std::shared_ptr<ChannelBind> Allocation::GetChannelByNumber(uint16_t number) const {
  std::shared_lock lock(channelBindingsLock);
  for (const auto& c : channelBindings) {
    if (c->Number == number) return c;
  }
  return nullptr;
}

std::shared_ptr<ChannelBind> Allocation::GetChannelByAddr(const common::Addr& addr) const {
  std::shared_lock lock(channelBindingsLock);
  for (const auto& c : channelBindings) {
    if (AddrEqual(c->Peer, addr)) return c;
  }
  return nullptr;
}

void Allocation::Refresh(common::Timer::Duration lifetime) {
  if (lifetimeTimer && lifetimeTimer->ResetIfPending(lifetime)) return;
  log->Errorf("Failed to reset allocation timer for {}", fiveTuple);
}

common::Error Allocation::Close() {
  if (closed.exchange(true)) return {};

  if (lifetimeTimer) lifetimeTimer->Stop();
  {
    std::shared_lock lock(permissionsLock);
    for (const auto& [key, p] : permissions) {
      if (p->lifetimeTimer) p->lifetimeTimer->Stop();
    }
  }
  {
    std::shared_lock lock(channelBindingsLock);
    for (const auto& c : channelBindings) {
      if (c->lifetimeTimer) c->lifetimeTimer->Stop();
    }
  }
  if (!RelaySocket) return {};
  return RelaySocket->Close();
}

asio::awaitable<void> Allocation::packetHandler(std::shared_ptr<Manager> m) {
  // Everything the loop needs is made once; in steady state a datagram costs
  // no allocation.
  std::array<uint8_t, kRelayBufferSize> buffer;
  proto::ChannelData channelData;
  channelData.Raw.reserve(proto::channelDataHeaderSize + kRelayBufferSize);
  stun::Message dataIndication;
  dataIndication.Raw.reserve(kDataIndicationOverhead + kRelayBufferSize);
  dataIndication.Attributes.reserve(2);

  for (;;) {
    common::ReadFromResult r = co_await RelaySocket->ReadFrom(buffer);
    // A datagram longer than the buffer arrives cut short; relaying the part
    // that fitted would hand the client corrupted data as if it were whole.
    if (r.n > buffer.size() || (r.err && r.err.Is(common::errShortBuffer))) {
      log->Debugf("relay socket {} dropped a datagram from {}: longer than {} bytes", RelaySocket->LocalAddr(), r.addr,
                  buffer.size());
      continue;
    }
    if (r.err) {
      m->deleteAllocationIfCurrent(shared_from_this());
      co_return;
    }
    const std::span<const uint8_t> payload(buffer.data(), r.n);

    if (log->Enabled(logging::LogLevel::kDebug)) {
      log->Debugf("relay socket {} received {} bytes from {}", RelaySocket->LocalAddr(), r.n, r.addr);
    }

    // A binding takes precedence over the permission: a bound peer's data
    // goes out as ChannelData even after its permission has expired.
    if (auto channel = GetChannelByAddr(r.addr)) {
      channelData.Number = channel->Number;
      channelData.Data = payload;
      channelData.Encode();
      if (auto err = TurnSocket->WriteTo(channelData.Raw, fiveTuple.SrcAddr).err) {
        log->Errorf("Failed to send ChannelData from allocation {} {}", r.addr, err);
      }
      continue;
    }

    if (GetPermission(r.addr)) {
      if (auto err = dataIndication.Build(stun::TransactionID, kDataIndication, proto::PeerAddress(r.addr.ip, r.addr.port),
                                          proto::Data(payload))) {
        log->Errorf("Failed to send DataIndication from allocation {} {}", r.addr, err);
        continue;
      }
      if (log->Enabled(logging::LogLevel::kDebug)) {
        log->Debugf("relaying message from {} to client at {}", r.addr, fiveTuple.SrcAddr);
      }
      if (auto err = TurnSocket->WriteTo(dataIndication.Raw, fiveTuple.SrcAddr).err) {
        log->Errorf("Failed to send DataIndication from allocation {} {}", r.addr, err);
      }
      continue;
    }

    log->Infof("No Permission or Channel exists for {} on allocation {}", r.addr, RelayAddr);
  }
}

}  // namespace turn::allocation
