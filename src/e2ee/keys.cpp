/*
 * Derives, clamps, copies and serialises Curve25519 keys, and signs and verifies with them. Public
 * keys come from the EVP interface, signatures from the Signal library. The library runs on the
 * process's context unless the caller passes a random source, which gets a temporary context for
 * that one signature. A new signed pre-key joins these parts: its public key is serialised and
 * then signed with the identity's private key.
 */
#include "e2ee/keys.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <openssl/mem.h>
#include <openssl/evp.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include "e2ee/secure_wipe.h"
#include "e2ee/signal_provider.h"

namespace corvane::e2ee {

using core::Error;
using core::Result;

KeyPair::~KeyPair() { SecureWipe(priv); }

// X25519 clamps the scalar itself, so a private key gives the same public key before and after
// ClampPrivateKey.
Key32 DerivePublicKey(const Key32& priv) {
  Key32 pub{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t len = pub.size();
  // Only allocation can fail here; treat it like any other out-of-memory.
  if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
    std::abort();
  }
  EVP_PKEY_free(pkey);
  return pub;
}

PreKey ClonePreKey(const PreKey& k) {
  PreKey out;
  out.key_pair = KeyPair::FromPrivate(k.key_pair.priv);
  out.key_id = k.key_id;
  if (k.signature) {
    Signature64 sig;
    std::memcpy(sig.data(), k.signature->data(), sig.size());
    out.signature = sig;
  }
  return out;
}

std::array<uint8_t, 33> SerializePublicKey(const Key32& pub) {
  std::array<uint8_t, 33> out{};
  // The type byte comes first and the key fills bytes 1 to 32. Pre-key signatures cover all 33
  // bytes, so changing this layout would invalidate them.
  out[0] = kDjbKeyType;
  std::memcpy(out.data() + 1, pub.data(), pub.size());
  return out;
}


Key32 ClampPrivateKey(Key32 k) {
  // Clears the low three bits, making the scalar a multiple of 8; the next lines clear bit 255 and
  // set bit 254. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40. Clamping twice changes
  // nothing, so SignXEdDSA may be given a clamped key.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

namespace {

// Passes reads through and keeps the first failure, which the library's
// integer codes cannot carry.
class RecordingRandom final : public RandomSource {
 public:
  explicit RecordingRandom(RandomSource& inner) : inner_(inner) {}
  Error Read(std::span<uint8_t> out) override {
    Error e = inner_.Read(out);
    // Later failures do not replace the first, which is the cause worth reporting.
    if (e && !first_error) first_error = e;
    return e;
  }
  Error first_error;

 private:
  RandomSource& inner_;
};

}  // namespace

Result<Signature64> SignXEdDSA(const Key32& priv, std::span<const uint8_t> message, RandomSource* random) {
  // An injected source needs a context of its own: the provider's random
  // function reads from the context's provider data.
  std::recursive_mutex own_mu;
  // Declared after the mutex and before the context: destruction runs in reverse, so the context
  // goes before the source and mutex it was given.
  std::optional<RecordingRandom> recording;
  SignalContextPtr own;
  signal_context* ctx = ProcessSignalContext();
  if (random != nullptr) {
    recording.emplace(*random);
    auto c = NewSignalContext(&own_mu, &*recording);
    if (!c.ok()) return c.error();
    own = std::move(*c);
    ctx = own.get();
  }
  Key32 clamped = ClampPrivateKey(priv);
  ec_private_key* key = nullptr;
  int rc = curve_decode_private_point(&key, clamped.data(), clamped.size(), ctx);
  // Wiped before rc is tested, so the failure path leaves no copy here either.
  SecureWipe(clamped);
  if (rc != 0) return Error::Format("xeddsa: import private key failed ({})", rc);
  signal_buffer* sig = nullptr;
  rc = curve_calculate_signature(ctx, &sig, key, message.data(), message.size());
  // Released ahead of the result check, so success and failure both drop the key.
  SIGNAL_UNREF(key);
  if (rc != 0 || sig == nullptr) {
    if (sig) signal_buffer_free(sig);
    // A failed read surfaces from the library as a mere code, so the recorded error is preferred
    // when there is one.
    if (recording && recording->first_error) return Error::Wrap(recording->first_error, "xeddsa: read entropy");
    return Error::Format("xeddsa: signing failed ({})", rc);
  }
  Signature64 out{};
  bool ok = signal_buffer_len(sig) == out.size();
  if (ok) std::memcpy(out.data(), signal_buffer_data(sig), out.size());
  signal_buffer_free(sig);
  if (!ok) return Error::New("xeddsa: unexpected signature length");
  return out;
}

bool VerifyXEdDSA(const Key32& pub, std::span<const uint8_t> message, const Signature64& sig) {
  auto serialized = SerializePublicKey(pub);
  ec_public_key* key = nullptr;
  // A key that does not decode gives the same answer as a bad signature.
  if (curve_decode_point(&key, serialized.data(), serialized.size(), ProcessSignalContext()) != 0) return false;
  int rc = curve_verify_signature(key, message.data(), message.size(), sig.data(), sig.size());
  SIGNAL_UNREF(key);
  // The library reports errors as negative codes, which must not pass for a valid signature.
  return rc == 1;
}

// The private key is drawn first and the signature's randomness after it, both from `source`.
Result<PreKey> NewSignedPreKey(const KeyPair& identity, uint32_t key_id, RandomSource& source) {
  RecordingRandom random(source);
  Key32 priv{};
  if (Error e = random.Read(priv)) return Error::Wrap(e, "read signed pre-key entropy");
  PreKey k;
  k.key_pair = KeyPair::FromPrivate(ClampPrivateKey(priv));
  SecureWipe(priv);
  k.key_id = key_id;
  auto serialized = SerializePublicKey(k.key_pair.pub);
  auto sig = SignXEdDSA(identity.priv, serialized, &random);
  if (!sig.ok()) {
    // SignXEdDSA records failures in a wrapper of its own, but its reads also pass through this
    // one. Using the error kept here gives a failed draw the same wording whether it hit the key
    // or the signature.
    if (random.first_error) return Error::Wrap(random.first_error, "read signed pre-key entropy");
    return sig.error();
  }
  k.signature = *sig;
  return k;
}

}  // namespace corvane::e2ee
