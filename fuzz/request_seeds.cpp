// Writes the seed corpus of request_fuzz into the directory given: sequences
// of valid requests, signed for the fixed user under each source's nonce (or
// marked to be signed by the target), that walk allocations, permissions,
// channels and reservations through their lives.
//
//   request_seeds DIR
#include "request_fuzz.h"

#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace requestfuzz;
using Bytes = std::vector<uint8_t>;

const common::IP kPeer = common::IP::V4(198, 51, 100, 1);
const common::IP kPeer6 = *common::IP::Parse("2001:db8::99");

stun::MessageType Request(stun::Method m) { return stun::NewType(m, stun::ClassRequest); }

struct Record {
  uint8_t control;
  Bytes datagram;
};

// A record from the source `control` of a message of `type` with the
// attributes, signed for the fixed user under that source's nonce.
template <typename... S>
Record Signed(uint8_t control, stun::MessageType type, const S&... attrs) {
  stun::Message m;
  if (m.Build(stun::TransactionID, type, attrs..., stun::Username(kUser), stun::Realm(kRealm),
              stun::Nonce(Nonce(control)), stun::MessageIntegrity(UserKey()))) {
    std::abort();
  }
  return {control, m.Raw};
}

template <typename... S>
Bytes Plain(stun::MessageType type, const S&... attrs) {
  stun::Message m;
  if (m.Build(stun::TransactionID, type, attrs...)) std::abort();
  return m.Raw;
}

Bytes ChannelData(uint16_t number, size_t n) {
  turn::proto::ChannelData c;
  const Bytes payload(n, 0x5A);
  c.Number = turn::proto::ChannelNumber(number);
  c.Data = payload;
  c.Encode();
  return c.Raw;
}

// An attribute without a value (DONT-FRAGMENT).
struct Flag {
  stun::AttrType type;
  common::Error AddTo(stun::Message& m) const {
    m.Add(type, {});
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  using turn::proto::ChannelNumber;
  using turn::proto::Data;
  using turn::proto::EvenPort;
  using turn::proto::Lifetime;
  using turn::proto::PeerAddress;
  using turn::proto::RequestedTransport;
  const RequestedTransport udp(turn::proto::ProtoUDP);
  const Bytes payload(40, 0xA5);
  const auto send = stun::NewType(stun::MethodSend, stun::ClassIndication);

  // The whole life of one allocation, every request signed in the seed.
  const std::vector<Record> life = {
      {0, Plain(Request(stun::MethodAllocate), udp)},
      Signed(0, Request(stun::MethodAllocate), udp),
      Signed(0, Request(stun::MethodRefresh), Lifetime(std::chrono::seconds(300))),
      Signed(0, Request(stun::MethodCreatePermission), PeerAddress(kPeer, 5000)),
      {0, Plain(send, PeerAddress(kPeer, 5000), Data(payload))},
      Signed(0, Request(stun::MethodChannelBind), ChannelNumber(0x4000), PeerAddress(kPeer, 5001)),
      {0, ChannelData(0x4000, 40)},
      {0, ChannelData(0x4000, 3)},
      Signed(0, Request(stun::MethodChannelBind), ChannelNumber(0x4000), PeerAddress(kPeer, 5001)),
      Signed(0, Request(stun::MethodRefresh), Lifetime(std::chrono::seconds(0))),
      {0, ChannelData(0x4000, 8)},
  };

  const std::vector<std::pair<std::string, std::vector<Record>>> seeds = {
      {"binding", {{0, Plain(stun::BindingRequest)}, {3, Plain(stun::BindingRequest)}}},
      {"life", life},
      // The same, every request left for the target to sign.
      {"life-signed-by-target",
       [&] {
         std::vector<Record> r;
         for (const auto& rec : life) {
           stun::Message m;
           if (m.Write(rec.datagram) || !m.Contains(stun::AttrMessageIntegrity)) {
             r.push_back(rec);
             continue;
           }
           Bytes bare;
           stun::Message plain;
           if (plain.Build(m, m.Type)) std::abort();
           for (const auto& a : m.Attributes) {
             if (a.Type == stun::AttrUsername || a.Type == stun::AttrRealm || a.Type == stun::AttrNonce ||
                 a.Type == stun::AttrMessageIntegrity) {
               continue;
             }
             plain.Add(a.Type, a.Value);
           }
           r.push_back({static_cast<uint8_t>(rec.control | kSign), plain.Raw});
         }
         return r;
       }()},
      // Two clients, one allocation each; the second reaches for the first's.
      {"two-clients",
       {Signed(0, Request(stun::MethodAllocate), udp),
        Signed(2, Request(stun::MethodAllocate), udp, Lifetime(std::chrono::seconds(120))),
        Signed(2, Request(stun::MethodCreatePermission), PeerAddress(kPeer, 1), PeerAddress(kPeer6, 2)),
        Signed(1, Request(stun::MethodCreatePermission), PeerAddress(kPeer, 1)),
        {1, ChannelData(0x4001, 10)},
        Signed(0, Request(stun::MethodAllocate), udp),
        Signed(3, Request(stun::MethodAllocate), udp),
        Signed(3, Request(stun::MethodChannelBind), ChannelNumber(0x7FFF), PeerAddress(kPeer6, 9)),
        {3, ChannelData(0x7FFF, 0)}}},
      // EVEN-PORT with a reservation, and the requests it must refuse.
      {"even-port",
       {Signed(0, Request(stun::MethodAllocate), udp, EvenPort{true}),
        Signed(1, Request(stun::MethodAllocate), udp,
               turn::proto::ReservationToken(std::span<const uint8_t>(Bytes(8, 'a')))),
        Signed(2, Request(stun::MethodAllocate), udp, EvenPort{false},
               turn::proto::ReservationToken(std::span<const uint8_t>(Bytes(8, 'b')))),
        Signed(3, Request(stun::MethodAllocate), udp, Flag{stun::AttrDontFragment}),
        Signed(3, Request(stun::MethodAllocate), RequestedTransport(turn::proto::Protocol{6}))}},
      // Address families: a dual allocation on an IPv4 relay, a Refresh
      // naming each family, and the combinations refused.
      {"families",
       {Signed(0, Request(stun::MethodAllocate), udp,
               turn::proto::AdditionalAddressFamily(turn::proto::AddressFamily::kIPv6)),
        Signed(0, Request(stun::MethodRefresh), turn::proto::RequestedAddressFamily(turn::proto::AddressFamily::kIPv6)),
        Signed(0, Request(stun::MethodRefresh), turn::proto::RequestedAddressFamily(turn::proto::AddressFamily::kIPv4)),
        Signed(1, Request(stun::MethodAllocate), udp,
               turn::proto::RequestedAddressFamily(turn::proto::AddressFamily::kIPv6)),
        Signed(2, Request(stun::MethodAllocate), udp, EvenPort{true},
               turn::proto::AdditionalAddressFamily(turn::proto::AddressFamily::kIPv6))}},
      // Credentials that fail: unknown user, stale or foreign nonce, another
      // source's nonce, no integrity, a bad one.
      {"refusals",
       {{0, Plain(Request(stun::MethodAllocate), udp, stun::Username("nobody"), stun::Realm(kRealm),
                  stun::Nonce(Nonce(0)), stun::MessageIntegrity(UserKey()))},
        {0, Plain(Request(stun::MethodAllocate), udp, stun::Username(kUser), stun::Realm(kRealm),
                  stun::Nonce(std::string(turn::server::kNonceLength, '0')), stun::MessageIntegrity(UserKey()))},
        {1, Plain(Request(stun::MethodAllocate), udp, stun::Username(kUser), stun::Realm(kRealm),
                  stun::Nonce(Nonce(0)), stun::MessageIntegrity(UserKey()))},
        {0, Plain(Request(stun::MethodAllocate), udp, stun::Username(kUser), stun::Realm(kRealm),
                  stun::Nonce(Nonce(0)), stun::MessageIntegrity(Bytes(16, 1)))},
        {0, Plain(Request(stun::MethodRefresh), stun::MessageIntegrity(UserKey()))},
        {0, Plain(stun::NewType(stun::MethodAllocate, stun::ClassIndication))}}},
  };

  for (const auto& [name, records] : seeds) {
    Bytes out;
    for (const auto& rec : records) AppendRecord(out, rec.control, rec.datagram);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                      static_cast<std::streamsize>(out.size()));
  }
  return 0;
}
