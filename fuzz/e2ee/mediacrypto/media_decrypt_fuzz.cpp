// Decrypts arbitrary media with a fixed media key. The first input byte
// picks the media type, the size bound and how far the input may get: with
// the hashes taken from the input and a MAC the harness recomputes, the
// fuzzer reaches the cipher, the padding and the plaintext hash. Every path
// must refuse or succeed without crashing, and the paths must agree.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "e2ee/mediacrypto/media_crypto.h"

using namespace corvane::e2ee::mediacrypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const uint8_t mode = data[0];
  const uint8_t bound_byte = data[1];
  const MediaType type = static_cast<MediaType>(mode % 6);
  Bytes enc(data + 2, data + size);

  auto keys = ExpandMediaKey(kKey, type);
  if (!keys.ok()) std::abort();
  // Half the inputs get a valid MAC over their body.
  if ((mode & 0x40) && enc.size() >= kMacSize) {
    Bytes macced(keys->iv.begin(), keys->iv.end());
    macced.insert(macced.end(), enc.begin(), enc.end() - kMacSize);
    uint8_t mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), keys->mac_key.data(), 32, macced.data(), macced.size(), mac, &len);
    std::memcpy(enc.data() + enc.size() - kMacSize, mac, kMacSize);
  }
  Hash32 enc_sha{};
  SHA256(enc.data(), enc.size(), enc_sha.data());
  if (mode & 0x80) enc_sha[0] ^= 1;
  Hash32 sha{};  // mostly wrong; right only for the empty plaintext
  SHA256(nullptr, 0, sha.data());
  const uint64_t bound = bound_byte == 255 ? 1 << 16 : bound_byte * 8;

  Bytes into(bound);
  auto a = DecryptMediaInto(enc, kKey, type, sha, enc_sha, into);
  auto b = DecryptMedia(enc, kKey, type, sha, enc_sha, bound);
  SpanSource src(enc);
  Bytes streamed;
  BufferOutput sink(streamed);
  auto c = DecryptMediaStream(src, kKey, type, sha, enc_sha, bound, sink);
  auto d = MediaDecryptor::New(kKey, type, sha, enc_sha, bound);
  if (!d.ok()) std::abort();
  Bytes one_pass;
  corvane::core::Error e;
  const size_t step = 1 + (mode & 0x3f);
  for (size_t off = 0; off < enc.size() && !e; off += step) {
    e = d->Update(std::span<const uint8_t>(enc).subspan(off, std::min(step, enc.size() - off)), one_pass);
  }
  if (!e) e = d->Final(one_pass);

  // The verified paths agree with each other on the outcome.
  if (a.ok() != b.ok() || a.ok() != !c) std::abort();
  if (!a.ok() && !(a.error().SameAs(b.error()) && a.error().SameAs(c))) std::abort();
  if (a.ok() && (*a != b->size() || !std::equal(b->begin(), b->end(), into.begin()) || streamed != *b)) std::abort();
  if (a.ok() && (e || one_pass != *b)) std::abort();
  // A failed stream leaves nothing in its output.
  if (c && !streamed.empty()) std::abort();
  return 0;
}
