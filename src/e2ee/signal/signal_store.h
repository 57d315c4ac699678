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
// Batches: work that must be atomic, or that would otherwise cost one host
// round trip per step, runs as one batch (Batch): a fan-out send to N
// devices, a pre-key message carrying a sender-key distribution followed
// by the group message, dropping a peer's session and building a new one.
// All operations of a batch work on the working copy of ONE store
// transaction, and the batch commits once, after the last of them: one
// host round trip, or none when nothing was written. An operation that
// fails fails the whole batch: nothing of it is installed, every later
// operation of the batch returns the same error without running, and
// Batch returns that error even when the caller's function ignored it.
// The single operations below are batches of one.
//
// Trust: a peer device whose identity key differs from the stored one is
// refused ("untrusted identity"), for ever, until the server's device list
// confirms its new registration: AcceptIdentityChange then replaces the
// stored identity and drops the device's session in one transaction, and
// the identity-change handler hears of it once, after the commit.
//
// Errors are values: the protocol refusals are the sentinels below; a store
// refusal is "signal store refused: " and the store's error (for example
// "device persistence unavailable", testable with core::Is).
//
// Thread-safety: all operations are safe for concurrent use; they are
// serialised by the store's save lock, and the library runs under a lock of
// this object, never across a store commit. The identity-change handler
// is called on the thread whose batch committed the change, with no lock
// held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The identity key that the server's device list gives for one peer
// device, fetched over our authenticated connection. Only this confirms a
// re-registration; a key taken from a message never does.
struct ConfirmedIdentity {
  JID device;
  Key32 identity_key{};
};

// A peer device's stored identity replaced after confirmation.
struct IdentityChange {
  JID device;
  Key32 previous{};
  Key32 current{};
};
using IdentityChangeHandler = std::function<void(const IdentityChange&)>;

struct StoreCall;
class SignalStore;

// The operations of one batch (SignalStore::Batch), run against the
// batch's working copy: each sees what the earlier ones wrote. Results
// handed out here are provisional: use them only when Batch returns
// success. A batch belongs to the thread running the batch function and
// must not outlive it.
class SignalBatch {
 public:
  SignalBatch(const SignalBatch&) = delete;
  SignalBatch& operator=(const SignalBatch&) = delete;

  core::Error ProcessBundle(const JID& peer, const PreKeyBundle& bundle);
  bool HasSession(const JID& peer) const;
  core::Result<Ciphertext> Encrypt(const JID& peer, std::span<const uint8_t> plaintext);
  core::Result<Bytes> Decrypt(const JID& peer, MessageType type, std::span<const uint8_t> data);
  // Drops the peer device's session (a reset); no session is no error.
  core::Error DeleteSession(const JID& peer);

  core::Result<Bytes> CreateSenderKeyDistribution(std::string_view group, const JID& self);
  core::Error ProcessSenderKeyDistribution(std::string_view group, const JID& sender,
                                           std::span<const uint8_t> data);
  core::Result<Bytes> GroupEncrypt(std::string_view group, const JID& self, std::span<const uint8_t> plaintext);
  core::Result<Bytes> GroupDecrypt(std::string_view group, const JID& sender, std::span<const uint8_t> data);

  // When the stored identity of `confirmed.device` differs from the
  // confirmed key: stores the confirmed key, drops the device's session,
  // queues the identity-change event and answers true. Answers false and
  // changes nothing when no identity is stored (the first session stores
  // it) or the stored one is already the confirmed key.
  core::Result<bool> AcceptIdentityChange(const ConfirmedIdentity& confirmed);

  // The error that failed this batch, or none.
  const core::Error& Failed() const { return failed_; }

 private:
  friend class SignalStore;
  SignalBatch(SignalStore& owner, StoreCall& call, signal_protocol_store_context* sc)
      : owner_(owner), call_(call), sc_(sc) {}
  // Runs `op` (int(signal_protocol_store_context*)) unless the batch has
  // failed; a failure fails the batch.
  template <typename Op>
  core::Error step(bool decrypting, Op&& op);
  core::Error fail(core::Error e);

  SignalStore& owner_;
  StoreCall& call_;
  signal_protocol_store_context* sc_;
  core::Error failed_;
  std::vector<IdentityChange> changes_;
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

  // --- trust ------------------------------------------------------------------
  // SignalBatch::AcceptIdentityChange as a batch of its own.
  core::Result<bool> AcceptIdentityChange(const core::Context& ctx, const ConfirmedIdentity& confirmed);
  // Installs the handler that hears of every committed identity change.
  void SetIdentityChangeHandler(IdentityChangeHandler handler);

  // --- batches -------------------------------------------------------------------
  // Runs `fn` (SignalBatch&) -> core::Error or core::Result<T> inside one
  // store transaction and commits what its operations wrote once, at the
  // end; see the header comment. Returns fn's error, the first failed
  // operation's error, or the store's refusal; otherwise success (and fn's
  // value). `fn` must not call into this SignalStore or run transactions
  // of the DeviceStore: the batch holds the store's save lock.
  template <typename F>
  auto Batch(const core::Context& ctx, F&& fn);

 private:
  friend class SignalBatch;
  explicit SignalStore(DeviceStore& store);
  core::Error runBatch(const core::Context& ctx, const std::function<core::Error(SignalBatch&)>& fn);
  signal_context* lib() const { return lib_.get(); }

  DeviceStore& store_;
  std::recursive_mutex lib_mu_;  // the library's locking functions
  SignalContextPtr lib_;
  std::mutex handler_mu_;
  IdentityChangeHandler on_identity_change_;  // guarded by handler_mu_
};

template <typename F>
auto SignalStore::Batch(const core::Context& ctx, F&& fn) {
  using R = std::invoke_result_t<F&, SignalBatch&>;
  if constexpr (std::is_same_v<R, core::Error>) {
    return runBatch(ctx, fn);
  } else {
    using T = std::remove_cvref_t<decltype(*std::declval<R&>())>;
    std::optional<T> out;
    core::Error e = runBatch(ctx, [&](SignalBatch& b) -> core::Error {
      R r = fn(b);
      if (!r.ok()) return r.error();
      out.emplace(std::move(*r));
      return core::Error();
    });
    if (e) return core::Result<T>(std::move(e));
    return core::Result<T>(std::move(*out));
  }
}

}  // namespace corvane::e2ee::signal
