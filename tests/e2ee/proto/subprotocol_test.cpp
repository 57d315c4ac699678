/*
 * Wraps a transport message into a versioned SubProtocol, unwraps it again, and pins what the
 * decoder refuses. Encoding serializes the message into the payload and stamps a version, 1 unless
 * the caller passes another; decoding takes the version it should expect in the same way. The
 * refusal table compares the sentinel and the exact text, and checks that the output is left
 * cleared.
 */
#include "e2ee/proto/subprotocol.h"

#include <gtest/gtest.h>

#include "e2ee/proto/wa_media_transport.pb.h"

namespace corvane::e2ee::proto {
namespace {

using pb::WACommon::SubProtocol;
using pb::WAMediaTransport::AudioTransport;

TEST(SubProtocolTest, RoundTripWithVersion) {
  AudioTransport audio;
  audio.mutable_ancillary()->set_seconds(12);
  auto sp = EncodeSubProtocol(audio);
  ASSERT_TRUE(sp.ok()) << sp.error().Text();
  EXPECT_EQ(sp->version(), 1);
  EXPECT_EQ(sp->payload(), audio.SerializeAsString());

  auto back = DecodeSubProtocolAs<AudioTransport>(*sp);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->ancillary().seconds(), 12u);

  // Both sides take the version as an argument: a payload stamped 3 has to be decoded with 3,
  // because the default expectation is 1.
  auto v3 = EncodeSubProtocol(audio, 3);
  ASSERT_TRUE(v3.ok());
  EXPECT_TRUE(DecodeSubProtocolAs<AudioTransport>(*v3, 3).ok());
}

TEST(SubProtocolTest, EmptyMessageHasPresentEmptyPayload) {
  // A transport with nothing set still decodes: the payload is present and
  // empty, which is not the same as absent.
  auto sp = EncodeSubProtocol(AudioTransport());
  ASSERT_TRUE(sp.ok());
  // Were an empty payload left unset by the encoder, decoding would end in
  // ErrSubProtocolNoPayload.
  EXPECT_TRUE(sp->has_payload());
  EXPECT_TRUE(DecodeSubProtocolAs<AudioTransport>(*sp).ok());
}

TEST(SubProtocolTest, RefusesWhatItMustRefuse) {
  AudioTransport audio;
  audio.mutable_ancillary()->set_seconds(5);
  const std::string good = audio.SerializeAsString();

  struct Case {
    const char* name;
    SubProtocol sp;
    const core::Error* sentinel;
    std::string text;
  };
  std::vector<Case> cases;
  {
    SubProtocol sp;
    sp.set_payload(good);
    sp.set_version(2);
    cases.push_back({"newer version", sp, &ErrSubProtocolVersion(), "unsupported subprotocol version 2 (want 1)"});
  }
  {
    SubProtocol sp;
    sp.set_payload(good);
    // The version is left unset and reads as 0, so it is refused like a wrong one.
    cases.push_back({"no version", sp, &ErrSubProtocolVersion(), "unsupported subprotocol version 0 (want 1)"});
  }
  {
    SubProtocol sp;
    sp.set_payload(good);
    sp.set_version(-1);
    cases.push_back({"negative version", sp, &ErrSubProtocolVersion(), "unsupported subprotocol version -1 (want 1)"});
  }
  {
    SubProtocol sp;
    sp.set_version(1);
    cases.push_back({"no payload", sp, &ErrSubProtocolNoPayload(), "subprotocol has no payload"});
  }
  {
    SubProtocol sp;
    // The second byte has its continuation bit set, so the parser runs out of input while reading
    // the length.
    sp.set_payload(std::string("\x0a\xff", 2));  // length runs past the end
    sp.set_version(1);
    cases.push_back({"truncated payload", sp, &ErrSubProtocolPayload(), "invalid subprotocol payload"});
  }
  {
    // The version is checked before the payload is looked at.
    SubProtocol sp;
    sp.set_payload(std::string("\x0a\xff", 2));
    sp.set_version(7);
    cases.push_back({"bad payload, wrong version", sp, &ErrSubProtocolVersion(),
                     "unsupported subprotocol version 7 (want 1)"});
  }
  for (const auto& c : cases) {
    AudioTransport out;
    out.mutable_ancillary()->set_seconds(99);  // must not survive
    core::Error err = DecodeSubProtocol(c.sp, out);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(core::Is(err, *c.sentinel)) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    // The preset 99 must be gone even when the version check fails before parsing.
    EXPECT_FALSE(out.has_ancillary()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::e2ee::proto
