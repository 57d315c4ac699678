// The simulator's own encoders and decoders of what travels on the DGW
// websocket: DGW frames, publish responses and LightSpeed step values.
//
// Written from the wire layouts alone and never from the client's code, so
// that a fault in the client's codec cannot hide behind the same fault here.
// Every integer of a frame is little-endian; lengths are 24-bit.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metasim::wire {

enum FrameType : uint8_t {
  kDrain = 3,
  kDeauth = 4,
  kPing = 9,
  kPong = 10,
  kAck = 12,
  kData = 13,
  kEndOfData = 14,
  kEstablish = 15,
};

// One frame of a websocket message as the client sent it.
struct Frame {
  uint8_t type = 0;
  uint16_t stream = 0;
  uint16_t ack_id = 0;        // data frames: 15 bits; ack frames: 16 bits
  bool requires_ack = false;  // data frames
  std::string body;           // data payload, establish parameters or drain reason
};

// The frames of one binary message, in order; `error` names the first
// frame that does not parse (the rest of the message is then unread).
struct Split {
  std::vector<Frame> frames;
  std::string error;
};
Split SplitMessage(std::string_view message);

std::string DataFrame(uint16_t stream, std::string_view payload, bool requires_ack, uint16_t ack_id);
std::string AckFrame(uint16_t stream, uint16_t ack_id);
std::string EstablishFrame(uint16_t stream, std::string_view params);
std::string PongFrame();

// A publish response: {"request_id":N,"payload":"...","sp":[...],"target":1}.
std::string PublishResponse(int64_t request_id, std::string_view ls_payload, const std::vector<std::string>& sp);

// LightSpeed step values: a 64-bit integer travels as [19,"<decimal>"],
// texts as JSON strings, booleans as true/false, absent values as null.
std::string I64(int64_t v);
std::string Text(std::string_view s);
std::string Bool(bool b);
inline constexpr std::string_view kNull = "null";

// The LSTable list a stored procedure fills: "LS" and the name with its
// first letter in upper case.
std::string TableOf(std::string_view procedure);

}  // namespace corvane::metasim::wire
