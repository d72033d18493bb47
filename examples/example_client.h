// What the examples add to the library's TURN client (turn/client/client.h):
// a transport over any common::PacketConn, a host UDP socket or a socket of
// the virtual network, and the client's steps with the results the examples
// check. Blocking calls with timeouts keep the examples straight-line; a real
// client would be asynchronous.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "stun/stun.h"
#include "turn/client/client.h"
#include "turn/proto/attributes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace example {

using namespace std::chrono_literals;

// Reads one datagram from `conn`, giving up after `timeout`.
inline common::ReadFromResult ReadWithin(common::PacketConn& conn, std::span<uint8_t> buf,
                                         std::chrono::milliseconds timeout) {
  conn.SetReadDeadline(common::Clock::now() + timeout);
  common::ReadFromResult r = common::RunSync(conn.ReadFrom(buf));
  conn.SetReadDeadline({});
  return r;
}

// The first datagram `conn` receives within `timeout`, as text; empty when
// nothing comes.
inline std::string ReceiveText(common::PacketConn& conn, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> buf(1500);
  common::ReadFromResult r = ReadWithin(conn, buf, timeout);
  return r.err ? std::string() : std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
}

inline std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The client's messages as datagrams between `conn` and the server.
class PacketConnTransport final : public turn::client::Transport {
 public:
  PacketConnTransport(std::shared_ptr<common::PacketConn> conn, common::Addr server)
      : conn_(std::move(conn)), server_(server) {}

  common::Error Send(std::span<const uint8_t> message) override { return conn_->WriteTo(message, server_).err; }
  common::Result<size_t> Receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout) override {
    common::ReadFromResult r = ReadWithin(*conn_, buf, timeout);
    if (r.err) return common::Fail(r.err);
    return r.n;
  }

 private:
  std::shared_ptr<common::PacketConn> conn_;
  common::Addr server_;
};

// An answer as an error: a failed exchange, or an error response named by
// its code.
inline common::Error Refused(const common::Result<stun::Message>& answer, stun::Method method) {
  if (!answer) return answer.error();
  if (const int code = turn::client::ErrorCode(*answer)) {
    return common::Error::Newf("{} refused with error {}", method, code);
  }
  return {};
}

// Binding (RFC 5389): the address the server sees this client at.
inline common::Result<common::Addr> Reflexive(turn::client::Client& client) {
  stun::Message request;
  if (common::Error err = request.Build(stun::TransactionID, stun::BindingRequest)) return common::Fail(err);
  auto answer = client.Transact(request);
  if (!answer) return common::Fail(answer.error());
  stun::XORMappedAddress mapped;
  if (common::Error err = mapped.GetFrom(*answer)) return common::Fail(err);
  return common::Addr::UDP(mapped.IP, mapped.Port);
}

// Allocate: the server challenges the first request (401 with a realm and
// a nonce); the second carries the credentials. Returns the relayed
// address, where peers send to reach this client.
inline common::Result<common::Addr> Allocate(turn::client::Client& client) {
  auto answer = client.Allocate();
  if (common::Error err = Refused(answer, stun::MethodAllocate)) return common::Fail(err);
  return client.Relayed();
}

// Lets datagrams from `peer`'s IP through the allocation (RFC 5766 section 9).
inline common::Error CreatePermission(turn::client::Client& client, const common::Addr& peer) {
  return Refused(client.Request(stun::MethodCreatePermission, turn::proto::PeerAddress(peer.ip, peer.port)),
                 stun::MethodCreatePermission);
}

// The next Data indication: who sent it to the relayed address, and what.
inline common::Result<std::pair<common::Addr, std::string>> ReceiveData(turn::client::Client& client,
                                                                        std::chrono::milliseconds timeout = 1s) {
  auto bytes = client.Receive(timeout);
  if (!bytes) return common::Fail(bytes.error());
  stun::Message m;
  turn::proto::PeerAddress from;
  turn::proto::Data data;
  if (common::Error err = m.Write(*bytes)) return common::Fail(err);
  if (common::Error err = from.GetFrom(m); err || (err = data.GetFrom(m))) return common::Fail(err);
  return std::pair{common::Addr::UDP(from.IP, from.Port), std::string(data.Value.begin(), data.Value.end())};
}

// Ends the allocation: a Refresh with lifetime 0.
inline common::Error Deallocate(turn::client::Client& client) {
  return Refused(client.Request(stun::MethodRefresh, turn::proto::Lifetime(0s)), stun::MethodRefresh);
}

}  // namespace example
