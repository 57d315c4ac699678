// DGW frames: the units carried inside the binary messages of the DGW
// websocket.
//
// A frame opens (EstablishStreamFrame), feeds (DataFrame), acknowledges
// (AckFrame) or ends (EndOfDataFrame) a numbered stream, or keeps the
// connection alive (ping, pong, drain, deauth). One websocket message may hold
// several frames back to back. Integers are little-endian; length fields are
// 24 bits wide.
//
// Decoding never copies: payloads, parameters and raw bytes are ByteSlices
// into the received message. Encoding appends to a caller's buffer, so a batch
// costs one allocation (MarshalBatch).
//
// Thread-safety: frames are plain values; all functions here are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "corvane/dgw/byte_slice.h"

namespace corvane::dgw {

using FrameType = uint8_t;
using StreamID = uint16_t;
using DrainReason = uint8_t;

inline constexpr FrameType FrameTypeEmpty = 2;
inline constexpr FrameType FrameTypeDrain = 3;
inline constexpr FrameType FrameTypeDeauth = 4;
inline constexpr FrameType FrameTypeDeprecatedEstabStream = 5;
inline constexpr FrameType FrameTypeDeprecatedData = 6;
inline constexpr FrameType FrameTypeSmallAck = 7;
inline constexpr FrameType FrameTypeDeprecatedEndOfData = 8;
inline constexpr FrameType FrameTypePing = 9;
inline constexpr FrameType FrameTypePong = 10;
inline constexpr FrameType FrameTypeAck = 12;
inline constexpr FrameType FrameTypeData = 13;
inline constexpr FrameType FrameTypeEndOfData = 14;
inline constexpr FrameType FrameTypeEstabStream = 15;

inline constexpr DrainReason DrainReasonELB = 0;
inline constexpr DrainReason DrainReasonSLB = 1;
inline constexpr DrainReason DrainReasonAppServerPush = 2;
inline constexpr DrainReason DrainReasonGracePeriodExpired = 3;
inline constexpr DrainReason DrainReasonUnknown = 4;

// "FrameTypeData", ... or "FrameType(11)" for codes without a name.
std::string FrameTypeName(FrameType t);
// "ELB", ... or "DrainReason(9)".
std::string DrainReasonName(DrainReason r);

// Largest payload a data frame can carry (its length field holds n + 2).
inline constexpr size_t kMaxDataPayload = (size_t{1} << 24) - 3;
// Largest parameter block of an establish-stream frame.
inline constexpr size_t kMaxEstablishParameters = (size_t{1} << 24) - 1;

class Frame {
 public:
  virtual ~Frame() = default;
  // Encoded size in bytes.
  virtual size_t Length() const = 0;
  // Appends the encoded frame to `buf` and returns it.
  virtual std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const = 0;
  // Text form for log lines.
  virtual std::string String() const = 0;
  // Fills the frame from the front of `in` and returns the bytes after it.
  virtual core::Result<ByteSlice> Unmarshal(const ByteSlice& in) = 0;
};

struct DataFrame final : Frame {
  StreamID stream_id = 0;
  ByteSlice payload;
  bool requires_ack = false;
  // Only bits 0..14 travel.
  uint16_t ack_id = 0;

  DataFrame() = default;
  DataFrame(StreamID id, ByteSlice p, bool ack, uint16_t ackid)
      : stream_id(id), payload(std::move(p)), requires_ack(ack), ack_id(ackid) {}
  size_t Length() const override { return 8 + payload.size(); }
  std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const override;
  std::string String() const override;
  core::Result<ByteSlice> Unmarshal(const ByteSlice& in) override;
};

struct AckFrame final : Frame {
  StreamID stream_id = 0;
  uint16_t ack_id = 0;

  AckFrame() = default;
  AckFrame(StreamID id, uint16_t ackid) : stream_id(id), ack_id(ackid) {}
  size_t Length() const override { return 8; }
  std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const override;
  std::string String() const override;
  core::Result<ByteSlice> Unmarshal(const ByteSlice& in) override;
};

struct EndOfDataFrame final : Frame {
  StreamID stream_id = 0;

  EndOfDataFrame() = default;
  explicit EndOfDataFrame(StreamID id) : stream_id(id) {}
  size_t Length() const override { return 3; }
  std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const override;
  std::string String() const override;
  core::Result<ByteSlice> Unmarshal(const ByteSlice& in) override;
};

struct EstablishStreamFrame final : Frame {
  StreamID stream_id = 0;
  // JSON text.
  ByteSlice raw_parameters;

  EstablishStreamFrame() = default;
  EstablishStreamFrame(StreamID id, ByteSlice params) : stream_id(id), raw_parameters(std::move(params)) {}
  size_t Length() const override { return 6 + raw_parameters.size(); }
  std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const override;
  std::string String() const override;
  core::Result<ByteSlice> Unmarshal(const ByteSlice& in) override;
};

struct DrainFrame final : Frame {
  DrainReason reason = 0;

  DrainFrame() = default;
  explicit DrainFrame(DrainReason r) : reason(r) {}
  size_t Length() const override { return 5; }
  std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const override;
  std::string String() const override;
  core::Result<ByteSlice> Unmarshal(const ByteSlice& in) override;
};

// Deauth, ping and pong are a single type byte.
template <FrameType kCode>
struct SingleByteFrame final : Frame {
  size_t Length() const override { return 1; }
  std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const override {
    buf.push_back(kCode);
    return buf;
  }
  std::string String() const override;
  core::Result<ByteSlice> Unmarshal(const ByteSlice& in) override { return in.empty() ? in : in.Tail(1); }
};
using DeauthFrame = SingleByteFrame<FrameTypeDeauth>;
using PingFrame = SingleByteFrame<FrameTypePing>;
using PongFrame = SingleByteFrame<FrameTypePong>;

// A frame of a kind this client does not read: holds every remaining byte of
// its message, since its extent is unknown.
struct UnsupportedFrame final : Frame {
  ByteSlice raw;

  size_t Length() const override { return raw.size(); }
  std::vector<uint8_t>& MarshalAppend(std::vector<uint8_t>& buf) const override;
  std::string String() const override;
  core::Result<ByteSlice> Unmarshal(const ByteSlice& in) override {
    raw = in;
    return ByteSlice();
  }
};

using AnyFrame = std::variant<DataFrame, AckFrame, EndOfDataFrame, EstablishStreamFrame, DrainFrame,
                              DeauthFrame, PingFrame, PongFrame, UnsupportedFrame>;

// Decodes the frame at the front of `rest` (non-empty), chosen by its first
// byte, and advances `rest` past it. On error `rest` is left unchanged; the
// caller drops the rest of the message.
core::Result<AnyFrame> DecodeFrame(ByteSlice& rest);

// The frame behind an AnyFrame.
const Frame& AsFrame(const AnyFrame& f);

// The frames back to back in one buffer allocated once from their lengths.
std::vector<uint8_t> MarshalBatch(std::span<const Frame* const> frames);

}  // namespace corvane::dgw
