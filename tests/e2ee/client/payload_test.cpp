/*
 * Checks the pure steps an inbound delivery goes through, without a client, store or server: field
 * checks on the wire message, unpadding, decoding of the nested application layers, and the key
 * that recognises a redelivery. The tests build valid input and then spoil one thing at a time, so
 * an expected error can have only one cause. Error texts are compared in full, so rewording one in
 * the client breaks these tests.
 */
#include "e2ee/client/payload.h"

#include <gtest/gtest.h>

#include "e2ee/proto/subprotocol.h"

namespace corvane::e2ee::client {
namespace {

namespace wire = pb::wire;

TEST(PayloadTest, PaddingRoundTripsAndRefusesEveryBadForm) {
  const Bytes data = {1, 2, 3};
  // Steps of 17 give 0, 17, 34 up to 255, whose remainders by 16 run through 0 to 15 once each, so
  // every padding length is tried while the upper bits vary too.
  for (int r = 0; r < 256; r += 17) {
    Bytes p = Pad(data, static_cast<uint8_t>(r));
    // For r = 34 that is 3 + 1 + 2 = 6 bytes. At least one byte is added, so the last byte is
    // always padding.
    EXPECT_EQ(p.size(), data.size() + 1 + r % 16);
    auto u = Unpad(p);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, data);
  }
  // The last byte states the padding length: 0 is never produced, 17 exceeds the maximum of 16,
  // and every padding byte must repeat the same value.
  struct Case {
    Bytes in;
    const char* err;
  } cases[] = {
      {{}, "empty plaintext"},
      {{1, 2, 0}, "invalid padding"},
      {{1, 2, 17}, "invalid padding"},
      {{3, 3}, "invalid padding"},        // longer than the input
      {{1, 2, 3, 2, 3, 3}, "invalid padding"},  // differing padding bytes
  };
  for (const auto& tc : cases) EXPECT_EQ(Unpad(tc.in).error().Text(), tc.err);
  // The whole input may be padding.
  EXPECT_TRUE(Unpad(Bytes{2, 2})->empty());
}

TEST(PayloadTest, DevicePlaintextAndApplicationDecoding) {
  pb::Armadillo arm;
  pb::MessageApplication ma;
  *ma.mutable_payload()->mutable_armadillo() = *proto::EncodeSubProtocol(arm);
  // Metadata sits on the envelope beside the payload, so it must survive decoding whichever
  // application kind is inside.
  ma.mutable_metadata()->mutable_quotedmessage()->set_stanzaid("q1");
  wire::DevicePlaintext dp;
  dp.set_version(1);
  *dp.mutable_application() = *proto::EncodeSubProtocol(ma);
  const std::string s = dp.SerializeAsString();
  auto decoded = DecodeDevicePlaintext(Pad({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, 3));
  ASSERT_TRUE(decoded.ok());
  auto app = DecodeApplication(decoded->application());
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE(std::holds_alternative<pb::Armadillo>(app->application));
  EXPECT_EQ(app->envelope.metadata().quotedmessage().stanzaid(), "q1");

  // Wrong versions are refused at each level.
  dp.set_version(2);
  // Serialized again because `s` still holds version 1; the padding is valid, so only the version
  // can be refused.
  const std::string s2 = dp.SerializeAsString();
  EXPECT_EQ(DecodeDevicePlaintext(Pad({reinterpret_cast<const uint8_t*>(s2.data()), s2.size()}, 0)).error().Text(),
            "unsupported device plaintext version 2");
  // Here the outer wrapper has the wrong version; below, the outer one is right and the inner one
  // wrong. Both must lead to the same sentinel error, which core::Is finds even when it is
  // wrapped.
  auto sp = *proto::EncodeSubProtocol(ma, 2);
  EXPECT_TRUE(core::Is(DecodeApplication(sp).error(), proto::ErrSubProtocolVersion()));
  pb::MessageApplication inner_bad;
  *inner_bad.mutable_payload()->mutable_consumerapplication() = *proto::EncodeSubProtocol(arm, 3);
  EXPECT_TRUE(core::Is(DecodeApplication(*proto::EncodeSubProtocol(inner_bad)).error(), proto::ErrSubProtocolVersion()));
  // No application kind: "none".
  auto none = DecodeApplication(*proto::EncodeSubProtocol(pb::MessageApplication()));
  // A message without a known application is no error: it decodes to OtherApplication, so it can
  // still be reported and acknowledged.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(std::get<OtherApplication>(none->application).kind, "none");
}

TEST(PayloadTest, DeliveryChecks) {
  // Returns a fresh valid delivery on each call, so one case's mutation cannot leak into the next.
  auto good = [] {
    wire::MessageDelivery d;
    d.set_queueid(1);
    d.set_messageid("42");
    d.set_sender("200:1@msgr");
    d.set_chat("100@msgr");
    d.mutable_pairwise()->set_type(wire::PKMSG);
    d.mutable_pairwise()->set_ciphertext("c");
    return d;
  };
  auto ok = CheckDelivery(good());
  ASSERT_TRUE(ok.ok());
  // PKMSG becomes 3, libsignal's number for a pre-key message.
  EXPECT_EQ(ok->pairwise_type, 3);
  EXPECT_EQ(ok->sender.device, 1);
  // Each mutation breaks one rule of the valid delivery. The group case only adds a group
  // ciphertext: the chat 100@msgr is a user, not a group.
  struct Case {
    const char* name;
    std::function<void(wire::MessageDelivery&)> mutate;
    const char* err;
  } cases[] = {
      {"empty id", [](auto& d) { d.set_messageid(""); }, "malformed delivery: message id"},
      {"long id", [](auto& d) { d.set_messageid(std::string(129, '1')); }, "malformed delivery: message id"},
      {"control byte", [](auto& d) { d.set_messageid("a\n"); }, "malformed delivery: message id"},
      {"sender server", [](auto& d) { d.set_sender("200:1@s.whatsapp.net"); }, "malformed delivery: sender"},
      {"sender text", [](auto& d) { d.set_sender("200:x@msgr"); }, "malformed delivery: sender"},
      {"no ciphertext", [](auto& d) { d.clear_pairwise(); }, "malformed delivery: no ciphertext"},
      {"type", [](auto& d) { d.mutable_pairwise()->set_type(wire::CIPHERTEXT_TYPE_UNKNOWN); },
       "malformed delivery: pairwise type"},
      {"big", [](auto& d) { d.mutable_pairwise()->set_ciphertext(std::string(70001, 'x')); },
       "malformed delivery: pairwise ciphertext"},
      {"group outside a group", [](auto& d) { d.set_groupciphertext("g"); }, "malformed delivery: group chat"},
  };
  for (const auto& tc : cases) {
    auto d = good();
    tc.mutate(d);
    EXPECT_EQ(CheckDelivery(d).error().Text(), tc.err) << tc.name;
  }
}

TEST(PayloadTest, DeliveryKeyCoversSenderIdAndBothCiphertexts) {
  wire::MessageDelivery d;
  d.set_queueid(1);
  d.set_messageid("42");
  d.set_sender("200:1@msgr");
  d.mutable_pairwise()->set_type(wire::MSG);
  d.mutable_pairwise()->set_ciphertext("c");
  const std::string k = DeliveryKey(d);
  EXPECT_EQ(k.size(), 32u);
  auto other = d;
  other.set_queueid(9);  // a redelivery under another queue id is the same delivery
  // The server's timestamp may differ between deliveries as well, so it must not enter the key, or
  // a redelivered message would be handed over twice.
  other.set_servertimestampms(5);
  EXPECT_EQ(DeliveryKey(other), k);
  // Each of these makes a different message. Were one left out of the key, a new message could
  // pass for a duplicate and be acknowledged without an event.
  std::vector<std::function<void(wire::MessageDelivery&)>> changes = {
      [](auto& x) { x.set_messageid("43"); },
      [](auto& x) { x.set_sender("200:2@msgr"); },
      [](auto& x) { x.mutable_pairwise()->set_type(wire::PKMSG); },
      [](auto& x) { x.mutable_pairwise()->set_ciphertext("d"); },
      [](auto& x) { x.set_groupciphertext("g"); },
  };
  for (auto& ch : changes) {
    auto x = d;
    ch(x);
    EXPECT_NE(DeliveryKey(x), k);
  }
}

}  // namespace
}  // namespace corvane::e2ee::client
