// The responder's side of our XX handshake fed with outside bytes. The
// first input byte picks where the rest lands:
//   bit 0 clear: the rest is the initiator's first message; when it is
//     read, the responder must be able to answer (or refuse a low-order
//     ephemeral key).
//   bit 0 set: a real initiator of ours sends the first message and reads
//     the answer; the rest is the third message (bit 1 clear), or the
//     payload of a real third message (bit 1 set), one bit of which is
//     flipped when bit 2 is set (position from the upper bits).
// Forged messages must fail, real ones must succeed, and a failed
// handshake must stay failed.
#include <cstdint>
#include <cstdlib>

#include "../handshake_sides.h"
#include "e2ee/noise/handshake_state.h"

using namespace corvane::e2ee;
using corvane::core::Error;
using noise::Bytes;

namespace {

noise::HandshakeState side(bool initiator) { return fuzzing::Side(initiator, {'c', 'o', 'r', 'v', 'a', 'n', 'e'}); }

void mustStayFailed(noise::HandshakeState& hs) {
  Bytes out;
  if (!hs.ReadMessage(Bytes(64), out).SameAs(noise::ErrHandshakeFailed())) std::abort();
  if (!hs.WriteMessage({}, out).SameAs(noise::ErrHandshakeFailed())) std::abort();
  if (!out.empty() || hs.Finished()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> input(data + 1, size - 1);
  noise::HandshakeState resp = side(false);
  Bytes payload;

  if ((mode & 1) == 0) {
    if (resp.ReadMessage(input, payload)) {
      mustStayFailed(resp);
      return 0;
    }
    // Message 1 is the ephemeral key and a clear payload: anything that
    // long is read, and the answer can be written unless the key is a
    // low-order point, whose all-zero secret is refused.
    if (input.size() < 32 || payload.size() != input.size() - 32) std::abort();
    Bytes answer;
    const Error e = resp.WriteMessage(
        payload.size() <= 1000 ? std::span<const uint8_t>(payload) : std::span<const uint8_t>(), answer);
    if (e) {
      if (!corvane::core::Is(e, crypto::ErrZeroSharedSecret()) || !answer.empty()) std::abort();
      mustStayFailed(resp);
    }
    return 0;
  }

  noise::HandshakeState init = side(true);
  Bytes m1, m2, m3, p;
  if (init.WriteMessage({}, m1) || resp.ReadMessage(m1, p) || resp.WriteMessage({}, m2) || init.ReadMessage(m2, p)) {
    std::abort();
  }
  bool genuine = false;
  if (mode & 2) {
    if (init.WriteMessage(input, m3)) {
      // Only a payload too long for one message is refused.
      if (input.size() <= noise::kMaxMessageSize - 48 - noise::kTagSize) std::abort();
      return 0;
    }
    genuine = true;
    if (mode & 4) {
      const size_t bit = (mode >> 3) * 131 % (m3.size() * 8);
      m3[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      genuine = false;
    }
  } else {
    m3.assign(input.begin(), input.end());
  }

  payload.clear();
  const Error e = resp.ReadMessage(m3, payload);
  if (genuine) {
    if (e || !resp.Finished() || payload != Bytes(input.begin(), input.end())) std::abort();
    if (resp.HandshakeHash() != init.HandshakeHash()) std::abort();
    auto it = init.TakeTransport();
    auto rt = resp.TakeTransport();
    if (!it.ok() || !rt.ok()) std::abort();
    Bytes ct, back;
    const Bytes msg = {'o', 'k'};
    if (rt->send.EncryptWithAd({}, msg, ct) || it->receive.DecryptWithAd({}, ct, back) || back != msg) std::abort();
    return 0;
  }
  // Without the initiator's keys no third message can be made up: one
  // that is read must be exactly what our initiator writes for its payload.
  if (!e) {
    Bytes expect;
    if (init.WriteMessage(payload, expect) || expect != m3) std::abort();
    return 0;
  }
  if (!payload.empty()) std::abort();
  mustStayFailed(resp);
  return 0;
}
