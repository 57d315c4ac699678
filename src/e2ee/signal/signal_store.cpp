/*
 * Runs libsignal operations as batches, each inside one transaction of the device store.
 * SignalStore::runBatch builds a library store context over the transaction's working state, and
 * SignalBatch methods pass their library calls through step, which turns result codes into this
 * module's errors. The first failure sticks to the batch and prevents the commit, so sessions,
 * sender keys and identities change together or not at all. Identity changes are collected along
 * the way and reported to the handler only after the commit. The single operations near the end
 * run the same batch methods one at a time.
 */
#include "e2ee/signal/signal_store.h"

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include "e2ee/signal/store_callbacks.h"

namespace corvane::e2ee::signal {

using core::Context;
using core::Error;
using core::Result;

// Each expansion defines a getter around a function-local static, so the sentinel is created on
// first use and every later call returns the same object.
#define CORVANE_SIGNAL_SENTINEL(name, text)  \
  const Error& name() {                      \
    static const Error& e = Error::Sentinel(text); \
    return e;                                \
  }
CORVANE_SIGNAL_SENTINEL(ErrNoSession, "no signal session")
CORVANE_SIGNAL_SENTINEL(ErrUntrustedIdentity, "untrusted identity")
CORVANE_SIGNAL_SENTINEL(ErrDuplicateMessage, "duplicate message")
CORVANE_SIGNAL_SENTINEL(ErrInvalidMessage, "invalid message")
CORVANE_SIGNAL_SENTINEL(ErrMissingPreKey, "missing pre-key")
CORVANE_SIGNAL_SENTINEL(ErrInvalidKey, "invalid key")
CORVANE_SIGNAL_SENTINEL(ErrPreKeyIDRange, "pre-key id exceeds 24 bits")
#undef CORVANE_SIGNAL_SENTINEL

namespace {

// An operation that succeeded without writing anything: no commit.
const Error& errNothingWritten() {
  // Returned from the transaction function to avoid a commit; runBatch recognises it and reports
  // success, so callers never see it.
  static const Error& e = Error::Sentinel("signal operation wrote nothing");
  return e;
}

// Maps a libsignal result code to an error. `decrypting` is true when the input came from a peer,
// which turns SG_ERR_INVALID_KEY and SG_ERR_INVAL into ErrInvalidMessage instead of a local key or
// protocol error.
Error fromCode(int rc, bool decrypting) {
  switch (rc) {
    case SG_ERR_NO_SESSION:
      return ErrNoSession();
    case SG_ERR_UNTRUSTED_IDENTITY:
      return ErrUntrustedIdentity();
    case SG_ERR_DUPLICATE_MESSAGE:
      return ErrDuplicateMessage();
    case SG_ERR_INVALID_KEY_ID:
      return ErrMissingPreKey();
    case SG_ERR_INVALID_KEY:
      // In a received message a bad key is just a bad message.
      return decrypting ? ErrInvalidMessage() : ErrInvalidKey();
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_MAC:
    case SG_ERR_INVALID_VERSION:
    case SG_ERR_LEGACY_MESSAGE:
    case SG_ERR_INVALID_PROTO_BUF:
    case SG_ERR_STALE_KEY_EXCHANGE:
    case SG_ERR_VRF_SIG_VERIF_FAILED:
      return ErrInvalidMessage();
    case SG_ERR_INVAL:
      // What the parsers answer for input too short to be a message.
      if (decrypting) return ErrInvalidMessage();
      return Error::Format("signal protocol error {}", rc);
    case SG_ERR_NOMEM:
      return Error::New("signal: out of memory");
    default:
      return Error::Format("signal protocol error {}", rc);
  }
}

// A libsignal address of a JID; the name lives as long as this object.
struct Address {
  explicit Address(const JID& jid) : name(jid.SignalAddressName()) {
    // a.name borrows the buffer of `name`, so the string must not change once this is set.
    a.name = name.c_str();
    a.name_len = name.size();
    a.device_id = jid.device;
  }
  // A copied object would hold an `a` that still points into the string of the first one.
  Address(const Address&) = delete;
  std::string name;
  signal_protocol_address a{};
};

struct SenderKeyName {
  // The group is copied into a string because c_str() needs a terminated buffer that outlives the
  // view. n.sender is a plain struct copy whose name still points into addr, so n is valid only
  // while this object lives.
  SenderKeyName(std::string_view group, const JID& sender) : group_id(group), addr(sender) {
    n.group_id = group_id.c_str();
    n.group_id_len = group_id.size();
    n.sender = addr.a;
  }
  std::string group_id;
  Address addr;
  signal_protocol_sender_key_name n{};
};

// Replaces the contents of `out` and leaves `b` to its owner, which still has to release it.
void copyOut(signal_buffer* b, Bytes& out) {
  out.assign(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
}

// A decrypted plaintext: copied out, the library's buffer wiped and freed.
void takePlaintext(signal_buffer* b, Bytes& out) {
  copyOut(b, out);
  signal_buffer_bzero_free(b);
}

Error storeRefused(const Error& e) { return Error::Wrap(e, "signal store refused"); }

// Collects the entries this batch touched, with their sizes in the working state, and asks the
// store whether they may be written. The sets hold addresses, so a session updated three times is
// checked once, at its last size. Entries that no longer exist are skipped; an identity counts as
// 32 bytes, the length of its key.
Error checkWrites(const DeviceStore& store, const DeviceStoreState& st, const StoreCall& call) {
  std::vector<DeviceStore::BatchEntry> ids, sessions, sender_keys;
  for (const auto& k : call.identities) {
    if (st.Identity(k) != nullptr) ids.push_back({k, 32});
  }
  for (const auto& k : call.sessions) {
    if (const Bytes* v = st.Session(k)) sessions.push_back({k, v->size()});
  }
  for (const auto& k : call.sender_keys) {
    if (const Bytes* v = st.SenderKey(k)) sender_keys.push_back({k, v->size()});
  }
  return store.CheckWrites(ids, sessions, sender_keys);
}

}  // namespace

SignalStore::SignalStore(DeviceStore& store) : store_(store) {}
SignalStore::~SignalStore() = default;

Result<std::unique_ptr<SignalStore>> SignalStore::New(DeviceStore& store) {
  std::unique_ptr<SignalStore> s(new SignalStore(store));
  // The library context is given the address of lib_mu_, so the object must already be at its
  // final place on the heap; moving the unique_ptr later does not move the mutex.
  auto lib = NewSignalContext(&s->lib_mu_);
  if (!lib.ok()) return lib.error();
  s->lib_ = std::move(*lib);
  return s;
}

// --- batches ------------------------------------------------------------------------

// One batch = one store transaction: the callbacks work on the
// transaction's working copy, and whatever the operations wrote is
// committed once, after the batch function has returned (and the library
// has released its lock).
Error SignalStore::runBatch(const Context& ctx, const std::function<Error(SignalBatch&)>& fn) {
  // Keeps the batch's own error apart from the store's, so that after the transaction the two can
  // be told apart.
  Error inner;
  std::vector<IdentityChange> changes;
  Error e = store_.transact(ctx, std::nullopt, nullptr, [&](DeviceStoreState& st) -> Error {
    StoreCall call;
    call.state = &st;
    call.lib = lib_.get();
    // The context is tied to this one call and its working state. `call` is declared first and
    // therefore outlives it.
    auto sctx = NewStoreContext(lib_.get(), &call);
    if (!sctx.ok()) return sctx.error();
    SignalBatch batch(*this, call, sctx->get());
    Error result = fn(batch);
    // A failed operation fails the batch, whatever fn made of it.
    inner = batch.failed_ ? batch.failed_ : result;
    if (inner) return inner;
    // A batch that only looked things up, or deleted a session that did not exist, ends here
    // without a commit.
    if (!call.wrote) return errNothingWritten();
    // Runs after all operations, when the final record sizes are known, and before the commit, so
    // a refusal discards the whole batch.
    if (Error caps = checkWrites(store_, st, call)) return caps;
    changes = std::move(batch.changes_);
    return Error();
  });
  if (e && !e.SameAs(errNothingWritten())) {
    // The batch's own error is returned as it is, so callers can compare it with the sentinels. An
    // error that arose in the store, such as a failed commit, gets the "signal store refused"
    // wrapper.
    if (inner && e.SameAs(inner)) return e;
    return storeRefused(e);
  }
  if (!e && !changes.empty()) {
    IdentityChangeHandler handler;
    {
      // The handler is copied under the lock and called outside it, so it may itself call
      // SetIdentityChangeHandler without deadlocking.
      std::lock_guard lock(handler_mu_);
      handler = on_identity_change_;
    }
    if (handler) {
      for (const auto& c : changes) handler(c);
    }
  }
  return Error();
}

Error SignalBatch::fail(Error e) {
  // Keeps the first error: if Encrypt fails with ErrNoSession and a later call fails too, the
  // batch still reports ErrNoSession.
  if (!failed_) failed_ = std::move(e);
  return failed_;
}

template <typename Op>
Error SignalBatch::step(bool decrypting, Op&& op) {
  // After a failure the library is not entered again, so no further operation builds on a working
  // state that will be discarded.
  if (failed_) return failed_;
  const int rc = op(sc_);
  // Comes before the look at rc, because a result code cannot carry the store's own error and
  // would hide the real cause.
  if (call_.error) return fail(storeRefused(call_.error));
  // Only negative codes are failures; zero and positive results count as success.
  if (rc < 0) return fail(fromCode(rc, decrypting));
  return Error();
}

// --- trust ----------------------------------------------------------------------------

Result<bool> SignalBatch::AcceptIdentityChange(const ConfirmedIdentity& confirmed) {
  if (failed_) return failed_;
  const std::string address = confirmed.device.SignalAddress();
  const Key32* stored = call_.state->Identity(address);
  // Only replaces a key that is already known. With no stored identity, or with the same one,
  // nothing is written and the answer is false.
  if (stored == nullptr || *stored == confirmed.identity_key) return false;
  // The old key is read through `stored` before SetIdentity replaces the entry it was looked up
  // from.
  IdentityChange change{confirmed.device, *stored, confirmed.identity_key};
  call_.state->SetIdentity(address, confirmed.identity_key);
  call_.identities.insert(address);
  // The old session was agreed with the old identity: the new registration
  // starts a new one.
  if (call_.state->Session(address) != nullptr) {
    call_.state->DeleteSession(address);
    // With the session gone there is no record left for checkWrites to measure.
    call_.sessions.erase(address);
  }
  // Without this flag runBatch would take the batch for one that wrote nothing and drop the new
  // identity.
  call_.wrote = true;
  // Only queued here; the handler hears of it once the commit has succeeded.
  changes_.push_back(std::move(change));
  return true;
}

Result<bool> SignalStore::AcceptIdentityChange(const Context& ctx, const ConfirmedIdentity& confirmed) {
  return Batch(ctx, [&](SignalBatch& b) { return b.AcceptIdentityChange(confirmed); });
}

void SignalStore::SetIdentityChangeHandler(IdentityChangeHandler handler) {
  std::lock_guard lock(handler_mu_);
  on_identity_change_ = std::move(handler);
}

// --- the local device ------------------------------------------------------------

Result<KeyPair> SignalStore::IdentityKeyPair() const {
  auto d = store_.CommittedDevice();
  if (!d) return Error::New("no device");
  return d->identity_key;
}

Result<uint32_t> SignalStore::RegistrationID() const {
  auto d = store_.CommittedDevice();
  if (!d) return Error::New("no device");
  return d->registration_id;
}

Result<PreKey> SignalStore::SignedPreKey() const {
  auto d = store_.CommittedDevice();
  if (!d) return Error::New("no device");
  // LocalBundle dereferences the signature without a test of its own and relies on this refusal.
  if (!d->signed_pre_key.signature) return Error::New("signed pre-key without signature");
  if (d->signed_pre_key.key_id > kMaxPreKeyID) return ErrPreKeyIDRange();
  return ClonePreKey(d->signed_pre_key);
}

Result<PreKeyBundle> SignalStore::LocalBundle(const Context& ctx, uint32_t device_id) {
  // The signed pre-key is checked before GenOnePreKey, so a missing signature or an id out of
  // range does not use up a one-time pre-key.
  auto signed_pre_key = SignedPreKey();
  if (!signed_pre_key.ok()) return signed_pre_key.error();
  auto d = store_.CommittedDevice();
  if (!d) return Error::New("no device");
  auto pre_key = store_.GenOnePreKey(ctx);
  if (!pre_key.ok()) return storeRefused(pre_key.error());
  if (pre_key->key_id > kMaxPreKeyID) return ErrPreKeyIDRange();
  PreKeyBundle b;
  b.registration_id = d->registration_id;
  b.device_id = device_id;
  b.pre_key_id = pre_key->key_id;
  b.pre_key_pub = pre_key->key_pair.pub;
  b.signed_pre_key_id = signed_pre_key->key_id;
  b.signed_pre_key_pub = signed_pre_key->key_pair.pub;
  b.signed_pre_key_signature = *signed_pre_key->signature;
  b.identity_key = d->identity_key.pub;
  return b;
}

// --- pairwise sessions -------------------------------------------------------------

Error SignalBatch::ProcessBundle(const JID& peer, const PreKeyBundle& b) {
  if (failed_) return failed_;
  // The one-time pre-key is optional and its id is checked only when present; the signed pre-key's
  // id is always checked. Failing through fail() marks the whole batch, just as a library error
  // would.
  if ((b.pre_key_id && *b.pre_key_id > kMaxPreKeyID) || b.signed_pre_key_id > kMaxPreKeyID) {
    return fail(ErrPreKeyIDRange());
  }
  signal_context* lib = owner_.lib();
  Address addr(peer);
  return step(false, [&](signal_protocol_store_context* sc) -> int {
    // All handles start as null and each step runs only while rc is 0, so the single cleanup block
    // at the end serves every exit, whichever step failed.
    ec_public_key* pre = nullptr;
    ec_public_key* spk = nullptr;
    ec_public_key* idk = nullptr;
    session_pre_key_bundle* bundle = nullptr;
    session_builder* builder = nullptr;
    int rc = b.pre_key_id ? DecodePublicKey(&pre, b.pre_key_pub, lib) : 0;
    if (rc == 0) rc = DecodePublicKey(&spk, b.signed_pre_key_pub, lib);
    if (rc == 0) rc = DecodePublicKey(&idk, b.identity_key, lib);
    if (rc == 0) {
      // Without a one-time pre-key, `pre` is still null and the id is passed as 0.
      rc = session_pre_key_bundle_create(&bundle, b.registration_id, static_cast<int>(b.device_id),
                                         b.pre_key_id.value_or(0), pre, b.signed_pre_key_id, spk,
                                         b.signed_pre_key_signature.data(), b.signed_pre_key_signature.size(), idk);
    }
    if (rc == 0) rc = session_builder_create(&builder, sc, &addr.a, lib);
    // This is where the session is built and stored through sc; the steps before it only prepare
    // its arguments.
    if (rc == 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
    if (builder) session_builder_free(builder);
    SIGNAL_UNREF(bundle);
    SIGNAL_UNREF(pre);
    SIGNAL_UNREF(spk);
    SIGNAL_UNREF(idk);
    return rc;
  });
}

bool SignalBatch::HasSession(const JID& peer) const {
  const Bytes* s = call_.state->Session(peer.SignalAddress());
  // A record that exists but is empty counts as no session.
  return s != nullptr && !s->empty();
}

Error SignalBatch::DeleteSession(const JID& peer) {
  if (failed_) return failed_;
  const std::string address = peer.SignalAddress();
  // Deleting a session that does not exist succeeds without setting `wrote`, so on its own it
  // causes no commit.
  if (call_.state->Session(address) == nullptr) return Error();
  call_.state->DeleteSession(address);
  call_.sessions.erase(address);
  call_.wrote = true;
  return Error();
}

Result<Ciphertext> SignalBatch::Encrypt(const JID& peer, std::span<const uint8_t> plaintext) {
  signal_context* lib = owner_.lib();
  Address addr(peer);
  Ciphertext out;
  Error e = step(false, [&](signal_protocol_store_context* sc) -> int {
    // Every answer but 1, including a negative error code, becomes SG_ERR_NO_SESSION and so
    // ErrNoSession, unless the store recorded an error, which step reports first.
    if (signal_protocol_session_contains_session(sc, &addr.a) != 1) return SG_ERR_NO_SESSION;
    session_cipher* cipher = nullptr;
    int rc = session_cipher_create(&cipher, sc, &addr.a, lib);
    if (rc != 0) return rc;
    ciphertext_message* msg = nullptr;
    rc = session_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &msg);
    session_cipher_free(cipher);
    if (rc != 0) return rc;
    // The library produces the pre-key type until the peer is known to have the session. The type
    // must travel with the data, since Decrypt uses it to choose the parser.
    out.type = ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE ? MessageType::kPreKeyMessage
                                                                         : MessageType::kMessage;
    // The serialized buffer belongs to msg, so it has to be copied before the reference is
    // released.
    copyOut(ciphertext_message_get_serialized(msg), out.data);
    SIGNAL_UNREF(msg);
    return 0;
  });
  if (e) return e;
  return out;
}

Result<Bytes> SignalBatch::Decrypt(const JID& peer, MessageType type, std::span<const uint8_t> data) {
  signal_context* lib = owner_.lib();
  Address addr(peer);
  Bytes plain;
  Error e = step(true, [&](signal_protocol_store_context* sc) -> int {
    session_cipher* cipher = nullptr;
    int rc = session_cipher_create(&cipher, sc, &addr.a, lib);
    if (rc != 0) return rc;
    signal_buffer* out = nullptr;
    // A pre-key message can set up the session by itself, so it is not required to find one. An
    // ordinary message needs an existing session and otherwise ends in ErrNoSession.
    if (type == MessageType::kPreKeyMessage) {
      pre_key_signal_message* msg = nullptr;
      rc = pre_key_signal_message_deserialize(&msg, data.data(), data.size(), lib);
      if (rc == 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, msg, nullptr, &out);
      SIGNAL_UNREF(msg);
    } else if (signal_protocol_session_contains_session(sc, &addr.a) != 1) {
      rc = SG_ERR_NO_SESSION;
    } else {
      signal_message* msg = nullptr;
      rc = signal_message_deserialize(&msg, data.data(), data.size(), lib);
      if (rc == 0) rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &out);
      SIGNAL_UNREF(msg);
    }
    session_cipher_free(cipher);
    // Shared by both message types: the plaintext is handed over only when rc is 0, and a buffer
    // left by a failed call is wiped as well.
    if (out != nullptr) {
      if (rc == 0) {
        takePlaintext(out, plain);
      } else {
        signal_buffer_bzero_free(out);
      }
    }
    return rc;
  });
  if (e) return e;
  return plain;
}

// --- sender keys -----------------------------------------------------------------------

Result<Bytes> SignalBatch::CreateSenderKeyDistribution(std::string_view group, const JID& self) {
  signal_context* lib = owner_.lib();
  SenderKeyName name(group, self);
  Bytes out;
  Error e = step(false, [&](signal_protocol_store_context* sc) -> int {
    group_session_builder* builder = nullptr;
    int rc = group_session_builder_create(&builder, sc, lib);
    if (rc != 0) return rc;
    sender_key_distribution_message* msg = nullptr;
    // Creates the sender key for this group and device if there is none yet; otherwise the message
    // describes the current one.
    rc = group_session_builder_create_session(builder, &msg, &name.n);
    group_session_builder_free(builder);
    if (rc != 0) return rc;
    // The cast works because libsignal's message structs begin with a ciphertext_message, and the
    // buffer is copied before msg is released.
    copyOut(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(msg)), out);
    SIGNAL_UNREF(msg);
    return 0;
  });
  if (e) return e;
  return out;
}

Error SignalBatch::ProcessSenderKeyDistribution(std::string_view group, const JID& sender,
                                                std::span<const uint8_t> data) {
  signal_context* lib = owner_.lib();
  SenderKeyName name(group, sender);
  // The data comes from the sender, so `decrypting` is true and a bad key inside it is reported as
  // ErrInvalidMessage.
  return step(true, [&](signal_protocol_store_context* sc) -> int {
    sender_key_distribution_message* msg = nullptr;
    int rc = sender_key_distribution_message_deserialize(&msg, data.data(), data.size(), lib);
    if (rc != 0) return rc;
    group_session_builder* builder = nullptr;
    rc = group_session_builder_create(&builder, sc, lib);
    if (rc == 0) rc = group_session_builder_process_session(builder, &name.n, msg);
    // The builder is null when its creation failed, while msg is released in both cases.
    if (builder) group_session_builder_free(builder);
    SIGNAL_UNREF(msg);
    return rc;
  });
}

Result<Bytes> SignalBatch::GroupEncrypt(std::string_view group, const JID& self, std::span<const uint8_t> plaintext) {
  signal_context* lib = owner_.lib();
  SenderKeyName name(group, self);
  Bytes out;
  Error e = step(false, [&](signal_protocol_store_context* sc) -> int {
    group_cipher* cipher = nullptr;
    int rc = group_cipher_create(&cipher, sc, &name.n, lib);
    if (rc != 0) return rc;
    ciphertext_message* msg = nullptr;
    // Encrypting advances the sender key's chain and stores it, so this operation writes even
    // though it returns only data. It does not create a key: CreateSenderKeyDistribution must have
    // done so for the same group and device.
    rc = group_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &msg);
    group_cipher_free(cipher);
    if (rc != 0) return rc;
    copyOut(ciphertext_message_get_serialized(msg), out);
    SIGNAL_UNREF(msg);
    return 0;
  });
  if (e) return e;
  return out;
}

Result<Bytes> SignalBatch::GroupDecrypt(std::string_view group, const JID& sender, std::span<const uint8_t> data) {
  signal_context* lib = owner_.lib();
  // The key is looked up by group, sender name and device id together, so two devices of one user
  // have separate sender keys.
  SenderKeyName name(group, sender);
  Bytes plain;
  Error e = step(true, [&](signal_protocol_store_context* sc) -> int {
    sender_key_message* msg = nullptr;
    int rc = sender_key_message_deserialize(&msg, data.data(), data.size(), lib);
    // A message that does not parse is refused before a cipher exists, with nothing to free.
    if (rc != 0) return rc;
    group_cipher* cipher = nullptr;
    signal_buffer* out = nullptr;
    rc = group_cipher_create(&cipher, sc, &name.n, lib);
    if (rc == 0) rc = group_cipher_decrypt(cipher, msg, nullptr, &out);
    if (cipher) group_cipher_free(cipher);
    SIGNAL_UNREF(msg);
    if (out != nullptr) {
      if (rc == 0) {
        takePlaintext(out, plain);
      } else {
        signal_buffer_bzero_free(out);
      }
    }
    return rc;
  });
  if (e) return e;
  return plain;
}

// --- single operations: batches of one ----------------------------------------------------

Error SignalStore::ProcessBundle(const Context& ctx, const JID& peer, const PreKeyBundle& bundle) {
  return Batch(ctx, [&](SignalBatch& b) { return b.ProcessBundle(peer, bundle); });
}

Result<bool> SignalStore::HasSession(const Context& ctx, const JID& peer) {
  // Asks the store directly, since a lookup needs neither a library context nor a batch.
  return store_.HasSession(ctx, peer.SignalAddress());
}

Result<Ciphertext> SignalStore::Encrypt(const Context& ctx, const JID& peer, std::span<const uint8_t> plaintext) {
  return Batch(ctx, [&](SignalBatch& b) { return b.Encrypt(peer, plaintext); });
}

Result<Bytes> SignalStore::Decrypt(const Context& ctx, const JID& peer, MessageType type,
                                   std::span<const uint8_t> data) {
  return Batch(ctx, [&](SignalBatch& b) { return b.Decrypt(peer, type, data); });
}

Result<Bytes> SignalStore::CreateSenderKeyDistribution(const Context& ctx, std::string_view group, const JID& self) {
  return Batch(ctx, [&](SignalBatch& b) { return b.CreateSenderKeyDistribution(group, self); });
}

Error SignalStore::ProcessSenderKeyDistribution(const Context& ctx, std::string_view group, const JID& sender,
                                                std::span<const uint8_t> data) {
  return Batch(ctx, [&](SignalBatch& b) { return b.ProcessSenderKeyDistribution(group, sender, data); });
}

Result<Bytes> SignalStore::GroupEncrypt(const Context& ctx, std::string_view group, const JID& self,
                                        std::span<const uint8_t> plaintext) {
  return Batch(ctx, [&](SignalBatch& b) { return b.GroupEncrypt(group, self, plaintext); });
}

Result<Bytes> SignalStore::GroupDecrypt(const Context& ctx, std::string_view group, const JID& sender,
                                        std::span<const uint8_t> data) {
  // The sender's distribution message must have been processed first, for the same group and
  // sender device.
  return Batch(ctx, [&](SignalBatch& b) { return b.GroupDecrypt(group, sender, data); });
}

}  // namespace corvane::e2ee::signal
