// The client's side of the handshake: what it reads from the server.
// Bit 0 of the first byte clear: the rest is handshake message 2 as sent by
// a hostile server (read by a real initiator after its message 1). Set: a
// real responder writes message 2 around the rest as its ServerHello
// payload, so the certificate parser and its checks see arbitrary
// certificates; a certificate that passes must name the responder's key.
#include <cstdint>
#include <cstdlib>

#include "e2ee/client/connection.h"
#include "e2ee/client/server_cert.h"
#include "../handshake_sides.h"
#include "e2ee/noise/handshake_state.h"

using namespace corvane::e2ee;
using corvane::core::Error;
using noise::Bytes;

namespace {

noise::HandshakeState side(bool initiator) {
  return fuzzing::Side(initiator, noise::Bytes(std::begin(client::kPrologue), std::end(client::kPrologue)));
}

// A P-256 SubjectPublicKeyInfo (a fixed, valid point) as the only root.
const client::ServerTrust& trust() {
  static const client::ServerTrust t{{Bytes{
      0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
      0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8,
      0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39,
      0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c,
      0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51,
      0xf5}}};
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > client::kMaxHandshake2 + 1) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  noise::HandshakeState init = side(true);
  Bytes m1, m2, payload;
  if (init.WriteMessage({}, m1)) std::abort();
  if ((data[0] & 1) == 0) {
    m2.assign(input.begin(), input.end());
  } else {
    noise::HandshakeState resp = side(false);
    if (resp.ReadMessage(m1, payload)) std::abort();
    payload.clear();
    if (resp.WriteMessage(input, m2)) return 0;
  }
  if (init.ReadMessage(m2, payload)) return 0;
  pb::wire::ServerHello hello;
  if (!hello.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !hello.has_certificate()) return 0;
  const auto& rs = init.RemoteStatic();
  if (!rs) std::abort();
  Error e = client::VerifyServerCertificate(hello.certificate(), trust(), *rs, "chat.test", 1'700'000'000);
  if (!e) {
    // Only a signature by the root passes, which no input can make.
    std::abort();
  }
  return 0;
}
