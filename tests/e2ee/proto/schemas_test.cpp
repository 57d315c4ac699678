// The schemas' fixed parts (identity lists, login enum values, 2003) are
// checked against bytes written out by hand, never against our own
// encoder's output; the rest round-trips.
#include <gtest/gtest.h>

#include <string>

#include "e2ee/proto/armadillo.pb.h"
#include "e2ee/proto/client_payload.pb.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/icdc.pb.h"
#include "e2ee/proto/message_application.pb.h"
#include "e2ee/proto/stanza.pb.h"
#include "e2ee/proto/wa_armadillo_xma.pb.h"
#include "e2ee/proto/wa_media_transport.pb.h"

namespace corvane::e2ee::pb {
namespace {

// Takes ints so that values of 0x80 and above can be listed without a narrowing error where char
// is signed. Appending one byte at a time also keeps zero bytes, which a C string would cut off.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(ICDCSchemaTest, IdentityListWireBytes) {
  ICDCIdentityList list;
  list.set_seq(3);
  list.set_timestamp(1700000000);
  list.add_devices(std::string(32, '\x11'));
  list.add_devices(std::string(32, '\x22'));
  list.set_signingdeviceindex(1);

  // A key byte is the field number shifted left by three, plus the wire type: 0x08 is field 1 and
  // 0x10 is field 2, both varints. The timestamp 1700000000 splits into seven-bit groups, lowest
  // first: 00, 62, 4f, 2a, 06. All but the last get the high bit set, giving 80 e2 cf aa 06.
  std::string want = Bytes({0x08, 0x03, 0x10, 0x80, 0xe2, 0xcf, 0xaa, 0x06});
  // 0x1a is field 3, length-delimited, and 0x20 is the length 32. A repeated bytes field is not
  // packed, so the key and length come again before the second device.
  want += Bytes({0x1a, 0x20}) + std::string(32, '\x11');
  want += Bytes({0x1a, 0x20}) + std::string(32, '\x22');
  // Here 0x20 is a key, not a length: field 4 as a varint, holding index 1.
  want += Bytes({0x20, 0x01});
  EXPECT_EQ(list.SerializeAsString(), want);

  SignedICDCIdentityList signed_list;
  signed_list.set_details(want);
  signed_list.set_signature(std::string(64, '\x7f'));
  // The inner list is 8 + 34 + 34 + 2 = 78 bytes. A length below 128 fits one varint byte, so the
  // cast is enough; a third device would make it 112, and a fourth would need a two-byte length.
  std::string signed_want = Bytes({0x0a, static_cast<int>(want.size())}) + want;
  signed_want += Bytes({0x12, 0x40}) + std::string(64, '\x7f');
  EXPECT_EQ(signed_list.SerializeAsString(), signed_want);
}

TEST(ICDCSchemaTest, FieldTypesAreSigned) {
  // seq is int32 and timestamp int64 (plain varints, not zigzag or fixed):
  // -1 is the ten-byte varint in both.
  ICDCIdentityList list;
  // A negative int32 is sign-extended to 64 bits before encoding. Nine bytes carry 63 bits and the
  // tenth carries the last one, whereas zigzag would encode -1 as the single byte 0x01.
  list.set_seq(-1);
  EXPECT_EQ(list.SerializeAsString(),
            Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  ICDCIdentityList parsed;
  // The timestamp is checked in the decoding direction, from handwritten bytes under key 0x10, so
  // this half does not depend on the encoder.
  ASSERT_TRUE(parsed.ParseFromString(Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
  EXPECT_EQ(parsed.timestamp(), -1);
}

TEST(ClientPayloadSchemaTest, LoginEnumValues) {
  // Enum values go on the wire as numbers, so renumbering one would still compile and round-trip
  // between our own builds, yet mean something else to a peer.
  EXPECT_EQ(ClientPayload::MESSENGER, 1);
  EXPECT_EQ(ClientPayload::WIFI_UNKNOWN, 1);
  EXPECT_EQ(ClientPayload::USER_ACTIVATED, 1);
  EXPECT_EQ(ClientPayload::UserAgent::BLUE_WEB, 32);
  EXPECT_EQ(ClientPayload::UserAgent::DEBUG, 3);
}

TEST(ClientPayloadSchemaTest, RoundTripKeepsEmptyAndFalseMembers) {
  ClientPayload p;
  p.set_username(100042);
  p.set_device(7);
  p.set_fbcat("cat");
  p.set_fbuseragent(std::string(101, 'u'));
  p.set_product(ClientPayload::MESSENGER);
  p.set_connecttype(ClientPayload::WIFI_UNKNOWN);
  p.set_connectreason(ClientPayload::USER_ACTIVATED);
  // Set explicitly to its default value: the field tracks presence, so false must be written out
  // and stay distinguishable from a field that was not set. The zero secondary version and the
  // empty OS strings below test the same rule.
  p.set_passive(false);
  p.set_pull(true);
  auto* ua = p.mutable_useragent();
  ua->set_platform(ClientPayload::UserAgent::BLUE_WEB);
  ua->set_releasechannel(ClientPayload::UserAgent::DEBUG);
  ua->mutable_appversion()->set_primary(301);
  ua->mutable_appversion()->set_secondary(0);
  ua->mutable_appversion()->set_tertiary(2);
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("");
  ua->set_osbuildnumber("");
  ua->set_manufacturer("Linux");
  ua->set_device("Chrome");
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("en");

  ClientPayload back;
  ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
  // Comparing the two serialisations covers the fields that have no expectation of their own
  // below. The presence checks are still needed, because a default value dropped on the first
  // encoding would be missing from both sides.
  EXPECT_EQ(back.SerializeAsString(), p.SerializeAsString());
  EXPECT_TRUE(back.has_passive());
  EXPECT_FALSE(back.passive());
  EXPECT_TRUE(back.useragent().has_osversion());
  EXPECT_TRUE(back.useragent().appversion().has_secondary());
  EXPECT_EQ(back.useragent().platform(), ClientPayload::UserAgent::BLUE_WEB);
}

TEST(ArmadilloSchemaTest, LocationSharingTypeIs2003) {
  EXPECT_EQ(WAArmadilloXMA::ExtendedContentMessage::MSG_LOCATION_SHARING_V2, 2003);
  // targetType 2003 written by hand: field 1, varint 2003.
  WAArmadilloXMA::ExtendedContentMessage m;
  // 2003 is 15 * 128 + 83. The low group 83 (0x53) gains the continuation bit and becomes 0xd3,
  // then 15 follows as 0x0f.
  ASSERT_TRUE(m.ParseFromString(Bytes({0x08, 0xd3, 0x0f})));
  EXPECT_EQ(m.targettype(), WAArmadilloXMA::ExtendedContentMessage::MSG_LOCATION_SHARING_V2);
}

TEST(ApplicationSchemaTest, NestedMessagesRoundTrip) {
  // Built from the inside out, because each layer stores the next one as serialised bytes rather
  // than as a typed submessage: image transport, consumer application, message application, device
  // plaintext. An inner message must be complete before it is serialised, since later changes to
  // it would not reach the outer layer.
  WAMediaTransport::ImageTransport image;
  auto* media = image.mutable_integral()->mutable_transport();
  media->mutable_integral()->set_filesha256(std::string(32, 'a'));
  media->mutable_integral()->set_mediakey(std::string(32, 'k'));
  media->mutable_integral()->set_fileencsha256(std::string(32, 'e'));
  media->mutable_integral()->set_directpath("/e2ee/m/0123456789abcdef0123456789abcdef");
  media->mutable_integral()->set_mediakeytimestamp(1700000000);
  media->mutable_ancillary()->set_filelength(1234);
  media->mutable_ancillary()->set_mimetype("image/png");
  media->mutable_ancillary()->set_objectid("0123456789abcdef0123456789abcdef");
  media->mutable_ancillary()->mutable_thumbnail()->set_thumbnailwidth(10);
  media->mutable_ancillary()->mutable_thumbnail()->set_thumbnailheight(20);
  image.mutable_ancillary()->set_height(20);
  image.mutable_ancillary()->set_width(10);

  ConsumerApplication app;
  auto* img = app.mutable_payload()->mutable_content()->mutable_imagemessage();
  img->mutable_image()->set_payload(image.SerializeAsString());
  img->mutable_image()->set_version(1);
  img->mutable_caption()->set_text("look @1@msgr");
  img->mutable_caption()->add_mentionedjid("1@msgr");

  MessageApplication env;
  env.mutable_payload()->mutable_consumerapplication()->set_payload(app.SerializeAsString());
  env.mutable_payload()->mutable_consumerapplication()->set_version(1);
  // The quote metadata sits beside the payload in the envelope, so a reader gets it without
  // parsing the consumer application.
  env.mutable_metadata()->mutable_quotedmessage()->set_stanzaid("42");
  env.mutable_metadata()->mutable_quotedmessage()->set_participant("7@msgr");

  wire::DevicePlaintext plain;
  plain.set_version(1);
  plain.mutable_application()->set_payload(env.SerializeAsString());
  plain.mutable_application()->set_version(1);

  wire::DevicePlaintext plain2;
  ASSERT_TRUE(plain2.ParseFromString(plain.SerializeAsString()));
  MessageApplication env2;
  ASSERT_TRUE(env2.ParseFromString(plain2.application().payload()));
  // The case is asserted before the member is read, because the getter of an unset oneof member
  // returns a default instance, whose empty payload would parse without error and hide the
  // mistake.
  ASSERT_EQ(env2.payload().application_case(), MessageApplication::Payload::kConsumerApplication);
  EXPECT_EQ(env2.metadata().quotedmessage().stanzaid(), "42");
  ConsumerApplication app2;
  ASSERT_TRUE(app2.ParseFromString(env2.payload().consumerapplication().payload()));
  ASSERT_EQ(app2.payload().content().content_case(), ConsumerApplication::Content::kImageMessage);
  WAMediaTransport::ImageTransport image2;
  ASSERT_TRUE(image2.ParseFromString(app2.payload().content().imagemessage().image().payload()));
  EXPECT_EQ(image2.SerializeAsString(), image.SerializeAsString());
  EXPECT_EQ(image2.integral().transport().ancillary().mimetype(), "image/png");
}

TEST(ApplicationSchemaTest, OneOfMembersAreExclusive) {
  ConsumerApplication app;
  app.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
  // Touching a second member of the payload oneof clears the first, so the text set above is
  // discarded. Even a mutable accessor has this effect, not just a setter.
  app.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_id("9");
  EXPECT_EQ(app.payload().payload_case(), ConsumerApplication::Payload::kApplicationData);
  EXPECT_FALSE(app.payload().has_content());

  Armadillo arm;
  arm.mutable_payload()->mutable_content()->mutable_extendedmessagecontentwithsear()->set_nativeurl("x://y");
  Armadillo back;
  ASSERT_TRUE(back.ParseFromString(arm.SerializeAsString()));
  EXPECT_EQ(back.payload().content().content_case(), Armadillo::Content::kExtendedMessageContentWithSear);
  EXPECT_EQ(back.payload().content().extendedmessagecontentwithsear().nativeurl(), "x://y");
}

TEST(ApplicationSchemaTest, AudioPttFalseIsWritten) {
  ConsumerApplication::AudioMessage audio;
  // False is also the default, so has_ptt after the round trip holds only if the field has
  // explicit presence and the encoder wrote it.
  audio.set_ptt(false);
  ConsumerApplication::AudioMessage back;
  ASSERT_TRUE(back.ParseFromString(audio.SerializeAsString()));
  EXPECT_TRUE(back.has_ptt());
}

}  // namespace
}  // namespace corvane::e2ee::pb
