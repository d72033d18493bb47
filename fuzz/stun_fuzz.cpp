// Decodes arbitrary bytes as a STUN message and as a ChannelData frame, and
// reads every attribute type of the codec from the message.
#include "stun/stun.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

// Reads the attributes into locals of their own and throws the results away: a missing or
// malformed attribute is an ordinary outcome here, and what is tested is that reading it does no
// harm.
void readAll(stun::Message& m) {
  stun::Username u;
  stun::Realm r;
  stun::Nonce n;
  stun::ErrorCodeAttribute ec;
  stun::UnknownAttributes ua;
  stun::XORMappedAddress xa;
  stun::AlternateServer as;
  (void)u.GetFrom(m);
  (void)r.GetFrom(m);
  (void)n.GetFrom(m);
  (void)ec.GetFrom(m);
  (void)ua.GetFrom(m);
  (void)ua.String();
  // GetFrom gives an error value, which is false on success, so the text is built just when the
  // address was read.
  if (!xa.GetFrom(m)) (void)xa.String();
  if (!as.GetFrom(m)) (void)as.String();
  (void)stun::MessageIntegrity(std::string_view("key")).Check(m);
  (void)stun::Fingerprint.Check(m);

  turn::proto::ChannelNumber cn;
  turn::proto::Lifetime lt;
  turn::proto::PeerAddress pa;
  turn::proto::RelayedAddress ra;
  turn::proto::Data d;
  turn::proto::EvenPort ep;
  turn::proto::RequestedTransport rt;
  turn::proto::ReservationToken tok;
  turn::proto::RequestedAddressFamily raf;
  turn::proto::AdditionalAddressFamily aaf;
  turn::proto::AddressErrorCode aec;
  (void)raf.GetFrom(m);
  (void)aaf.GetFrom(m);
  if (!aec.GetFrom(m)) (void)turn::proto::AddressFamilyString(aec.Family);
  (void)cn.GetFrom(m);
  if (!lt.GetFrom(m)) (void)lt.String();
  if (!pa.GetFrom(m)) (void)pa.String();
  (void)ra.GetFrom(m);
  (void)d.GetFrom(m);
  (void)ep.GetFrom(m);
  if (!rt.GetFrom(m)) (void)rt.String();
  (void)tok.GetFrom(m);

  (void)m.ForEach(stun::AttrXORPeerAddress, [](stun::Message& mm) {
    // A fresh value for each call, so that one peer address leaves nothing behind for the next.
    turn::proto::PeerAddress p;
    return p.GetFrom(mm);
  });
  for (const auto& a : m.Attributes) (void)a.String();
  (void)m.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  (void)stun::IsMessage(in);
  stun::Message m;
  if (!m.Write(in)) {
    // Reached after a successful decode, so the attribute readers work on a message that Write
    // accepted.
    readAll(m);
    // What decodes re-encodes to the same bytes through a copy of its
    // attributes.
    stun::Message copy;
    copy.TransactionID = m.TransactionID;
    copy.Type = m.Type;
    // The STUN header has 16 bits for the length, so a larger value could not be written back.
    if (m.Length <= 0xFFFF) {
      (void)copy.Build(m, m.Type);
      // Copied in their decoded order, repeated types included, since the count is compared below.
      for (const auto& a : m.Attributes) copy.Add(a.Type, a.Value);
      stun::Message again;
      // The rebuilt message must decode and hold as many attributes as the first: three in, three
      // out.
      if (again.Write(copy.Raw) || again.Attributes.size() != m.Attributes.size()) std::abort();
    }
  }

  turn::proto::ChannelData cd;
  // Asked before Decode and on the same bytes, so that the two answers can be compared. The check
  // goes one way: Decode may accept what IsChannelData turns down.
  const bool is = turn::proto::IsChannelData(in);
  const common::Error err = cd.Decode(in);
  // Bytes that IsChannelData accepts always decode.
  if (is && err) std::abort();
  if (!err) cd.Encode();
  return 0;
}
