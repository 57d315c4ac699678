/*
 * Pins the wire format of the frames by encoding them to exact bytes, decoding bytes back and
 * comparing their printed text. A sized frame starts with a type byte, and its numbers are
 * little-endian; stream frames carry a 16-bit stream id, and lengths take 24 bits. DecodeFrame
 * takes one frame off the front of a slice and moves the slice forward, so repeated calls walk
 * through a message that holds several frames. A failed decode leaves the slice where it was.
 */
#include "corvane/dgw/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::dgw {
namespace {

using Bytes = std::vector<uint8_t>;

// Also checks that Length() predicts the encoded size, so every case that encodes through here
// covers both methods.
Bytes Encode(const Frame& f) {
  Bytes b;
  f.MarshalAppend(b);
  EXPECT_EQ(b.size(), f.Length()) << f.String();
  return b;
}

ByteSlice Slice(Bytes b) { return ByteSlice::FromVector(std::move(b)); }
ByteSlice Slice(std::string s) { return ByteSlice::FromString(std::move(s)); }

struct EncodeCase {
  const char* name;
  std::function<Bytes()> encode;
  Bytes want;
};

// In a data frame the length counts the two bytes of the ack field as well as the payload: "{}"
// gives 4. The top bit of that field is the ack request, so id 3 with a request is 0x8003, written
// 03 80, and an id of 0x8005 loses its top bit. An ack frame has no such flag and keeps all 16
// bits.
TEST(FrameEncode, ByteExactLayouts) {
  const std::vector<EncodeCase> cases = {
      {"data requiring ack", [] { return Encode(DataFrame(7, Slice(std::string("{}")), true, 3)); },
       {13, 0x07, 0x00, 0x04, 0x00, 0x00, 0x03, 0x80, 0x7B, 0x7D}},
      {"data ack id top bit dropped", [] { return Encode(DataFrame(0x0102, Slice(std::string("x")), false, 0x8005)); },
       {13, 0x02, 0x01, 0x03, 0x00, 0x00, 0x05, 0x00, 'x'}},
      {"data ack id 32767 with ack", [] { return Encode(DataFrame(1, ByteSlice(), true, 0x7FFF)); },
       {13, 0x01, 0x00, 0x02, 0x00, 0x00, 0xFF, 0xFF}},
      {"ack keeps all 16 bits", [] { return Encode(AckFrame(0xABCD, 0x8001)); },
       {12, 0xCD, 0xAB, 0x02, 0x00, 0x00, 0x01, 0x80}},
      {"end of data", [] { return Encode(EndOfDataFrame(0x1234)); }, {14, 0x34, 0x12}},
      {"establish", [] { return Encode(EstablishStreamFrame(2, Slice(std::string("{}")))); },
       {15, 0x02, 0x00, 0x02, 0x00, 0x00, '{', '}'}},
      {"establish empty parameters", [] { return Encode(EstablishStreamFrame(5, ByteSlice())); },
       {15, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"drain", [] { return Encode(DrainFrame(DrainReasonAppServerPush)); }, {3, 0x01, 0x00, 0x00, 0x02}},
      {"deauth", [] { return Encode(DeauthFrame()); }, {4}},
      {"ping", [] { return Encode(PingFrame()); }, {9}},
      {"pong", [] { return Encode(PongFrame()); }, {10}},
      {"unsupported unchanged", [] {
         UnsupportedFrame u;
         u.raw = Slice(Bytes{7, 1, 2, 3});
         return Encode(u);
       },
       {7, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

// A payload above 65535 bytes needs the third length byte: 70000 + 2 = 70002 = 0x011172, stored as
// 72 11 01.
TEST(FrameEncode, LargePayloadLengthField) {
  Bytes payload(70000, 0xAA);
  Bytes b = Encode(DataFrame(1, Slice(payload), false, 0));
  uint32_t len = b[3] | (b[4] << 8) | (b[5] << 16);
  EXPECT_EQ(len, 70002u);
}

TEST(FrameEncode, BatchIsBackToBackInOrder) {
  EstablishStreamFrame est(3, Slice(std::string("{}")));
  DataFrame data(3, Slice(std::string("hi")), true, 0);
  const Frame* frames[] = {&est, &data};
  Bytes b = MarshalBatch(frames);
  Bytes want = {15, 3, 0, 2, 0, 0, '{', '}', 13, 3, 0, 4, 0, 0, 0, 0x80, 'h', 'i'};
  EXPECT_EQ(b, want);
  // Equal capacity and size show that the buffer was reserved at its exact final size.
  EXPECT_EQ(b.capacity(), b.size());
}

// The reverse of the encoding: the low 15 bits are the id and the top bit is the flag, so FF FF
// reads as 0x7FFF with an ack request. A length of 2 leaves an empty payload.
TEST(FrameDecode, DataFrameAckField) {
  struct Case {
    Bytes in;
    uint16_t ack_id;
    bool requires_ack;
  } cases[] = {
      {{13, 0, 0, 2, 0, 0, 0x05, 0x00}, 5, false},
      {{13, 0, 0, 2, 0, 0, 0x00, 0x80}, 0, true},
      {{13, 0, 0, 2, 0, 0, 0xFF, 0xFF}, 0x7FFF, true},
  };
  for (const auto& c : cases) {
    ByteSlice rest = Slice(c.in);
    auto f = DecodeFrame(rest);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    const auto& d = std::get<DataFrame>(*f);
    EXPECT_EQ(d.ack_id, c.ack_id);
    EXPECT_EQ(d.requires_ack, c.requires_ack);
    EXPECT_TRUE(d.payload.empty());
    EXPECT_TRUE(rest.empty());
  }
}

TEST(FrameDecode, RoundTripOfSentAckID) {
  Bytes b = Encode(DataFrame(9, Slice(std::string("{\"a\":1}")), false, 0x8005));
  ByteSlice rest = Slice(b);
  auto f = DecodeFrame(rest);
  ASSERT_TRUE(f.ok());
  const auto& d = std::get<DataFrame>(*f);
  EXPECT_EQ(d.stream_id, 9);
  EXPECT_EQ(d.ack_id, 5);
  EXPECT_FALSE(d.requires_ack);
  EXPECT_EQ(d.payload.view(), "{\"a\":1}");
}

// Decoding copies nothing: the payload starts at offset 8, after six header bytes and two ack
// bytes, and shares the message's owner, which keeps the bytes alive.
TEST(FrameDecode, PayloadPointsIntoMessage) {
  ByteSlice msg = Slice(Bytes{13, 1, 0, 5, 0, 0, 0, 0, 'a', 'b', 'c'});
  ByteSlice rest = msg;
  auto f = DecodeFrame(rest);
  ASSERT_TRUE(f.ok());
  const auto& d = std::get<DataFrame>(*f);
  EXPECT_EQ(d.payload.data(), msg.data() + 8);
  EXPECT_EQ(d.payload.owner(), msg.owner());
}

TEST(FrameDecode, EstablishThenDataInOneMessage) {
  Bytes msg = {15, 4, 0, 13, 0, 0};
  std::string params = "{\"code\":200}";
  msg.insert(msg.end(), params.begin(), params.end());
  msg.push_back(0);  // params are 13 bytes: pad with a space inside JSON
  msg.back() = ' ';
  Bytes data = Encode(DataFrame(4, Slice(std::string("{}")), true, 1));
  msg.insert(msg.end(), data.begin(), data.end());

  ByteSlice rest = Slice(msg);
  auto a = DecodeFrame(rest);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  const auto& e = std::get<EstablishStreamFrame>(*a);
  EXPECT_EQ(e.stream_id, 4);
  // The raw parameters keep the padding blank, since JSON allows trailing whitespace and the
  // decoder hands the bytes on as received.
  EXPECT_EQ(e.raw_parameters.view(), "{\"code\":200} ");
  auto b = DecodeFrame(rest);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(std::get<DataFrame>(*b).ack_id, 1);
  EXPECT_TRUE(rest.empty());
}

// An unknown code gives no length to skip by, so the next frame cannot be found. The trailing 14,
// 1, 0 would be a full end-of-data frame by itself, yet it ends up in the raw bytes.
TEST(FrameDecode, UnknownCodeSwallowsRestOfMessage) {
  for (uint8_t code : {0, 1, 2, 5, 6, 7, 8, 11, 16, 255}) {
    Bytes msg = {code, 9, 10, 14, 1, 0};
    ByteSlice rest = Slice(msg);
    auto f = DecodeFrame(rest);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(std::holds_alternative<UnsupportedFrame>(*f)) << int(code);
    EXPECT_EQ(std::get<UnsupportedFrame>(*f).raw.size(), msg.size());
    EXPECT_TRUE(rest.empty());
  }
}

// Ping, pong and deauth have no header beyond the type byte, so three of them fit in three bytes.
TEST(FrameDecode, SingleByteFramesConsumeOneByte) {
  ByteSlice rest = Slice(Bytes{9, 10, 4});
  for (size_t want : {2u, 1u, 0u}) {
    auto f = DecodeFrame(rest);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(rest.size(), want);
  }
}

// Covers cut-off headers, payloads shorter than announced, and lengths that do not suit the type.
// A data length of 5 promises 3 payload bytes after the ack field, and two are not enough. An
// establish frame with empty parameters can be encoded but is refused here, because nothing is not
// valid JSON.
TEST(FrameDecode, Errors) {
  struct Case {
    Bytes in;
    const char* want;
  } cases[] = {
      {{13, 0, 0, 2, 0, 0, 0}, "input too short for DataFrame"},
      {{13, 0, 0, 5, 0, 0, 0, 0, 'a', 'b'}, "input too short for DataFrame payload"},
      // Length fields shorter than the ack field itself.
      {{13, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'}, "input too short for DataFrame payload"},
      {{13, 0, 0, 1, 0, 0, 0, 0, 'x', 'y'}, "input too short for DataFrame payload"},
      {{12, 0, 0, 2, 0, 0, 0}, "input too short for AckFrame"},
      {{12, 0, 0, 3, 0, 0, 0, 0, 0, 0}, "unnatural AckFrame"},
      {{14, 0}, "input too short for EndOfDataFrame"},
      {{15, 0, 0, 0, 0}, "input too short for OpenFrame"},
      {{15, 0, 0, 3, 0, 0, '{', '}'}, "input too short for OpenFrame payload"},
      {{15, 0, 0, 0, 0, 0}, "invalid JSON in OpenFrame parameters"},
      {{15, 0, 0, 2, 0, 0, '{', '{'}, "invalid JSON in OpenFrame parameters"},
      {{3, 1, 0, 0}, "input too short for DrainFrame"},
      {{3, 2, 0, 0, 1}, "unnatural DrainFrame"},
  };
  for (const auto& c : cases) {
    ByteSlice rest = Slice(c.in);
    size_t before = rest.size();
    auto f = DecodeFrame(rest);
    ASSERT_FALSE(f.ok()) << c.want;
    EXPECT_EQ(f.error().Text(), c.want);
    // The caller's slice must not move on failure, or it could not tell where the bad frame began.
    EXPECT_EQ(rest.size(), before);
  }
}

// Unmarshal on a frame object returns the bytes behind the frame instead of moving a slice; here
// the lone 99 is left. A drain reason without a name, such as 9, is still accepted.
TEST(FrameDecode, DirectUnmarshalReturnsRemainder) {
  AckFrame a;
  auto r = a.Unmarshal(Slice(Bytes{12, 1, 0, 2, 0, 0, 7, 0, 99}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(a.ack_id, 7);
  DrainFrame d;
  auto r2 = d.Unmarshal(Slice(Bytes{3, 1, 0, 0, 9}));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(d.reason, 9);
}

// A payload such as {} is printed as it is, others in base64 without padding. "ab" is readable but
// still becomes YWI, and an opening brace followed by the invalid byte FF becomes e/8.
TEST(FrameText, Forms) {
  UnsupportedFrame u;
  u.raw = Slice(Bytes{7, 0xFF});
  struct Case {
    std::string got, want;
  } cases[] = {
      {DataFrame(7, Slice(std::string("{}")), true, 3).String(),
       "DataFrame{StreamID: 7, AckID: 3, RequiresAck: true, Payload: {}}"},
      {DataFrame(1, Slice(Bytes{0xFF, 0xFE, 0xFD}), false, 0).String(),
       "DataFrame{StreamID: 1, AckID: 0, RequiresAck: false, Payload: //79}"},
      {DataFrame(1, Slice(std::string("ab")), false, 0).String(),
       "DataFrame{StreamID: 1, AckID: 0, RequiresAck: false, Payload: YWI}"},
      {DataFrame(1, Slice(std::string("{\xFF")), false, 0).String(),
       "DataFrame{StreamID: 1, AckID: 0, RequiresAck: false, Payload: e/8}"},
      {AckFrame(2, 5).String(), "AckFrame{StreamID: 2, AckID: 5}"},
      {EndOfDataFrame(3).String(), "EndOfDataFrame{StreamID: 3}"},
      {EstablishStreamFrame(4, Slice(std::string("{\"a\":1}"))).String(), "OpenFrame{StreamID: 4, Parameters: {\"a\":1}}"},
      {DrainFrame(9).String(), "DrainFrame{Reason: DrainReason(9)}"},
      {DrainFrame(1).String(), "DrainFrame{Reason: SLB}"},
      {DeauthFrame().String(), "DeauthFrame{}"},
      {PingFrame().String(), "PingFrame{}"},
      {PongFrame().String(), "PongFrame{}"},
      {u.String(), "UnsupportedFrame{Raw: B/8}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Code 7 has a name although DecodeFrame returns it as an unsupported frame. Codes without a name
// print their number.
TEST(FrameText, TypeNames) {
  EXPECT_EQ(FrameTypeName(13), "FrameTypeData");
  EXPECT_EQ(FrameTypeName(7), "FrameTypeSmallAck");
  EXPECT_EQ(FrameTypeName(11), "FrameType(11)");
  EXPECT_EQ(FrameTypeName(0), "FrameType(0)");
  EXPECT_EQ(DrainReasonName(3), "GracePeriodExpired");
}

}  // namespace
}  // namespace corvane::dgw
