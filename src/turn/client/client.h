// A small TURN client (RFC 5766) with long-term credentials (RFC 5389
// section 10.2), for examples, tests and load tools. It does no I/O of its
// own: `Client` is blocking and speaks over a `Transport` its user supplies
// (a host or virtual UDP socket, a TCP connection); `Credentials` alone
// signs requests for a client that drives many sessions without blocking.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "stun/stun.h"
#include "turn/proto/attributes.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace turn::client {

// A user's long-term credentials and what the server's challenge taught:
// the realm, the nonce and the key derived from them.
class Credentials {
 public:
  // With `fingerprint`, every signed request ends with FINGERPRINT.
  Credentials(std::string user, std::string password, bool fingerprint = false);

  // Takes the realm and nonce of a challenge (a 401 or 438 answer) and
  // derives the key, MD5("user:realm:password"), when the realm is new.
  // False, changing nothing, when the answer lacks either.
  bool Learn(const stun::Message& challenge);

  const std::string& User() const { return user_; }
  const std::string& Realm() const { return realm_; }
  std::span<const uint8_t> Key() const { return key_; }

  // Builds into `m` a request of `method` with a fresh transaction ID: the
  // setters, then USERNAME, REALM, NONCE and MESSAGE-INTEGRITY (and
  // FINGERPRINT). Reusing `m` reuses its buffer.
  template <typename... S>
  common::Error BuildRequest(stun::Message& m, stun::Method method, const S&... setters) const {
    const stun::MessageType type = stun::NewType(method, stun::ClassRequest);
    const stun::Username user(user_);
    const stun::Realm realm(realm_);
    const stun::Nonce nonce(nonce_);
    const stun::MessageIntegrity integrity(key_);
    return m.Build(stun::TransactionID, type, setters..., user, realm, nonce, integrity,
                   fingerprint_ ? &stun::Fingerprint : nullptr);
  }

 private:
  std::string user_, password_, realm_, nonce_;
  std::vector<uint8_t> key_;
  bool fingerprint_;
};

// The Allocate a client sends first, without credentials, for the server to
// challenge: REQUESTED-TRANSPORT UDP (and FINGERPRINT).
common::Error BuildUnsignedAllocate(stun::Message& m, bool fingerprint = false);

// The code of an error response; 0 for any other message, -1 for an error
// response without ERROR-CODE.
int ErrorCode(const stun::Message& answer);

// The XOR-RELAYED-ADDRESS of an Allocate success response.
common::Result<common::Addr> RelayedAddress(const stun::Message& answer);

// How a Client reaches its server: whole messages out, whole messages in.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message (a datagram, or a frame on a stream).
  virtual common::Error Send(std::span<const uint8_t> message) = 0;
  // The next message from the server, copied into `buf` (its size is
  // returned); an error when nothing whole came within `timeout`.
  virtual common::Result<size_t> Receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout) = 0;
};

// A blocking client: one request at a time, each answer matched to its
// request by transaction ID. What arrives while it waits for an answer (Data
// indications, ChannelData, stray answers) is kept, in order, for Receive.
class Client {
 public:
  // `transport` outlives the client.
  Client(Transport& transport, Credentials credentials);

  Credentials& Creds() { return credentials_; }
  const Credentials& Creds() const { return credentials_; }

  // Sends `request` and waits for its answer, at most `timeout`.
  common::Result<stun::Message> Transact(const stun::Message& request,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A request of `method` signed with the credentials; its answer, success
  // or error response.
  template <typename... S>
  common::Result<stun::Message> Request(stun::Method method, const S&... setters) {
    stun::Message m;
    if (common::Error err = credentials_.BuildRequest(m, method, setters...)) return common::Fail(err);
    return Transact(m);
  }

  // The unsigned Allocate, whose challenge teaches the credentials, then the
  // signed one; the answer to the signed one. After a success, Relayed() is
  // the relayed address.
  common::Result<stun::Message> Allocate();
  const common::Addr& Relayed() const { return relayed_; }

  // Sends `data` to `peer` through the relay as a Send indication.
  common::Error SendIndication(const common::Addr& peer, std::span<const uint8_t> data);
  // Sends `data` on a bound channel as ChannelData.
  common::Error SendChannelData(uint16_t channel, std::span<const uint8_t> data);

  // The next message that answered no transaction, kept or newly received
  // within `timeout`.
  common::Result<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  Transport& transport_;
  Credentials credentials_;
  common::Addr relayed_;
  std::deque<std::vector<uint8_t>> kept_;
  std::vector<uint8_t> buf_;
};

}  // namespace turn::client
