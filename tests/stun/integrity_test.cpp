/*
 * Exercises signing and verifying of STUN messages with published vectors, messages built here,
 * and the HMAC, MD5 and CRC helpers beneath them. Bytes reach a Message through Write, which
 * decodes them, or through Build and Add; the checks then compare what the message carries with a
 * value recomputed from its bytes. An Error tests true on failure, so ASSERT_FALSE or EXPECT_FALSE
 * around a call means that it succeeded. OpenSSL's HMAC is the second opinion where no published
 * digest is at hand. MESSAGE-INTEGRITY has to precede FINGERPRINT, which has to come last.
 */
#include "stun/integrity.h"

#include "stun/attributes.h"
#include "stun/fingerprint.h"
#include "stun/hex.h"
#include "stun/hmac/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace stun {
namespace {

using testutil::Bytes;
using testutil::Hex;
using testutil::ToHex;

// RFC 5769 test vectors.
const std::vector<uint8_t> kRequest = Hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");

// The first attribute is 11 bytes long and padded with 0x20, not zero. The signature covers
// padding as it was sent, so these bytes must not be normalized.
const std::vector<uint8_t> kIPv4Response = Hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");

const std::vector<uint8_t> kIPv6Response = Hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

// The length 0x60 is 96: 24 bytes of username, 32 of nonce, 16 of realm and 24 of
// MESSAGE-INTEGRITY. No FINGERPRINT follows.
const std::vector<uint8_t> kLongTermRequest = Hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

// Six characters of three UTF-8 bytes each make the 18 (0x12) bytes announced in kLongTermRequest.
// The escapes keep them independent of the source encoding.
const std::string kUsernameUTF8 = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// A long-term key is the 16-byte MD5 digest of "username:realm:password", whereas the short-term
// vectors use the password bytes directly.
std::vector<uint8_t> longTermKey() {
  const std::string s = kUsernameUTF8 + ":example.org:TheMatrIX";
  const auto k = hmac::MD5(Bytes(s));
  return {k.begin(), k.end()};
}

struct Vector {
  const char* name;
  // Not owned: points at one of the constants above, which outlive every Vector.
  const std::vector<uint8_t>* raw;
  std::vector<uint8_t> key;
  bool fingerprint;
  const char* mapped;  // nullptr: no XOR-MAPPED-ADDRESS
};

std::vector<Vector> vectors() {
  // Bytes gives only a view; the trip through hex text turns it into an owned vector, here a
  // 22-byte key.
  const auto shortTerm = Hex(ToHex(Bytes("VOkJxbRl1RmTxUk/WvJxBt")));
  return {
      {"sample request", &kRequest, shortTerm, true, nullptr},
      {"IPv4 response", &kIPv4Response, shortTerm, true, "192.0.2.1:32853"},
      {"IPv6 response", &kIPv6Response, shortTerm, true, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"long-term request", &kLongTermRequest, longTermKey(), false, nullptr},
  };
}

TEST(RFC5769, VectorsDecodeAndVerify) {
  for (const auto& v : vectors()) {
    Message m;
    ASSERT_FALSE(m.Write(*v.raw)) << v.name;
    // The HMAC is computed with a header length that ends at MESSAGE-INTEGRITY. The sample request
    // announces 0x58 = 88 bytes, of which FINGERPRINT takes 8, so its signature was made with 80
    // in the header.
    const MessageIntegrity mi(v.key);
    EXPECT_FALSE(mi.Check(m)) << v.name;
    EXPECT_EQ(m.Raw, *v.raw) << v.name << ": Check must restore the header";
    if (v.fingerprint) {
      EXPECT_FALSE(Fingerprint.Check(m)) << v.name;
    }
    if (v.mapped != nullptr) {
      XORMappedAddress a;
      ASSERT_FALSE(a.GetFrom(m)) << v.name;
      EXPECT_EQ(a.String(), v.mapped) << v.name;
    }
  }
}

TEST(RFC5769, LongTermRequestAttributes) {
  Message m;
  ASSERT_FALSE(m.Write(kLongTermRequest));
  Username u;
  Realm r;
  Nonce n;
  ASSERT_FALSE(u.GetFrom(m));
  ASSERT_FALSE(r.GetFrom(m));
  ASSERT_FALSE(n.GetFrom(m));
  EXPECT_EQ(u.String(), kUsernameUTF8);
  EXPECT_EQ(r.String(), "example.org");
  EXPECT_EQ(n.String(), "f//499k954d6OL34oL9FSTvy64sA");
}

TEST(RFC5769, OneChangedByteFailsEachCheck) {
  for (const auto& v : vectors()) {
    // One byte in the first attribute's value, one in the transaction ID,
    // one in the MESSAGE-INTEGRITY value itself.
    Message probe;
    ASSERT_FALSE(probe.Write(*v.raw));
    // Value is a view into probe.Raw, so the pointer difference is its offset in the packet. In
    // the sample request that is 80: 20 bytes of header, 56 of earlier attributes and 4 of
    // attribute header.
    const size_t miOffset =
        static_cast<size_t>(probe.Attributes.Get(AttrMessageIntegrity)->Value.data() - probe.Raw.data());
    // Values start at 20 + 4 = 24, so 25 is the second byte of the first one. None of the three
    // offsets hits a type, a length or the cookie; the packet still decodes and only the checks
    // can reject it.
    for (size_t at : {size_t{25}, size_t{10}, miOffset + 3}) {
      // A new copy each time, so that exactly one byte differs from the vector.
      auto raw = *v.raw;
      raw[at] ^= 0x01;
      Message m;
      ASSERT_FALSE(m.Write(raw)) << v.name << " @" << at;
      EXPECT_EQ(MessageIntegrity(v.key).Check(m), ErrIntegrityMismatch) << v.name << " @" << at;
      if (v.fingerprint) {
        EXPECT_EQ(Fingerprint.Check(m), ErrFingerprintMismatch) << v.name << " @" << at;
      }
    }
    // And a wrong key.
    Message m;
    ASSERT_FALSE(m.Write(*v.raw));
    auto key = v.key;
    key[0] ^= 0x80;
    EXPECT_EQ(MessageIntegrity(key).Check(m), ErrIntegrityMismatch) << v.name;
  }
}

// HMAC-SHA1 by OpenSSL's own HMAC(), as an independent reference.
std::string referenceHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t out[20];
  unsigned int n = 0;
  // data() of an empty vector may be null, so a zero-length key is passed with a real address
  // instead.
  static const uint8_t none = 0;
  HMAC(EVP_sha1(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return ToHex(std::span<const uint8_t>(out, n));
}

TEST(Integrity, SignsOverTheHeaderWithTheFinalLength) {
  Message m;
  // m is passed to its own Build as the setter that supplies the transaction ID, which keeps these
  // bytes in the header.
  m.TransactionID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  // 12 bytes of attributes before the signature.
  ASSERT_FALSE(m.Build(m, BindingRequest, RawAttribute(AttrData, Hex("0102030405060708"))));
  ASSERT_FALSE(MessageIntegrity(key).AddTo(m));
  // 4 + 8 bytes of data attribute plus 4 + 20 of signature make 36, and the 20-byte header brings
  // Raw to 56. The signature's own header therefore starts at 20 + 12 = 32 and its digest at 36.
  EXPECT_EQ(m.Length, 36u);
  ASSERT_EQ(m.Raw.size(), 56u);
  EXPECT_EQ(ToHex(std::span(m.Raw).subspan(32, 4)), "00080014");
  // The signed bytes stop before the MESSAGE-INTEGRITY header, yet their length field already
  // counts that attribute.
  auto covered = std::vector<uint8_t>(m.Raw.begin(), m.Raw.begin() + 32);
  EXPECT_EQ(covered[3], 36);
  EXPECT_EQ(ToHex(std::span(m.Raw).subspan(36)), referenceHMAC(key, covered));
}

TEST(Integrity, RoundTripWithAndWithoutFingerprint) {
  const auto key = hmac::MD5(Bytes("user:realm:pass"));
  for (bool withFingerprint : {false, true}) {
    Message m;
    // Setters run in the order given, so MessageIntegrity must stand before Fingerprint; the
    // reverse is refused.
    Error err = withFingerprint ? m.Build(TransactionID, NewType(MethodAllocate, ClassRequest), Username("user"),
                                          Realm("realm"), Nonce("nonce"), MessageIntegrity(key), Fingerprint)
                                : m.Build(TransactionID, NewType(MethodAllocate, ClassRequest), Username("user"),
                                          Realm("realm"), Nonce("nonce"), MessageIntegrity(key));
    ASSERT_FALSE(err);
    Message d;
    ASSERT_FALSE(d.Write(m.Raw));
    EXPECT_FALSE(MessageIntegrity(key).Check(d)) << withFingerprint;
    EXPECT_EQ(MessageIntegrity(std::string_view("other")).Check(d), ErrIntegrityMismatch);
    // Compared after one passing and one failing Check: neither may leave the message changed.
    EXPECT_EQ(d.Raw, m.Raw);
    // The built message itself verifies too (its values stay in its Raw).
    EXPECT_FALSE(MessageIntegrity(key).Check(m));
    if (withFingerprint) {
      EXPECT_FALSE(Fingerprint.Check(d));
    }
  }
}

TEST(Integrity, RefusesToFollowFingerprint) {
  Message m;
  ASSERT_FALSE(m.Build(TransactionID, BindingRequest, Fingerprint));
  const auto before = m.Raw;
  const auto length = m.Length;
  // Signing involves the length in the header, so a refusal has to come without a trace in the
  // bytes, the length or the attribute list.
  EXPECT_EQ(MessageIntegrity(std::string_view("k")).AddTo(m), ErrFingerprintBeforeIntegrity);
  EXPECT_EQ(m.Raw, before);
  EXPECT_EQ(m.Length, length);
  EXPECT_EQ(m.Attributes.size(), 1u);
}

TEST(Integrity, CheckFailures) {
  Message m;
  ASSERT_FALSE(m.Build(TransactionID, BindingRequest, Realm("r")));
  Message d;
  ASSERT_FALSE(d.Write(m.Raw));
  EXPECT_EQ(MessageIntegrity(std::string_view("k")).Check(d), ErrAttributeNotFound);

  // A 16-byte MESSAGE-INTEGRITY never verifies; the header is restored.
  m.Add(AttrMessageIntegrity, std::vector<uint8_t>(16, 0));
  ASSERT_FALSE(d.Write(m.Raw));
  // 16 bytes cannot equal a 20-byte digest; this counts as a mismatch, not as a size error.
  EXPECT_EQ(MessageIntegrity(std::string_view("k")).Check(d), ErrIntegrityMismatch);
  EXPECT_EQ(d.Raw, m.Raw);

  // An empty MESSAGE-INTEGRITY followed by another attribute.
  ASSERT_FALSE(m.Build(TransactionID, BindingRequest, RawAttribute(AttrMessageIntegrity, {}), Fingerprint));
  ASSERT_FALSE(d.Write(m.Raw));
  // The attribute is present, so an empty value gives a mismatch where the first case above gave
  // "not found".
  EXPECT_EQ(MessageIntegrity(std::string_view("k")).Check(d), ErrIntegrityMismatch);
  EXPECT_EQ(d.Raw, m.Raw);
}

// What a reader may still see once the integrity has verified: the signed
// attributes, MESSAGE-INTEGRITY, and a FINGERPRINT only right after it.
TEST(Integrity, DropUnsignedAttributesKeepsTheSignedPart) {
  const std::vector<uint8_t> v{0, 0, 0, 0};
  const auto MI = AttrMessageIntegrity, FP = AttrFingerprint, L = AttrType(0x000D), U = AttrUsername;
  // Types in the order they are added, then those expected to remain. In {U, MI, L, FP} the
  // attribute right after MI is not FINGERPRINT, so everything after MI goes, the later
  // FINGERPRINT included.
  struct Case {
    std::vector<AttrType> in, out;
  } cases[] = {
      {{U, MI}, {U, MI}},
      {{U, MI, FP}, {U, MI, FP}},
      {{U, MI, L}, {U, MI}},
      {{U, MI, L, FP}, {U, MI}},
      {{U, MI, FP, L}, {U, MI, FP}},
      {{U, MI, MI, L}, {U, MI}},
      {{U, L}, {U, L}},  // nothing signed: left alone
  };
  for (const auto& c : cases) {
    Message m;
    ASSERT_FALSE(m.Build(TransactionID, BindingRequest));
    // Every attribute gets the same four zero bytes, even the signature: what is dropped depends
    // on type and position alone.
    for (AttrType t : c.in) m.Add(t, v);
    const auto raw = m.Raw;
    DropUnsignedAttributes(m);
    std::vector<AttrType> got;
    for (const auto& a : m.Attributes) got.push_back(a.Type);
    EXPECT_EQ(got, c.out) << c.in.size();
    // Only the decoded list is trimmed; the packet bytes stay as received.
    EXPECT_EQ(m.Raw, raw);
  }
}

TEST(Integrity, KeysOfEveryLengthMatchTheReference) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  // 63, 64 and 65 surround SHA-1's 64-byte block, past which HMAC replaces the key by its digest.
  for (size_t keyLen : {0, 1, 16, 20, 63, 64, 65, 100, 200}) {
    std::vector<uint8_t> key(keyLen);
    for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(i + 7);
    // SHA-1 appends at least 9 bytes, so 55 bytes just fill a block, 56 spill into another, and
    // 119 just fill two.
    for (size_t dataLen : {0, 1, 55, 56, 64, 119, 300}) {
      auto d = std::span<const uint8_t>(data).first(dataLen);
      EXPECT_EQ(ToHex(newHMAC(key, d)), referenceHMAC(key, d)) << keyLen << "/" << dataLen;
    }
    // A long key is kept as its digest, which gives the same HMAC.
    const MessageIntegrity mi(key);
    EXPECT_EQ(mi.Key().size(), keyLen > 64 ? 20u : keyLen);
    // The text reports the length of the key as given: a 200-byte key is held as 20 bytes but
    // still prints 200.
    EXPECT_EQ(mi.String(), fmt::format("KEY: {} bytes", keyLen));
  }
}

TEST(HMACState, WriteSumResetAndReuse) {
  const auto key = Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  hmac::HMAC h(key);
  h.Write(Bytes("Hi "));
  h.Write(Bytes("There"));
  // Sum appends to its argument, so the 0xAA already there must survive in front of the digest.
  // That is also why again is cleared before each reuse.
  std::vector<uint8_t> out = {0xAA};
  h.Sum(out);
  // RFC 2202 test case 1.
  EXPECT_EQ(ToHex(out), "aab617318655057264e28bc0b6fb378c8ef146be00");
  // Sum leaves the running hash alone; Reset starts over with the same key.
  std::vector<uint8_t> again;
  EXPECT_EQ(ToHex(h.Sum(again)), "b617318655057264e28bc0b6fb378c8ef146be00");
  h.Reset();
  h.Write(Bytes("Hi There"));
  again.clear();
  EXPECT_EQ(ToHex(h.Sum(again)), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(h.Size(), 20u);
  EXPECT_EQ(h.BlockSize(), 64u);
  // RFC 2202 test case 6: an 80-byte key.
  h.resetTo(std::vector<uint8_t>(80, 0xaa));
  h.Write(Bytes("Test Using Larger Than Block-Size Key - Hash Key First"));
  again.clear();
  EXPECT_EQ(ToHex(h.Sum(again)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(HMACPool, ConcurrentUseGivesCorrectDigests) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      // Each thread has its own key, so any hash state mixed up between threads shows as a wrong
      // digest.
      const std::vector<uint8_t> key(16, static_cast<uint8_t>(t));
      const auto data = Bytes("concurrent message bytes");
      const std::string want = referenceHMAC(key, data);
      for (int i = 0; i < 500; ++i) {
        // Failures are counted atomically and asserted once after the joins, over 4 * 500 = 2000
        // digests.
        if (ToHex(newHMAC(key, data)) != want) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(HMACHelpers, EqualAndDigests) {
  EXPECT_TRUE(hmac::Equal(Hex("0102"), Hex("0102")));
  EXPECT_FALSE(hmac::Equal(Hex("0102"), Hex("0103")));
  EXPECT_FALSE(hmac::Equal(Hex("0102"), Hex("010203")));
  EXPECT_TRUE(hmac::Equal({}, {}));
  EXPECT_EQ(ToHex(hmac::MD5(Bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ToHex(hmac::SHA1(Bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_FALSE(checkHMAC(Hex("01"), Hex("01")));
  EXPECT_EQ(checkHMAC(Hex("01"), Hex("02")), ErrIntegrityMismatch);
}

TEST(HMACDeathTest, WrongSizesStopTheProgram) {
  hmac::HMAC h(Hex("00"));
  // The HMAC here has digest size 20 and block size 64, so asking for 32 must abort. EXPECT_DEATH
  // runs the call in a child process, and the test run goes on.
  EXPECT_DEATH(hmac::assertHMACSize(h, 32, 64), "BUG: hmac size invalid");
}

TEST(FingerprintTest, ValueAndPlacement) {
  // The CRC-32 of "abc" is 0x352441C2; XORed with STUN's constant 0x5354554E it gives 0x6670148C.
  EXPECT_EQ(FingerprintValue(Bytes("abc")), 0x6670148Cu);

  Message m;
  ASSERT_FALSE(m.Build(TransactionID, BindingSuccess, XORMappedAddress(common::IP::V4(10, 0, 0, 1), 5000),
                       Fingerprint));
  ASSERT_GE(m.Raw.size(), 8u);
  const auto tail = std::span(m.Raw).last(8);
  EXPECT_EQ(ToHex(tail.first(4)), "80280004");
  EXPECT_EQ(m.Length, 20u);
  EXPECT_EQ(m.Raw[3], 20);
  // The CRC covers everything before the 8-byte attribute, including a header length (12 + 8 = 20)
  // that already counts it.
  const uint32_t want = FingerprintValue(std::span(m.Raw).first(m.Raw.size() - 8));
  EXPECT_EQ(ToHex(tail.last(4)), fmt::format("{:08x}", want));
  EXPECT_FALSE(Fingerprint.Check(m));

  // FINGERPRINT that is not the last attribute does not verify.
  m.Add(AttrSoftware, Bytes("x"));
  Message d;
  ASSERT_FALSE(d.Write(m.Raw));
  EXPECT_EQ(Fingerprint.Check(d), ErrFingerprintMismatch);

  ASSERT_FALSE(m.Build(TransactionID, BindingSuccess));
  EXPECT_EQ(Fingerprint.Check(m), ErrAttributeNotFound);
  m.Add(AttrFingerprint, Hex("010203"));
  // A value that is not four bytes long is reported as a size error, not as a mismatch.
  EXPECT_EQ(Fingerprint.Check(m), ErrAttributeSizeInvalid);
}

}  // namespace
}  // namespace stun
