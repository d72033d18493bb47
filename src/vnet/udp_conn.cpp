#include "vnet/udp_conn.h"

#include "common/packet_conn.h"

#include <algorithm>
#include <cstring>

namespace vnet {

using common::Addr;
using common::Error;
using common::OpError;
using common::errIOTimeout;
using common::errNotUDPAddress;
using common::errShortBuffer;
using common::errUseOfClosedNetworkConn;

common::Result<std::shared_ptr<UDPConn>> newUDPConn(const Addr& locAddr, std::optional<Addr> remAddr,
                                                    const std::shared_ptr<connObserver>& obs) {
  if (!obs) return common::Fail(errObsCannotBeNil);
  return std::make_shared<UDPConn>(UDPConn::Private{}, locAddr, std::move(remAddr), obs);
}

UDPConn::UDPConn(Private, const Addr& locAddr, std::optional<Addr> remAddr, std::weak_ptr<connObserver> obs)
    : locAddr_(locAddr), remAddr_(std::move(remAddr)), obs_(std::move(obs)), reported_(locAddr) {}

UDPConn::~UDPConn() = default;

Error UDPConn::readError(Error inner) const { return OpError("read", "udp", LocalAddr().String(), std::move(inner)); }

asio::awaitable<common::ReadFromResult> UDPConn::ReadFrom(std::span<uint8_t> buf) {
  auto self = shared_from_this();  // a pending read keeps the connection
  for (;;) {
    std::shared_ptr<Chunk> c;
    {
      std::lock_guard lock(muReadCh_);
      if (closed_) co_return common::ReadFromResult{0, {}, readError(errUseOfClosedNetworkConn)};
      if (expired_) {
        expired_ = false;  // one expiry ends one read
        co_return common::ReadFromResult{0, {}, readError(errIOTimeout)};
      }
      if (count_ > 0) {
        c = std::move(readCh_[head_]);
        head_ = (head_ + 1) % kReadQueueSize;
        --count_;
      }
    }
    if (!c) {
      co_await readable_.Wait();
      continue;
    }
    Addr src = c->SourceAddr();
    // A connected socket only hears from its peer.
    if (remAddr_ && src != *remAddr_) continue;
    auto data = c->UserData();
    size_t n = std::min(data.size(), buf.size());
    if (n > 0) std::memcpy(buf.data(), data.data(), n);
    common::ReadFromResult out{n, src, {}};
    if (data.size() > buf.size()) out.err = errShortBuffer;
    co_return out;
  }
}

asio::awaitable<common::IoResult> UDPConn::Read(std::span<uint8_t> buf) {
  auto r = co_await ReadFrom(buf);
  co_return common::IoResult{r.n, std::move(r.err)};
}

common::IoResult UDPConn::WriteTo(std::span<const uint8_t> data, const Addr& to) {
  if (to.net != common::Network::kUDP) return {0, errNotUDPAddress};
  {
    std::lock_guard lock(muReadCh_);
    if (closed_) return {0, OpError("write", "udp", LocalAddr().String(), errUseOfClosedNetworkConn)};
  }
  auto obs = obs_.lock();
  if (!obs) return {0, errNetworkGone};
  auto srcIP = obs->determineSourceIP(locAddr_.ip, to.ip);
  if (!srcIP) return {0, errLocAddr};
  auto chunk = std::make_shared<chunkUDP>(Addr::UDP(*srcIP, locAddr_.port), to, data);
  chunk->setTag(nextTag());
  if (auto err = obs->write(std::move(chunk))) return {0, err};
  return {data.size(), {}};
}

common::IoResult UDPConn::Write(std::span<const uint8_t> data) {
  if (!remAddr_) return {0, errNoRemAddr};
  return WriteTo(data, *remAddr_);
}

void UDPConn::onInboundChunk(std::shared_ptr<Chunk> c) {
  {
    std::lock_guard lock(muReadCh_);
    if (closed_ || count_ == kReadQueueSize) return;
    readCh_[(head_ + count_) % kReadQueueSize] = std::move(c);
    ++count_;
  }
  readable_.Notify();
}

Error UDPConn::Close() {
  {
    std::lock_guard lock(muReadCh_);
    if (closed_) return errAlreadyClosed;
    closed_ = true;
    for (auto& c : readCh_) c.reset();
    count_ = 0;
  }
  readable_.Notify();
  {
    std::lock_guard lock(timerMu_);
    if (readTimer_) readTimer_->Stop();
  }
  if (auto obs = obs_.lock()) obs->onClosed(locAddr_);
  return {};
}

Addr UDPConn::LocalAddr() const { return reported_; }

void UDPConn::SetLocalAddr(const Addr& addr) { reported_ = addr; }

Error UDPConn::SetReadDeadline(common::Deadline t) {
  std::lock_guard lock(timerMu_);
  {
    std::lock_guard q(muReadCh_);
    expired_ = false;
  }
  if (t == common::Deadline{}) {
    if (readTimer_) readTimer_->Stop();
    return {};
  }
  auto d = std::max(t - common::Clock::now(), common::Clock::duration::zero());
  if (readTimer_) {
    readTimer_->Reset(d);
    return {};
  }
  readTimer_ = std::make_unique<common::Timer>(d, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard q(self->muReadCh_);
      self->expired_ = true;
    }
    self->readable_.Notify();
  });
  return {};
}

Error UDPConn::SetDeadline(common::Deadline t) { return SetReadDeadline(t); }

Error UDPConn::SetWriteDeadline(common::Deadline) { return {}; }

}  // namespace vnet
