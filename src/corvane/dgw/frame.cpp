/*
 * Encodes frames to bytes, decodes them again and renders them as text for logs. DecodeFrame looks
 * at the first byte, picks the frame type and lets its Unmarshal read from the front of the slice;
 * what Unmarshal returns becomes the new rest, so a caller can repeat the call until rest is
 * empty. The Unmarshal methods here do not check the type byte themselves. In the other direction,
 * MarshalBatch sums the Length of the frames and has each append itself to one buffer.
 */
#include "corvane/dgw/frame.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"

namespace corvane::dgw {

namespace {

using core::Error;
using core::Result;

// Low byte first: 0x1234 is written as 34 12.
void putU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void putU24(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v >> 16));
}

// Neither reader checks bounds, so callers compare the input size with the fixed header size
// first.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU24(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }

void append(std::vector<uint8_t>& b, const ByteSlice& s) { b.insert(b.end(), s.data(), s.data() + s.size()); }

std::string base64Raw(const ByteSlice& s) {
  std::string out = core::Base64Encode(s.data(), s.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Same acceptance as a strict UTF-8 decoder: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool validUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // lo and hi narrow only the second byte, where the special cases show. After E0 it must be at
    // least A0, or the form is overlong; after ED it must be at most 9F, which stops just below
    // U+D800.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is rejected here, before its later bytes are
    // read.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string FrameTypeName(FrameType t) {
  switch (t) {
    case FrameTypeEmpty: return "FrameTypeEmpty";
    case FrameTypeDrain: return "FrameTypeDrain";
    case FrameTypeDeauth: return "FrameTypeDeauth";
    case FrameTypeDeprecatedEstabStream: return "FrameTypeDeprecatedEstabStream";
    case FrameTypeDeprecatedData: return "FrameTypeDeprecatedData";
    case FrameTypeSmallAck: return "FrameTypeSmallAck";
    case FrameTypeDeprecatedEndOfData: return "FrameTypeDeprecatedEndOfData";
    case FrameTypePing: return "FrameTypePing";
    case FrameTypePong: return "FrameTypePong";
    case FrameTypeAck: return "FrameTypeAck";
    case FrameTypeData: return "FrameTypeData";
    case FrameTypeEndOfData: return "FrameTypeEndOfData";
    case FrameTypeEstabStream: return "FrameTypeEstabStream";
    // fmt prints a uint8_t as a number, not as a character.
    default: return fmt::format("FrameType({})", t);
  }
}

std::string DrainReasonName(DrainReason r) {
  switch (r) {
    case DrainReasonELB: return "ELB";
    case DrainReasonSLB: return "SLB";
    case DrainReasonAppServerPush: return "AppServerPush";
    case DrainReasonGracePeriodExpired: return "GracePeriodExpired";
    case DrainReasonUnknown: return "Unknown";
    default: return fmt::format("DrainReason({})", r);
  }
}

// --- DataFrame ---

std::vector<uint8_t>& DataFrame::MarshalAppend(std::vector<uint8_t>& buf) const {
  // Layout: type, stream id (2), length (3), ack field (2), payload. The length counts the ack
  // field, so a 3-byte payload is announced as 5 and the frame takes 11 bytes. Payloads must stay
  // within kMaxDataPayload, because the length is cut to 24 bits.
  buf.push_back(FrameTypeData);
  putU16(buf, stream_id);
  putU24(buf, static_cast<uint32_t>(payload.size() + 2) & 0xFFFFFF);
  uint16_t field = ack_id & 0x7FFF;
  // The top bit carries requires_ack, which leaves 15 bits for the id: ack_id 5 with the flag set
  // is 0x8005.
  if (requires_ack) field |= 0x8000;
  putU16(buf, field);
  append(buf, payload);
  return buf;
}

std::string DataFrame::String() const {
  std::string shown;
  // Only the opening brace and the encoding are tested, not whether the payload is complete JSON.
  // Everything else is shown as base64 so that binary data does not end up raw in a log line.
  if (!payload.empty() && payload[0] == '{' && validUtf8(payload.data(), payload.size())) {
    shown = payload.str();
  } else {
    shown = base64Raw(payload);
  }
  return fmt::format("DataFrame{{StreamID: {}, AckID: {}, RequiresAck: {}, Payload: {}}}", stream_id, ack_id,
                     requires_ack, shown);
}

Result<ByteSlice> DataFrame::Unmarshal(const ByteSlice& in) {
  if (in.size() < 8) return Error::New("input too short for DataFrame");
  const uint8_t* p = in.data();
  uint32_t len = getU24(p + 3);
  // The length covers the two ack bytes; anything shorter is malformed.
  if (len < 2) return Error::New("input too short for DataFrame payload");
  // The 6 bytes are the type, stream id and length, which the length does not count. A length of 5
  // gives a total of 11 and leaves 3 bytes of payload.
  size_t total = size_t{len} + 6;
  if (in.size() < total) return Error::New("input too short for DataFrame payload");
  // Members are assigned only after the size checks, so a failed call leaves the frame as it was.
  stream_id = getU16(p + 1);
  uint16_t field = getU16(p + 6);
  ack_id = field & 0x7FFF;
  requires_ack = (field & 0x8000) != 0;
  payload = in.Sub(8, total - 8);
  return in.Tail(total);
}

// --- AckFrame ---

std::vector<uint8_t>& AckFrame::MarshalAppend(std::vector<uint8_t>& buf) const {
  buf.push_back(FrameTypeAck);
  putU16(buf, stream_id);
  putU24(buf, 2);
  putU16(buf, ack_id);
  return buf;
}

std::string AckFrame::String() const { return fmt::format("AckFrame{{StreamID: {}, AckID: {}}}", stream_id, ack_id); }

Result<ByteSlice> AckFrame::Unmarshal(const ByteSlice& in) {
  if (in.size() < 8) return Error::New("input too short for AckFrame");
  const uint8_t* p = in.data();
  // The length is fixed at 2 because an ack carries nothing but its id.
  if (getU24(p + 3) != 2) return Error::New("unnatural AckFrame");
  stream_id = getU16(p + 1);
  // All 16 bits are taken as the id here; unlike in a data frame, no bit is set aside as a flag.
  ack_id = getU16(p + 6);
  return in.Tail(8);
}

// --- EndOfDataFrame ---

std::vector<uint8_t>& EndOfDataFrame::MarshalAppend(std::vector<uint8_t>& buf) const {
  // This frame has no length field, so it is always three bytes long.
  buf.push_back(FrameTypeEndOfData);
  putU16(buf, stream_id);
  return buf;
}

std::string EndOfDataFrame::String() const { return fmt::format("EndOfDataFrame{{StreamID: {}}}", stream_id); }

Result<ByteSlice> EndOfDataFrame::Unmarshal(const ByteSlice& in) {
  if (in.size() < 3) return Error::New("input too short for EndOfDataFrame");
  stream_id = getU16(in.data() + 1);
  return in.Tail(3);
}

// --- EstablishStreamFrame ---

std::vector<uint8_t>& EstablishStreamFrame::MarshalAppend(std::vector<uint8_t>& buf) const {
  buf.push_back(FrameTypeEstabStream);
  putU16(buf, stream_id);
  // Here the length counts the parameters alone, which must stay within kMaxEstablishParameters to
  // fit 24 bits. The text is not checked as JSON on the way out, only in Unmarshal.
  putU24(buf, static_cast<uint32_t>(raw_parameters.size()) & 0xFFFFFF);
  append(buf, raw_parameters);
  return buf;
}

std::string EstablishStreamFrame::String() const {
  return fmt::format("OpenFrame{{StreamID: {}, Parameters: {}}}", stream_id, raw_parameters.view());
}

Result<ByteSlice> EstablishStreamFrame::Unmarshal(const ByteSlice& in) {
  if (in.size() < 6) return Error::New("input too short for OpenFrame");
  const uint8_t* p = in.data();
  size_t total = size_t{getU24(p + 3)} + 6;
  if (in.size() < total) return Error::New("input too short for OpenFrame payload");
  ByteSlice params = in.Sub(6, total - 6);
  // A true result means the text was refused. The check runs before any member is assigned, so a
  // refused frame changes nothing.
  if (core::ValidateJson(params.view())) return Error::New("invalid JSON in OpenFrame parameters");
  stream_id = getU16(p + 1);
  raw_parameters = std::move(params);
  return in.Tail(total);
}

// --- DrainFrame ---

std::vector<uint8_t>& DrainFrame::MarshalAppend(std::vector<uint8_t>& buf) const {
  buf.push_back(FrameTypeDrain);
  putU24(buf, 1);
  buf.push_back(reason);
  return buf;
}

std::string DrainFrame::String() const { return fmt::format("DrainFrame{{Reason: {}}}", DrainReasonName(reason)); }

Result<ByteSlice> DrainFrame::Unmarshal(const ByteSlice& in) {
  if (in.size() < 5) return Error::New("input too short for DrainFrame");
  if (getU24(in.data() + 1) != 1) return Error::New("unnatural DrainFrame");
  // Any code is accepted; one without a name still prints through the default case of
  // DrainReasonName.
  reason = in[4];
  return in.Tail(5);
}

// --- single-byte frames ---

template <>
std::string DeauthFrame::String() const {
  return "DeauthFrame{}";
}
// The class template declares String without a body, so each alias needs its own specialization.
template <>
std::string PingFrame::String() const {
  return "PingFrame{}";
}
template <>
std::string PongFrame::String() const {
  return "PongFrame{}";
}

// --- UnsupportedFrame ---

std::vector<uint8_t>& UnsupportedFrame::MarshalAppend(std::vector<uint8_t>& buf) const {
  // raw still includes the type byte, so a decoded frame is written back exactly as it came.
  append(buf, raw);
  return buf;
}

std::string UnsupportedFrame::String() const { return fmt::format("UnsupportedFrame{{Raw: {}}}", base64Raw(raw)); }

// --- decoding and batches ---

namespace {
template <typename F>
Result<AnyFrame> decodeAs(ByteSlice& rest) {
  F f;
  // rest is replaced only after success. Slices stored in f share ownership of the message, so
  // they stay valid when rest moves on.
  Result<ByteSlice> r = f.Unmarshal(rest);
  if (!r.ok()) return r.error();
  rest = std::move(r).value();
  return AnyFrame(std::move(f));
}
}  // namespace

Result<AnyFrame> DecodeFrame(ByteSlice& rest) {
  if (rest.empty()) return Error::New("empty input");
  switch (rest[0]) {
    case FrameTypeDrain: return decodeAs<DrainFrame>(rest);
    case FrameTypeDeauth: return decodeAs<DeauthFrame>(rest);
    case FrameTypePing: return decodeAs<PingFrame>(rest);
    case FrameTypePong: return decodeAs<PongFrame>(rest);
    case FrameTypeAck: return decodeAs<AckFrame>(rest);
    case FrameTypeData: return decodeAs<DataFrame>(rest);
    case FrameTypeEndOfData: return decodeAs<EndOfDataFrame>(rest);
    case FrameTypeEstabStream: return decodeAs<EstablishStreamFrame>(rest);
    // Codes that have a name but no struct, such as FrameTypeSmallAck, end up here too. This frame
    // takes all remaining bytes, so rest becomes empty and a decoding loop stops.
    default: return decodeAs<UnsupportedFrame>(rest);
  }
}

// The reference points into f itself, so it must not outlive f or be used after f is assigned
// another frame.
const Frame& AsFrame(const AnyFrame& f) {
  return std::visit([](const auto& x) -> const Frame& { return x; }, f);
}

// The pointers must not be null. Each Length has to match what MarshalAppend writes for the
// reservation to fit: a ping and an ack reserve 1 + 8 = 9 bytes.
std::vector<uint8_t> MarshalBatch(std::span<const Frame* const> frames) {
  size_t total = 0;
  for (const Frame* f : frames) total += f->Length();
  std::vector<uint8_t> buf;
  buf.reserve(total);
  for (const Frame* f : frames) f->MarshalAppend(buf);
  return buf;
}

}  // namespace corvane::dgw
