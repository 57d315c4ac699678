// Signal-protocol sessions of the E2EE device, kept in its device store.
//
// SignalStore runs libsignal-protocol-c on a DeviceStore: the library's
// session, pre-key, signed pre-key, identity and sender-key callbacks read
// and write the working copy of one store transaction, so that each
// operation (building a session from a bundle, encrypting, decrypting a
// pre-key or normal message, the sender-key operations) commits once, with
// the store's admission, caps and persistence, or not at all. A refused or
// failed commit leaves every session as it was, and no ciphertext or
// plaintext of that operation is handed out.
//
// Addresses are the canonical texts of JID::SignalAddress ("user[_agent].
// device"); sender keys live under group + ":" + sender address. The
// identity key pair, registration id and signed pre-key come from the
// store's committed device; one-time pre-keys from its pre-key table (ids
// limited to 24 bits, as on the wire).
//
// Errors are values: the protocol refusals are the sentinels below; a store
// refusal is "signal store refused: " and the store's error (for example
// "device persistence unavailable", testable with core::Is).
//
// Thread-safety: all operations are safe for concurrent use; they are
// serialised by the store's save lock, and the library runs under a lock of
// this object, never across a store commit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "e2ee/device_store.h"
#include "e2ee/jid.h"
#include "e2ee/keys.h"
#include "e2ee/signal_provider.h"

namespace corvane::e2ee::signal {

using core::Bytes;

// Pre-key ids travel as 24-bit numbers.
inline constexpr uint32_t kMaxPreKeyID = 0xFFFFFF;

// "no signal session"
const core::Error& ErrNoSession();
// "untrusted identity"
const core::Error& ErrUntrustedIdentity();
// "duplicate message"
const core::Error& ErrDuplicateMessage();
// "invalid message"
const core::Error& ErrInvalidMessage();
// "missing pre-key"
const core::Error& ErrMissingPreKey();
// "invalid key": a bundle whose keys or signature do not verify
const core::Error& ErrInvalidKey();
// "pre-key id exceeds 24 bits"
const core::Error& ErrPreKeyIDRange();

// What a peer publishes so that others can start a session with it.
struct PreKeyBundle {
  uint32_t registration_id = 0;
  uint32_t device_id = 0;
  std::optional<uint32_t> pre_key_id;  // none: no one-time pre-key
  Key32 pre_key_pub{};
  uint32_t signed_pre_key_id = 0;
  Key32 signed_pre_key_pub{};
  Signature64 signed_pre_key_signature{};
  Key32 identity_key{};
};

enum class MessageType { kMessage = 2, kPreKeyMessage = 3 };

struct Ciphertext {
  MessageType type = MessageType::kMessage;
  Bytes data;
};

class SignalStore {
 public:
  // `store` must outlive the SignalStore.
  static core::Result<std::unique_ptr<SignalStore>> New(DeviceStore& store);
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;
  ~SignalStore();

  // --- the local device -------------------------------------------------
  core::Result<KeyPair> IdentityKeyPair() const;
  core::Result<uint32_t> RegistrationID() const;
  core::Result<PreKey> SignedPreKey() const;
  // A bundle of this device with one newly generated one-time pre-key.
  core::Result<PreKeyBundle> LocalBundle(const core::Context& ctx, uint32_t device_id);

  // --- pairwise sessions --------------------------------------------------
  core::Error ProcessBundle(const core::Context& ctx, const JID& peer, const PreKeyBundle& bundle);
  core::Result<bool> HasSession(const core::Context& ctx, const JID& peer);
  core::Result<Ciphertext> Encrypt(const core::Context& ctx, const JID& peer, std::span<const uint8_t> plaintext);
  core::Result<Bytes> Decrypt(const core::Context& ctx, const JID& peer, MessageType type,
                              std::span<const uint8_t> data);

  // --- sender keys (groups) -------------------------------------------------
  // Creates (or reuses) this device's sender key in `group` and returns its
  // serialised distribution message.
  core::Result<Bytes> CreateSenderKeyDistribution(const core::Context& ctx, std::string_view group,
                                                  const JID& self);
  core::Error ProcessSenderKeyDistribution(const core::Context& ctx, std::string_view group, const JID& sender,
                                           std::span<const uint8_t> data);
  core::Result<Bytes> GroupEncrypt(const core::Context& ctx, std::string_view group, const JID& self,
                                   std::span<const uint8_t> plaintext);
  core::Result<Bytes> GroupDecrypt(const core::Context& ctx, std::string_view group, const JID& sender,
                                   std::span<const uint8_t> data);

 private:
  explicit SignalStore(DeviceStore& store);
  // Runs `op` (int(StoreCall&)) inside one store transaction; see the .cpp.
  template <typename Op>
  core::Error run(const core::Context& ctx, bool decrypting, Op&& op);

  DeviceStore& store_;
  std::recursive_mutex lib_mu_;  // the library's locking functions
  SignalContextPtr lib_;
};

}  // namespace corvane::e2ee::signal
