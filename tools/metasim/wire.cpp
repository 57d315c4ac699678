/*
 * Cuts a client's websocket message into frames and builds the frames and JSON fragments that go
 * back. SplitMessage tests sizes before it calls the byte readers, which check no bounds
 * themselves. The frame builders append to one string through put16 and put24. PublishResponse
 * sits a layer above them: its JSON text is made to travel as a frame's payload. Nothing is kept
 * between calls.
 */
#include "metasim/wire.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace corvane::metasim::wire {

namespace {

// The caller must have made sure that `at + 1` is inside `b`. The casts through uint8_t stop a
// signed char from spreading its sign bit: bytes 34 12 give 0x1234, and FF 00 gives 255.
uint32_t u16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

uint32_t u24(std::string_view b, size_t at) {
  return u16(b, at) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16;
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put24(std::string& out, uint32_t v) {
  put16(out, v);
  out += static_cast<char>((v >> 16) & 0xFF);
}

}  // namespace

// Each accepted case sets `used` to at least 1, so the loop always advances. On an error the
// frames cut before the bad one stay in the result. An empty message gives no frames and no error.
Split SplitMessage(std::string_view m) {
  Split out;
  while (!m.empty()) {
    Frame f;
    f.type = static_cast<uint8_t>(m[0]);
    size_t used = 0;
    switch (f.type) {
      case kPing:
      case kPong:
      case kDeauth:
        used = 1;
        break;
      case kEndOfData:
        if (m.size() < 3) {
          out.error = "end-of-data frame shorter than 3 bytes";
          return out;
        }
        f.stream = static_cast<uint16_t>(u16(m, 1));
        used = 3;
        break;
      case kAck:
        // The size test comes first because u24 reads bytes 3 to 5.
        if (m.size() < 8 || u24(m, 3) != 2) {
          out.error = "ack frame not 8 bytes with length 2";
          return out;
        }
        f.stream = static_cast<uint16_t>(u16(m, 1));
        f.ack_id = static_cast<uint16_t>(u16(m, 6));
        used = 8;
        break;
      case kData: {
        if (m.size() < 8) {
          out.error = "data frame shorter than 8 bytes";
          return out;
        }
        const uint32_t len = u24(m, 3);
        // The length counts the two bytes of the ack word, so a 5-byte payload has length 7 and
        // the frame takes 13 bytes. A length below 2 would make the unsigned `len - 2` below wrap
        // around.
        if (len < 2 || m.size() < 6 + static_cast<size_t>(len)) {
          out.error = fmt::format("data frame length {} does not fit its message", len);
          return out;
        }
        f.stream = static_cast<uint16_t>(u16(m, 1));
        // The top bit of this word is the flag and the rest is the id: 0x8005 means id 5, ack
        // required.
        const uint32_t ack = u16(m, 6);
        f.ack_id = static_cast<uint16_t>(ack & 0x7FFF);
        f.requires_ack = (ack & 0x8000) != 0;
        f.body = std::string(m.substr(8, len - 2));
        used = 6 + len;
        break;
      }
      // There is no ack word here, so the length covers the parameters alone, the body starts at
      // byte 6 and a length of 0 is accepted.
      case kEstablish: {
        if (m.size() < 6) {
          out.error = "establish frame shorter than 6 bytes";
          return out;
        }
        const uint32_t len = u24(m, 3);
        if (m.size() < 6 + static_cast<size_t>(len)) {
          out.error = fmt::format("establish frame length {} does not fit its message", len);
          return out;
        }
        f.stream = static_cast<uint16_t>(u16(m, 1));
        f.body = std::string(m.substr(6, len));
        used = 6 + len;
        break;
      }
      case kDrain:
        if (m.size() < 5 || u24(m, 1) != 1) {
          out.error = "drain frame not 5 bytes with length 1";
          return out;
        }
        f.body = std::string(m.substr(4, 1));
        used = 5;
        break;
      // Without a known layout the frame's end cannot be found, so nothing after it can be cut
      // either.
      default:
        out.error = fmt::format("frame type {} is not one a client sends", f.type);
        return out;
    }
    out.frames.push_back(std::move(f));
    m.remove_prefix(used);
  }
  return out;
}

std::string DataFrame(uint16_t stream, std::string_view payload, bool requires_ack, uint16_t ack_id) {
  std::string out;
  out.reserve(8 + payload.size());
  out += static_cast<char>(kData);
  put16(out, stream);
  put24(out, static_cast<uint32_t>(payload.size() + 2));
  // The mask keeps an id of 0x8000 or more from setting the ack flag by itself.
  put16(out, (ack_id & 0x7FFFu) | (requires_ack ? 0x8000u : 0u));
  out += payload;
  return out;
}

std::string AckFrame(uint16_t stream, uint16_t ack_id) {
  std::string out;
  out += static_cast<char>(kAck);
  put16(out, stream);
  put24(out, 2);
  put16(out, ack_id);
  return out;
}

std::string EstablishFrame(uint16_t stream, std::string_view params) {
  std::string out;
  out += static_cast<char>(kEstablish);
  put16(out, stream);
  put24(out, static_cast<uint32_t>(params.size()));
  out += params;
  return out;
}

std::string PongFrame() { return std::string(1, static_cast<char>(kPong)); }

std::string PublishResponse(int64_t request_id, std::string_view ls_payload, const std::vector<std::string>& sp) {
  std::string list = "[";
  for (size_t i = 0; i < sp.size(); ++i) list += (i ? "," : "") + Text(sp[i]);
  list += "]";
  // The payload is itself text and goes through Text, so it arrives as an escaped JSON string, not
  // as nested JSON. Doubled braces are fmt's escape for single ones.
  return fmt::format(R"({{"request_id":{},"payload":{},"sp":{},"target":1}})", request_id, Text(ls_payload), list);
}

std::string I64(int64_t v) { return fmt::format(R"([19,"{}"])", v); }

std::string Text(std::string_view s) { return boost::json::serialize(boost::json::string_view(s.data(), s.size())); }

std::string Bool(bool b) { return b ? "true" : "false"; }

// Index 2 is the first letter after the prefix: "sendMessage" gives "LSSendMessage". An empty name
// gives just "LS".
std::string TableOf(std::string_view procedure) {
  std::string out = "LS";
  out += procedure;
  if (out.size() > 2 && out[2] >= 'a' && out[2] <= 'z') out[2] = static_cast<char>(out[2] - 'a' + 'A');
  return out;
}

}  // namespace corvane::metasim::wire
