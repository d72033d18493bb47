// The context of one received datagram and the helpers with which every
// handler answers it.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "logging/logger.h"
#include "logging/rate_limit.h"
#include "metrics/metrics.h"
#include "stun/attributes.h"
#include "stun/message.h"
#include "turn/allocation/manager.h"
#include "turn/proto/channel_data.h"
#include "turn/server/auth_handler.h"
#include "turn/server/relay_families.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace turn::server {

class Alternates;
class NonceIssuer;

// Messages a read loop reuses for every datagram, so that decoding a request
// and building its answer stop allocating once their buffers have grown.
struct Scratch {
  stun::Message in;   // the decoded request
  stun::Message out;  // the answer being built
  proto::ChannelData channelData;
};

// Default allocation lifetime (RFC 5766 section 6.2), also granted for a
// requested lifetime at or above the ceiling (Request::MaxAllocationLifetime,
// kMaxAllocationLifetime unless the server is configured otherwise).
inline constexpr std::chrono::seconds kDefaultAllocationLifetime{600};
inline constexpr std::chrono::seconds kMaxAllocationLifetime{3600};

// One datagram, as the read loop hands it to HandleRequest. Everything it
// refers to outlives the call; `Buff` is the read loop's receive buffer and
// is overwritten by the next datagram, so nothing may keep it.
struct Request {
  std::shared_ptr<common::PacketConn> Conn{};  // answers go out through it, to SrcAddr
  common::Addr SrcAddr{};
  // Conn's local address, which the read loop reads once rather than per
  // datagram; when empty, the five-tuple asks Conn.
  common::Addr LocalAddr{};
  // The transport between client and server that the request came over (the
  // socket's or listener's); a nonce is valid only over the one it was
  // issued on.
  metrics::Transport ClientTransport = metrics::Transport::kUDP;
  std::span<const uint8_t> Buff{};
  std::shared_ptr<allocation::Manager> AllocationManager{};
  const NonceIssuer* Nonces = nullptr;
  const server::AuthHandler* AuthHandler = nullptr;
  const server::AuthKeysHandler* AuthKeysHandler = nullptr;  // optional
  std::shared_ptr<logging::LeveledLogger> Log{};
  std::string_view Realm{};
  std::chrono::nanoseconds ChannelBindTimeout{0};
  // The ceiling of the lifetime an Allocate or Refresh asks for.
  std::chrono::nanoseconds MaxAllocationLifetime{kMaxAllocationLifetime};
  Scratch& Buffers;  // the read loop's reusable messages
  metrics::Metrics* Metrics = nullptr;  // null: nothing is counted
  // The rate-limited log in which the read loop prints failures, at Error
  // level. While it would not print one, the causes a client can provoke at
  // will (no allocation, an unknown method, a frame on no channel) come back
  // as their fixed error values, so a flood of them costs no formatting; see
  // explained(). Null: every cause is formatted.
  const logging::RateLimitedLog* FailureLog = nullptr;
  // Where an authenticated Allocate goes when the server takes no new
  // allocation (draining, or the total quota reached): the alternates of
  // the request's client transport. Null or none of the client's family:
  // 486 instead.
  const Alternates* AlternateServers = nullptr;
  // The address families of the relays that Allocate makes: those of the
  // manager's relay address generator.
  RelayFamilies Families{};
};

// The cause of a failure a client provoked: `kind` wrapped under the
// formatted text when the read loop would print it, `kind` itself otherwise.
template <typename... Args>
common::Error explained(const Request& r, common::Error kind, fmt::format_string<Args...> format, Args&&... args) {
  if (r.FailureLog != nullptr && !r.FailureLog->WouldPass(*r.Log, logging::LogLevel::kError)) return kind;
  return common::Error::Wrapf(std::move(kind), format, std::forward<Args>(args)...);
}

// Handles one datagram: ChannelData frames go to the ChannelData handler,
// everything else is decoded as STUN and dispatched by class and method.
// Every failure comes back as one error for the read loop to log; answers
// (error responses included) are only ever sent by the handlers.
common::Error HandleRequest(const Request& r);

// The setters of an answer: the request's transaction ID, the message type,
// then the attributes in wire order. It refers to the attributes it is given,
// so use it within the expression that builds the message:
//   buildAndSend(conn, dst, out, buildMsg(id, type, a, b))
template <stun::SetterArg... S>
class MsgSetters final {
 public:
  MsgSetters(const stun::TransactionIDBytes& id, stun::MessageType type, const S&... attrs)
      : id_(id), type_(type), attrs_(attrs...) {}

  common::Error AddTo(stun::Message& m) const {
    m.TransactionID = id_;
    m.WriteTransactionID();
    m.SetType(type_);
    common::Error err;
    std::apply([&](const S&... a) { (void)(... || static_cast<bool>(err = addOne(m, a))); }, attrs_);
    return err;
  }

 private:
  template <typename T>
  static common::Error addOne(stun::Message& m, const T& s) {
    if constexpr (std::is_pointer_v<T>) {
      return s == nullptr ? common::Error() : common::Error(s->AddTo(m));
    } else {
      return s.AddTo(m);
    }
  }

  const stun::TransactionIDBytes& id_;
  stun::MessageType type_;
  std::tuple<const S&...> attrs_;
};

template <stun::SetterArg... S>
MsgSetters<S...> buildMsg(const stun::TransactionIDBytes& id, stun::MessageType type, const S&... attrs) {
  return MsgSetters<S...>(id, type, attrs...);
}

// Builds `out` from the setters and writes it to `dst` through `conn`. No
// retry and no log line.
template <stun::SetterArg... S>
common::Error buildAndSend(common::PacketConn& conn, const common::Addr& dst, stun::Message& out,
                           const S&... setters) {
  if (common::Error err = out.Build(setters...)) return err;
  return conn.WriteTo(out.Raw, dst).err;
}

// Counts an answer that went out, by its method and class; an answer of the
// error class counts with result "other" (sendErrorResponse counts its own).
void countAnswer(metrics::Metrics& m, stun::MessageType type);

// Builds an answer from the setters (see buildMsg) into the read loop's
// scratch message, sends it to the request's source and counts it.
template <stun::SetterArg... S>
common::Error sendResponse(const Request& r, const S&... setters) {
  common::Error err = buildAndSend(*r.Conn, r.SrcAddr, r.Buffers.out, setters...);
  if (!err && r.Metrics) countAnswer(*r.Metrics, r.Buffers.out.Type);
  return err;
}

// Sends an error response and reports its cause: the cause when the response
// went out, else "failed to send error message <send error> <cause>".
common::Error sendErrResult(common::Error sendErr, common::Error cause);

template <stun::SetterArg... S>
common::Error buildAndSendErr(common::PacketConn& conn, const common::Addr& dst, stun::Message& out,
                              common::Error cause, const S&... setters) {
  return sendErrResult(buildAndSend(conn, dst, out, setters...), std::move(cause));
}

// Sends the error response to `req` that every refusal and challenge uses:
// `req`'s transaction ID, `method` with the class error response, ERROR-CODE
// `code` with an empty reason phrase, then `extra` in wire order.
//
// Deviation: it carries no MESSAGE-INTEGRITY, also after the request was
// authenticated (RFC 5389 section 10.2.2 signs the error responses sent
// then: 437, 441, 442, 420, 403, 443, 486, 508 and the 400s of bad
// attributes); kept like the others listed in handlers.h. A caller that signs
// passes the key as the last of `extra` (the 300 that redirects an Allocate).
//
// A refusal passes its cause, which is returned once the response went out
// (as buildAndSendErr). A challenge has no cause: the result is then the
// sending error, if any. A response that went out is counted by method and
// code.
template <stun::SetterArg... S>
common::Error sendErrorResponse(const Request& r, const stun::Message& req, stun::Method method, stun::ErrorCode code,
                                common::Error cause, const S&... extra) {
  const stun::ErrorCodeAttribute errCode(code);
  const auto setters = buildMsg(req.TransactionID, stun::NewType(method, stun::ClassErrorResponse), errCode, extra...);
  common::Error sendErr = buildAndSend(*r.Conn, r.SrcAddr, r.Buffers.out, setters);
  if (!sendErr && r.Metrics) r.Metrics->RequestFailed(metrics::MethodFromStun(static_cast<uint16_t>(method)), code);
  if (!cause) return sendErr;
  return sendErrResult(std::move(sendErr), std::move(cause));
}

}  // namespace turn::server
