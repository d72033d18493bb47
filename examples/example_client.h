// A small TURN client for the examples, built on the library's STUN and TURN
// codec. It speaks over any common::PacketConn: a host UDP socket or a socket
// of the virtual network. Blocking calls with timeouts keep the examples
// straight-line; a real client would be asynchronous.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "stun/stun.h"
#include "turn/proto/attributes.h"
#include "turn/server.h"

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

class Client {
 public:
  Client(std::shared_ptr<common::PacketConn> conn, common::Addr server, std::string user, std::string password)
      : conn_(std::move(conn)), server_(server), user_(std::move(user)), password_(std::move(password)) {}

  // Binding (RFC 5389): the address the server sees this client at.
  common::Result<common::Addr> Reflexive() {
    auto answer = Transact(stun::BindingRequest);
    if (!answer) return common::Fail(answer.error());
    stun::XORMappedAddress mapped;
    if (common::Error err = mapped.GetFrom(*answer)) return common::Fail(err);
    return common::Addr::UDP(mapped.IP, mapped.Port);
  }

  // Allocate: the server challenges the first request (401 with a realm and
  // a nonce); the second carries the credentials. Returns the relayed
  // address, where peers send to reach this client.
  common::Result<common::Addr> Allocate() {
    const stun::MessageType allocate(stun::MethodAllocate, stun::ClassRequest);
    const turn::proto::RequestedTransport udp(turn::proto::ProtoUDP);
    auto challenge = Transact(allocate, udp);
    if (!challenge) return common::Fail(challenge.error());
    stun::Realm realm;
    stun::Nonce nonce;
    if (realm.GetFrom(*challenge) || nonce.GetFrom(*challenge)) {
      return common::Fail(common::Error::New("the first Allocate was not challenged"));
    }
    realm_ = realm.Value;
    nonce_ = nonce.Value;
    // The long-term key: MD5(user:realm:password), as the server derives it.
    key_ = turn::GenerateAuthKey(user_, realm_, password_);

    auto answer = Authed(allocate, udp);
    if (!answer) return common::Fail(answer.error());
    turn::proto::RelayedAddress relayed;
    if (common::Error err = relayed.GetFrom(*answer)) return common::Fail(err);
    return common::Addr::UDP(relayed.IP, relayed.Port);
  }

  // Lets datagrams from `peer`'s IP through the allocation (RFC 5766 section 9).
  common::Error CreatePermission(const common::Addr& peer) {
    auto answer = Authed(stun::MessageType(stun::MethodCreatePermission, stun::ClassRequest),
                         turn::proto::PeerAddress(peer.ip, peer.port));
    return answer ? common::Error() : answer.error();
  }

  // Sends `data` to `peer` through the relay, as a Send indication.
  common::Error Send(const common::Addr& peer, std::span<const uint8_t> data) {
    stun::Message m;
    if (common::Error err = m.Build(stun::TransactionID, stun::MessageType(stun::MethodSend, stun::ClassIndication),
                                    turn::proto::PeerAddress(peer.ip, peer.port), turn::proto::Data(data))) {
      return err;
    }
    return conn_->WriteTo(m.Raw, server_).err;
  }

  // The next Data indication: who sent it to the relayed address, and what.
  common::Result<std::pair<common::Addr, std::string>> Receive(std::chrono::milliseconds timeout = 1s) {
    std::vector<uint8_t> buf(1500);
    common::ReadFromResult r = ReadWithin(*conn_, buf, timeout);
    if (r.err) return common::Fail(r.err);
    stun::Message m;
    turn::proto::PeerAddress from;
    turn::proto::Data data;
    if (common::Error err = m.Write(std::span<const uint8_t>(buf.data(), r.n))) return common::Fail(err);
    if (common::Error err = from.GetFrom(m); err || (err = data.GetFrom(m))) return common::Fail(err);
    return std::pair{common::Addr::UDP(from.IP, from.Port), std::string(data.Value.begin(), data.Value.end())};
  }

  // Ends the allocation: a Refresh with lifetime 0.
  common::Error Deallocate() {
    auto answer = Authed(stun::MessageType(stun::MethodRefresh, stun::ClassRequest), turn::proto::Lifetime(0s));
    return answer ? common::Error() : answer.error();
  }

 private:
  // A request with the credentials learned from the challenge; an error
  // response becomes an error naming its code.
  template <typename... S>
  common::Result<stun::Message> Authed(stun::MessageType type, const S&... setters) {
    auto answer = Transact(type, setters..., stun::Username(user_), stun::Realm(realm_), stun::Nonce(nonce_),
                           stun::MessageIntegrity(key_));
    if (!answer) return answer;
    if (answer->Type.Class == stun::ClassErrorResponse) {
      stun::ErrorCodeAttribute code;
      (void)code.GetFrom(*answer);
      return common::Fail(common::Error::Newf("{} refused with error {}", type.Method, int(code.Code)));
    }
    return answer;
  }

  // Sends a request and waits for the answer with its transaction ID.
  template <typename... S>
  common::Result<stun::Message> Transact(stun::MessageType type, const S&... setters) {
    stun::Message req;
    if (common::Error err = req.Build(stun::TransactionID, type, setters...)) return common::Fail(err);
    if (common::Error err = conn_->WriteTo(req.Raw, server_).err) return common::Fail(err);
    std::vector<uint8_t> buf(1500);
    for (int i = 0; i < 10; ++i) {
      common::ReadFromResult r = ReadWithin(*conn_, buf, 2s);
      if (r.err) return common::Fail(r.err);
      stun::Message answer;
      if (!answer.Write(std::span<const uint8_t>(buf.data(), r.n)) && answer.TransactionID == req.TransactionID) {
        return answer;
      }
    }
    return common::Fail(common::Error::New("no answer"));
  }

  std::shared_ptr<common::PacketConn> conn_;
  common::Addr server_;
  std::string user_, password_, realm_, nonce_;
  std::vector<uint8_t> key_;
};

}  // namespace example
