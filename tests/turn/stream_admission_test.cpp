// The admission of stream connections on its own: the limits derived from
// the settings, the order of the refusals, what counts as one source, and
// that every place taken is given back.
#include "turn/stream_admission.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace turn {
namespace {

common::IP ParseIP(std::string_view text) { return common::IP::Parse(text).value(); }

TEST(StreamLimits, DerivedFromTheCapAndTheShare) {
  struct Case {
    size_t cap, perIP;
    StreamLimits want;  // connections, unframed, perSource, perSourceUnframed
  };
  constexpr size_t kNoShare = std::numeric_limits<size_t>::max();
  const std::vector<Case> cases = {
      {1024, 0, {1024, 512, 64, 64}},  // the program's default
      {50, 0, {50, 25, 5, 5}},
      {5, 0, {5, 2, 1, 1}},  // a tenth, but at least 1
      {1, 0, {1, 1, 1, 1}},  // half the cap, but at least 1
      {0, 0, {0, 0, 64, 64}},  // no cap: no budget, the share stays
      {50, 3, {50, 25, 3, 3}},
      // A share above the budget: one source still fills at most half of it.
      {50, 40, {50, 25, 40, 12}},
      {0, kNoShare, {0, 0, kNoShare, kNoShare}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << ", per IP " << c.perIP);
    const StreamLimits got = StreamLimits::Of(c.cap, c.perIP);
    EXPECT_EQ(got.connections, c.want.connections);
    EXPECT_EQ(got.unframed, c.want.unframed);
    EXPECT_EQ(got.perSource, c.want.perSource);
    EXPECT_EQ(got.perSourceUnframed, c.want.perSourceUnframed);
  }
}

TEST(StreamAdmission, OneSourceIsAnIPv4AddressOrAnIPv6Slash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::c000:201", "192.0.2.1", false},  // an IPv6 address is not the IPv4 one of its low bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(StreamAdmission::SourceOf(ParseIP(c.a)) == StreamAdmission::SourceOf(ParseIP(c.b)), c.same);

    StreamAdmission admission(StreamLimits::Of(0, 1));
    auto first = admission.Admit(ParseIP(c.a));
    ASSERT_TRUE(first.has_value());
    auto second = admission.Admit(ParseIP(c.b));
    EXPECT_EQ(second.has_value(), !c.same);
  }
}

// The source's share comes first, then the cap, then the unframed budget;
// a connection that delivered its first frame leaves the budget, and a
// source's entry goes with its last connection.
TEST(StreamAdmission, RefusalsAndReleases) {
  StreamAdmission admission(StreamLimits::Of(6, 2));  // budget 3, share 2, unframed share min(2, 1) = 1
  const auto a = ParseIP("192.0.2.1"), b = ParseIP("192.0.2.2"), c = ParseIP("192.0.2.3"),
             d = ParseIP("192.0.2.4");

  auto a1 = admission.Admit(a);
  ASSERT_TRUE(a1.has_value());
  auto refused = admission.Admit(a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, metrics::Refusal::kPerIP) << "its share of the unframed budget";
  EXPECT_EQ(refused.error().limit, 1u);

  a1->Framed();
  a1->Framed();  // once is what counts
  EXPECT_EQ(admission.Unframed(), 0u);
  auto a2 = admission.Admit(a);
  ASSERT_TRUE(a2.has_value());
  a2->Framed();
  refused = admission.Admit(a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, metrics::Refusal::kPerIP) << "its share of all connections";
  EXPECT_EQ(refused.error().limit, 2u);

  // b, c and d each hold an unframed place: the budget of 3 is full.
  std::vector<StreamAdmission::Ticket> held;
  for (const auto& ip : {b, c, d}) {
    auto t = admission.Admit(ip);
    ASSERT_TRUE(t.has_value());
    held.push_back(std::move(*t));
  }
  refused = admission.Admit(ParseIP("192.0.2.5"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, metrics::Refusal::kUnframed);
  EXPECT_EQ(refused.error().limit, 3u);

  held[0].Framed();
  auto e = admission.Admit(ParseIP("192.0.2.5"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(admission.Open(), 6u);
  refused = admission.Admit(ParseIP("192.0.2.6"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, metrics::Refusal::kCap);
  EXPECT_EQ(refused.error().limit, 6u);
  // A source at its share is named as the cause even when the server is full.
  EXPECT_EQ(admission.Admit(a).error().reason, metrics::Refusal::kPerIP);

  a1->Release();
  a1->Release();  // given back once
  EXPECT_EQ(admission.Open(), 5u);
  EXPECT_EQ(admission.Sources(), 5u);
  a2 = StreamAdmission::Ticket();  // moving over a ticket gives its place back
  EXPECT_EQ(admission.Sources(), 4u);
  held.clear();
  e = StreamAdmission::Ticket();
  EXPECT_EQ(admission.Open(), 0u);
  EXPECT_EQ(admission.Unframed(), 0u);
  EXPECT_EQ(admission.Sources(), 0u);
}

}  // namespace
}  // namespace turn
