/*
 * Carries a TURN session from the client's side over a transport its user supplies. Allocate sends
 * an unsigned request, feeds the challenge to Credentials, then repeats the request signed; both
 * go through Transact, which returns the answer with the matching transaction ID and puts other
 * arrivals in kept_. Receive empties kept_ before it reads the transport. buf_ and kept_ are
 * shared without a lock, so calls on one Client must not overlap.
 */
#include "turn/client/client.h"

#include "stun/hmac/hmac.h"
#include "turn/proto/channel_data.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace turn::client {

namespace {

// Room for the largest message a server sends: a STUN header and the most
// its 16-bit length field can announce.
constexpr size_t kReceiveBuffer = 20 + 0xFFFF;

}  // namespace

Credentials::Credentials(std::string user, std::string password, bool fingerprint)
    : user_(std::move(user)), password_(std::move(password)), fingerprint_(fingerprint) {}

bool Credentials::Learn(const stun::Message& challenge) {
  stun::Realm realm;
  stun::Nonce nonce;
  // Both attributes go into locals first, so an answer with a realm but no nonce leaves the old
  // realm, key and nonce in place.
  if (realm.GetFrom(challenge) || nonce.GetFrom(challenge)) return false;
  // The key depends on the realm but not on the nonce, so a challenge that only renews the nonce
  // skips the hash.
  if (key_.empty() || realm.Value != realm_) {
    realm_ = std::move(realm.Value);
    std::string text = user_ + ":" + realm_ + ":" + password_;
    const auto digest =
        stun::hmac::MD5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // The joined text holds the password in the clear; OPENSSL_cleanse wipes it where a plain
    // memset just before destruction could be optimized away.
    OPENSSL_cleanse(text.data(), text.size());
    key_.assign(digest.begin(), digest.end());
  }
  nonce_ = std::move(nonce.Value);
  return true;
}

common::Error BuildUnsignedAllocate(stun::Message& m, bool fingerprint) {
  return m.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                 turn::proto::RequestedTransport(turn::proto::ProtoUDP), fingerprint ? &stun::Fingerprint : nullptr);
}

int ErrorCode(const stun::Message& answer) {
  if (answer.Type.Class != stun::ClassErrorResponse) return 0;
  stun::ErrorCodeAttribute code;
  if (code.GetFrom(answer)) return -1;
  return static_cast<int>(code.Code);
}

common::Result<common::Addr> RelayedAddress(const stun::Message& answer) {
  turn::proto::RelayedAddress relayed;
  if (common::Error err = relayed.GetFrom(answer)) return common::Fail(err);
  return common::Addr::UDP(relayed.IP, relayed.Port);
}

Client::Client(Transport& transport, Credentials credentials)
    : transport_(transport), credentials_(std::move(credentials)) {}

common::Result<stun::Message> Client::Transact(const stun::Message& request, std::chrono::milliseconds timeout) {
  if (common::Error err = transport_.Send(request.Raw)) return common::Fail(err);
  buf_.resize(kReceiveBuffer);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // At least 1 ms is passed because left can be zero or negative once unrelated messages have
    // used up the time.
    common::Result<size_t> n = transport_.Receive(buf_, std::max(left, std::chrono::milliseconds(1)));
    if (!n) return common::Fail(n.error());
    const std::span<const uint8_t> got(buf_.data(), *n);
    stun::Message answer;
    // Write returns an error, so a false one means the bytes parsed as STUN. Bytes that do not
    // parse, or that carry another transaction ID, fall through to kept_.
    if (!answer.Write(got) && answer.TransactionID == request.TransactionID) return answer;
    kept_.emplace_back(got.begin(), got.end());
    // Tested after the message is kept and with the time taken before the read, so a stream of
    // unrelated messages cannot hold off the timeout, and the last of them is still there for
    // Receive.
    if (left.count() <= 0) return common::Fail(common::Error::NewTimeout("no answer"));
  }
}

common::Result<stun::Message> Client::Allocate() {
  stun::Message first;
  if (common::Error err = BuildUnsignedAllocate(first)) return common::Fail(err);
  auto challenge = Transact(first);
  if (!challenge) return challenge;
  if (!credentials_.Learn(*challenge)) return common::Fail(common::Error::New("the first Allocate was not challenged"));
  auto answer = Request(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP));
  if (answer && answer->Type.Class == stun::ClassSuccessResponse) {
    if (auto relayed = RelayedAddress(*answer)) relayed_ = *relayed;
  }
  return answer;
}

common::Error Client::SendIndication(const common::Addr& peer, std::span<const uint8_t> data) {
  stun::Message m;
  if (common::Error err = m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                                  turn::proto::PeerAddress(peer.ip, peer.port), turn::proto::Data(data))) {
    return err;
  }
  return transport_.Send(m.Raw);
}

common::Error Client::SendChannelData(uint16_t channel, std::span<const uint8_t> data) {
  turn::proto::ChannelData c;
  c.Number = channel;
  c.Data = data;
  c.Encode();
  return transport_.Send(c.Raw);
}

common::Result<std::vector<uint8_t>> Client::Receive(std::chrono::milliseconds timeout) {
  if (!kept_.empty()) {
    std::vector<uint8_t> d = std::move(kept_.front());
    kept_.pop_front();
    return d;
  }
  buf_.resize(kReceiveBuffer);
  common::Result<size_t> n = transport_.Receive(buf_, timeout);
  if (!n) return common::Fail(n.error());
  // Copied out because the next Receive or Transact overwrites buf_.
  return std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(*n));
}

}  // namespace turn::client
