#include "e2ee/device.h"

#include <mutex>

#include <openssl/mem.h>
#include <openssl/sha.h>

#include "e2ee/secure_wipe.h"

namespace corvane::e2ee {

namespace {

// Public keys of recently cloned private keys. CloneDevice runs at the start
// of every store transaction, and deriving the three public keys (one
// X25519 scalar multiplication each) was most of its cost, while a
// device's keys almost never change. The memo is keyed by SHA-256 of the
// private key, so it holds no secret, and a clone still gets the public key
// that belongs to its own private key (never a stored one that might not).
class DerivedPublicKeys {
 public:
  Key32 Of(const Key32& priv) {
    Key32 digest;
    SHA256(priv.data(), priv.size(), digest.data());
    {
      std::lock_guard lk(mu_);
      for (const Entry& e : entries_)
        if (e.used && CRYPTO_memcmp(e.digest.data(), digest.data(), digest.size()) == 0) return e.pub;
    }
    const Key32 pub = DerivePublicKey(priv);
    std::lock_guard lk(mu_);
    Entry& e = entries_[next_++ % entries_.size()];
    e = Entry{digest, pub, true};
    return pub;
  }

 private:
  struct Entry {
    Key32 digest{};
    Key32 pub{};
    bool used = false;
  };
  std::mutex mu_;
  std::array<Entry, 16> entries_;  // guarded by mu_
  size_t next_ = 0;                // guarded by mu_
};

KeyPair clonePair(const KeyPair& k) {
  static DerivedPublicKeys* memo = new DerivedPublicKeys();  // never destroyed: used by static stores
  return KeyPair{memo->Of(k.priv), k.priv};
}

}  // namespace

// The key pairs wipe themselves.
Device::~Device() { SecureWipe(adv_secret_key); }

Device CloneDevice(const Device& d) {
  Device out;
  out.noise_key = clonePair(d.noise_key);
  out.identity_key = clonePair(d.identity_key);
  out.signed_pre_key.key_pair = clonePair(d.signed_pre_key.key_pair);
  out.signed_pre_key.key_id = d.signed_pre_key.key_id;
  out.signed_pre_key.signature = d.signed_pre_key.signature;
  out.registration_id = d.registration_id;
  out.adv_secret_key = Bytes(d.adv_secret_key.begin(), d.adv_secret_key.end());
  out.facebook_uuid = d.facebook_uuid;
  out.id = d.id;
  if (d.account) out.account = std::make_shared<SignedDeviceIdentity>(*d.account);
  out.initialized = d.initialized;
  out.identities = d.identities;
  out.sessions = d.sessions;
  out.pre_keys = d.pre_keys;
  out.sender_keys = d.sender_keys;
  out.container = d.container;
  out.app_state_keys = d.app_state_keys;
  out.app_state = d.app_state;
  out.contacts = d.contacts;
  out.chat_settings = d.chat_settings;
  out.msg_secrets = d.msg_secrets;
  out.privacy_tokens = d.privacy_tokens;
  out.lids = d.lids;
  out.event_buffer = d.event_buffer;
  return out;
}

std::shared_ptr<SignedDeviceIdentity> PlaceholderDeviceIdentity() {
  auto id = std::make_shared<SignedDeviceIdentity>();
  id->set_details("");
  id->set_account_signature_key(std::string(32, '\0'));
  id->set_account_signature(std::string(64, '\0'));
  id->set_device_signature(std::string(64, '\0'));
  return id;
}

}  // namespace corvane::e2ee
