// Transport messages from outside, read by a cipher state keyed as after a
// handshake. The first input byte picks the mode:
//   bit 0 clear: the rest is a message from the peer; it must be refused
//     (no one without the key can make one), leaving the output and the
//     nonce as they were.
//   bit 0 set: the rest is a plaintext our sender seals; the receiver must
//     open it exactly, and (bit 1) refuse it with one bit flipped (position
//     from the upper bits) and then still open the real one.
//   bit 2: both nonces start just below the reserved one, so exhaustion
//     is reached.
#include <cstdint>
#include <cstdlib>

#include "e2ee/noise/cipher_state.h"

using namespace corvane::e2ee;
using corvane::core::Error;
using noise::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> input(data + 1, size - 1);
  std::array<uint8_t, noise::kKeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 1);
  noise::CipherState send, receive;
  if (send.InitializeKey(key) || receive.InitializeKey(key)) std::abort();
  const uint64_t start = (mode & 4) ? noise::kReservedNonce - 1 - ((mode >> 3) & 1) : 0;
  send.SetNonce(start);
  receive.SetNonce(start);
  const Bytes ad = {'a', 'd'};

  if ((mode & 1) == 0) {
    Bytes out = {1};
    if (!receive.DecryptWithAd(ad, input, out)) std::abort();
    if (out != Bytes{1} || receive.Nonce() != start) std::abort();
    return 0;
  }

  Bytes ct;
  const Error sealed = send.EncryptWithAd(ad, input, ct);
  if (sealed) {
    const bool exhausted = start == noise::kReservedNonce;
    const bool too_long = input.size() > noise::kMaxMessageSize - noise::kTagSize;
    if (!exhausted && !too_long) std::abort();
    if (!ct.empty() || send.Nonce() != start) std::abort();
    return 0;
  }
  if (ct.size() != input.size() + noise::kTagSize || send.Nonce() != start + 1) std::abort();
  Bytes out;
  if (mode & 2) {
    Bytes bad = ct;
    const size_t bit = (mode >> 3) * 97 % (bad.size() * 8);
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (!receive.DecryptWithAd(ad, bad, out) || !out.empty() || receive.Nonce() != start) std::abort();
  }
  if (receive.DecryptWithAd(ad, ct, out) || out != Bytes(input.begin(), input.end())) std::abort();
  if (receive.Nonce() != start + 1) std::abort();
  // The next message under the reserved nonce is refused on both sides.
  if (start + 1 == noise::kReservedNonce) {
    Bytes more;
    if (!send.EncryptWithAd(ad, input, more).SameAs(noise::ErrNonceExhausted())) std::abort();
    if (!receive.DecryptWithAd(ad, ct, more).SameAs(noise::ErrNonceExhausted())) std::abort();
  }
  return 0;
}
