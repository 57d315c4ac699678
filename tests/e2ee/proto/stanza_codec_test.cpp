#include "e2ee/proto/stanza_codec.h"

#include <gtest/gtest.h>

namespace corvane::e2ee::proto {
namespace {

using pb::wire::Stanza;

std::vector<uint8_t> Raw(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(StanzaCodecTest, EncodeSetsVersionAndRoundTrips) {
  Stanza st;
  st.set_version(9);  // overwritten: the codec writes only its own version
  st.set_id(5);
  auto* send = st.mutable_messagesend();
  send->set_messageid("1700000000000000001");
  send->set_chat("100@msgr");
  auto* p = send->add_participants();
  p->set_device("100:2@msgr");
  p->set_type(pb::wire::PKMSG);
  p->set_ciphertext(std::string(200, '\x01'));

  auto bytes = EncodeStanza(st);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  // Field 1 (version) comes first, as a varint 1.
  ASSERT_GE(bytes->size(), 2u);
  EXPECT_EQ((*bytes)[0], 0x08);
  EXPECT_EQ((*bytes)[1], 0x01);

  auto back = DecodeStanza(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->version(), 1u);
  EXPECT_EQ(back->id(), 5u);
  ASSERT_EQ(back->body_case(), Stanza::kMessageSend);
  EXPECT_EQ(back->messagesend().participants(0).type(), pb::wire::PKMSG);
}

TEST(StanzaCodecTest, DecodeRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const core::Error* sentinel;
    std::string text;
  } cases[] = {
      {"empty", {}, &ErrStanzaEmpty(), "stanza is empty"},
      {"version 2", Raw({0x08, 0x02, 0x10, 0x01}), &ErrStanzaVersion(), "unsupported stanza version 2"},
      {"no version", Raw({0x10, 0x01}), &ErrStanzaVersion(), "unsupported stanza version 0"},
      {"truncated", Raw({0x08, 0x01, 0x52, 0x05, 0x01}), &ErrStanzaMalformed(), "invalid stanza"},
      {"wire type 7", Raw({0x0f}), &ErrStanzaMalformed(), "invalid stanza"},
      {"too large", std::vector<uint8_t>(kMaxStanzaSize + 1, 0), &ErrStanzaTooLarge(), "stanza too large"},
  };
  for (const auto& c : cases) {
    auto r = DecodeStanza(c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(core::Is(r.error(), *c.sentinel)) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

TEST(StanzaCodecTest, UnknownBodyDecodesAsNotSet) {
  // Version 1 and a field number no body uses (field 200, varint 1): a newer
  // peer's body kind, which the caller must answer or acknowledge.
  auto r = DecodeStanza(Raw({0x08, 0x01, 0xc0, 0x0c, 0x01}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body_case(), Stanza::BODY_NOT_SET);
}

TEST(StanzaCodecTest, SizeBoundIsInclusive) {
  Stanza st;
  auto* d = st.mutable_messagedelivery();
  d->set_groupciphertext(std::string(16, 'x'));
  // Grow the ciphertext until the encoded stanza is exactly the bound.
  const size_t overhead = EncodeStanza(st)->size() - 16;
  size_t n = kMaxStanzaSize - overhead;
  d->set_groupciphertext(std::string(n, 'x'));
  // The length prefix grew by a few bytes; shrink to land on the bound.
  while (EncodeStanza(st).ok() == false || EncodeStanza(st)->size() > kMaxStanzaSize) {
    d->set_groupciphertext(std::string(--n, 'x'));
  }
  auto at = EncodeStanza(st);
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(DecodeStanza(*at).ok());

  d->set_groupciphertext(std::string(n + (kMaxStanzaSize - at->size()) + 1, 'x'));
  auto over = EncodeStanza(st);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(core::Is(over.error(), ErrStanzaTooLarge()));
}

}  // namespace
}  // namespace corvane::e2ee::proto
