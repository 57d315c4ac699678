/*
 * Keeps a device's keys and ratchet records in memory and writes the whole document out again on
 * each change. A change runs through transact, which finds the session the write belongs to,
 * stages the change over tables_, encodes the result, commits it to the file or the callback, and
 * only then installs it in memory. A failed write therefore leaves the tables as they were, but a
 * failed encode or commit also sets persist_err_, which refuses later transactions. Lookups take
 * mu_ shared and see installed state only. save_mu_ orders the writers and is taken before mu_;
 * origin_mu_ guards the session binding and is never held together with either.
 */
#include "e2ee/device_store.h"

#include <cstring>

#include "core/generation.h"
#include "e2ee/device_file.h"
#include "e2ee/secure_wipe.h"

namespace corvane::e2ee {

using core::Context;
using core::Error;
using core::Result;


namespace {

Bytes copyBytes(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }

}  // namespace

// Nothing is read from `path` here. An empty path selects the data-changed callback as the place
// commits go to; warnings go to stderr until SetLogger replaces the logger.
DeviceStore::DeviceStore(std::string path, std::shared_ptr<RandomSource> entropy)
    : path_(std::move(path)),
      entropy_(std::move(entropy)),
      log_(core::StderrSink(), core::LogLevel::kWarn, true) {}

void DeviceStore::SetLogger(core::Logger log) {
  // commitLocked hands log_ to WriteFileAtomic while save_mu_ is held, so the logger is swapped
  // only between commits.
  std::lock_guard save(save_mu_);
  log_ = std::move(log);
}

DeviceStore::~DeviceStore() = default;

// Used only when path_ is empty. Waits for a running transaction, because commitLocked calls the
// function with save_mu_ held.
void DeviceStore::SetDataChangedCallback(PersistFunc fn) {
  std::lock_guard save(save_mu_);
  on_data_changed_ = std::move(fn);
}

// Sets the number of the last acknowledged save: after 41, the next callback commit offers 42.
// Commits to a file neither use nor advance it.
void DeviceStore::SetSaveSeq(uint64_t seq) {
  std::unique_lock lock(mu_);
  save_seq_ = seq;
}

uint64_t DeviceStore::SaveSeq() const {
  std::shared_lock lock(mu_);
  return save_seq_;
}

// From the moment an admission is installed, transactionOrigin needs a bound, unfenced, live
// session for every write; before that the caller's own context is enough.
void DeviceStore::setTransactionAdmission(std::shared_ptr<StoreAdmission> admission) {
  std::unique_lock lock(origin_mu_);
  admit_ = std::move(admission);
}

// --- session binding ----------------------------------------------------------

void DeviceStore::bindSession(const Context& store_ctx) {
  // Generation 0 means the context belongs to no session, so there is nothing to bind. A context
  // that is already done would only make every write fail.
  const uint64_t gen = core::SessionGeneration(store_ctx);
  if (gen == 0 || store_ctx.Done()) return;
  std::unique_lock lock(origin_mu_);
  // The first session keeps the store until clearSession. With generation 3 bound, binding 3 again
  // refreshes the context but leaves a fence in place, and binding 4 is ignored; after
  // clearSession for 3, binding 4 succeeds and lifts the fence.
  if (session_origin_) {
    if (core::SessionGeneration(*session_origin_) == gen) session_origin_ = store_ctx;
    return;
  }
  session_origin_ = store_ctx;
  origin_fenced_ = false;
}

// Stops new writes of a session while keeping it bound. The generations must match, so a late call
// from an ended session cannot fence its successor. A transaction that already has its origin is
// not stopped by the fence.
void DeviceStore::fenceSession(const Context& store_ctx) {
  std::unique_lock lock(origin_mu_);
  if (session_origin_ && core::SessionGeneration(*session_origin_) == core::SessionGeneration(store_ctx)) {
    origin_fenced_ = true;
  }
}

// Frees the store for the next bindSession. With an admission installed, writes fail with
// ErrPersistenceUnavailable until then. origin_fenced_ may stay true here, since the next binding
// resets it.
void DeviceStore::clearSession(const Context& store_ctx) {
  std::unique_lock lock(origin_mu_);
  if (session_origin_ && core::SessionGeneration(*session_origin_) == core::SessionGeneration(store_ctx)) {
    session_origin_.reset();
  }
}

// Decides which context a write is charged to and whether it may start. The binding is copied
// under the lock and judged afterwards, so origin_mu_ is not held while contexts are queried.
Result<DeviceStore::Origin> DeviceStore::transactionOrigin(const Context& ctx) const {
  std::optional<Context> origin;
  std::shared_ptr<StoreAdmission> admit;
  bool fenced = false;
  {
    std::shared_lock lock(origin_mu_);
    origin = session_origin_;
    admit = admit_;
    fenced = origin_fenced_;
  }
  // Before client construction installs admission (the first write of a
  // fresh file-backed store), the caller's context is the origin.
  if (!admit) return Origin{ctx, nullptr};
  if (origin && !fenced && !origin->Done()) {
    const uint64_t gen = core::SessionGeneration(ctx);
    // A caller of another session must not write under the bound one: with generation 4 bound, a
    // context of generation 3 is refused.
    if (gen != 0 && gen != core::SessionGeneration(*origin)) return ErrPersistenceUnavailable();
    // The caller's own context is checked just this once. The returned origin is the session's
    // context, so a caller that gives up later does not abort a commit under way.
    if (Error e = ctx.Err()) return e;
    // Background work of the library (no generation) is attributed to the
    // bound session.
    return Origin{*origin, std::move(admit)};
  }
  return ErrPersistenceUnavailable();
}

// --- transactions ----------------------------------------------------------------

Error DeviceStore::transact(const Context& ctx, std::optional<Device> device, const PreCheck& precheck,
                            const Change& change) {
  auto origin = transactionOrigin(ctx);
  if (!origin.ok()) return origin.error();
  const Context octx = origin->ctx;
  const std::shared_ptr<StoreAdmission> admission = origin->admission;
  if (admission) {
    // A refusal returns before `release` exists, so Release is called only for a successful Admit.
    if (Error e = admission->Admit(octx)) return e;
  }
  // Declared before the save lock so that the release runs after it is
  // released: the session's drain then sees this commit finished.
  struct Release {
    const std::shared_ptr<StoreAdmission>& admission;
    const Context& ctx;
    ~Release() {
      if (admission) admission->Release(ctx);
    }
  } release{admission, octx};

  std::unique_lock save(save_mu_);
  std::unique_lock lock(mu_);
  // The first encode or commit failure is final: it is returned here before anything else is
  // tried, so it also stays the error PersistError reports.
  if (persist_err_) return persist_err_;
  if (precheck) {
    if (Error e = precheck()) return e;
  }
  // The session may have ended while this call waited for save_mu_.
  if (Error e = octx.Err()) return e;

  // The committed tables change only under save_mu_, which this
  // transaction holds, so the snapshot may read through to them after mu_
  // is released.
  DeviceStoreState state(&tables_);
  // A device passed in replaces the committed one whole. Otherwise the change gets a clone, so
  // that editing it and then failing leaves the committed device untouched.
  if (device) {
    state.device = std::move(*device);
  } else if (committed_device_) {
    state.device = CloneDevice(*committed_device_);
  }
  state.next_pre_key_id = next_pre_key_id_;
  // Lookups can go on during key generation, encoding and the write, which may be slow. They see
  // the old state until the install.
  lock.unlock();

  if (change) {
    if (Error e = change(state)) return e;
  }
  if (Error e = octx.Err()) return e;

  // The text holds every key of the device: wiped on every way out, its
  // capacity kept for the next transaction.
  struct WipeText {
    std::string& text;
    ~WipeText() { SecureWipe(text); }
  } wipe_text{encode_buf_};
  // An encoding failure disables the store, unlike an error from `change`. That is why the size
  // limits are tested beforehand in preflightLocked.
  if (Error e = AppendDeviceData(state, encode_buf_)) {
    lock.lock();
    persist_err_ = e;
    return e;
  }
  // The last point at which an ended session can stop a file commit; once the file is replaced,
  // the state is installed regardless.
  if (Error e = octx.Err()) return e;

  if (Error e = commitLocked(octx, encode_buf_)) return e;

  lock.lock();
  installLocked(std::move(state));
  return Error();
}

// Makes the encoded text durable. The caller holds save_mu_ but not mu_, which is locked here only
// for short updates. The file has priority over the callback; with neither configured the commit
// succeeds and the data lives in memory only.
Error DeviceStore::commitLocked(const Context& origin, const std::string& text) {
  if (!path_.empty()) {
    if (Error e = WriteFileAtomic(path_, text, log_)) {
      std::unique_lock lock(mu_);
      persist_err_ = e;
      return e;
    }
    return Error();
  }
  if (on_data_changed_) {
    uint64_t seq;
    {
      std::shared_lock lock(mu_);
      // The number is offered before it is taken. With save_seq_ at 7 the callback gets 8, and
      // save_seq_ becomes 8 only after it succeeds and the session is still live. mu_ is released
      // before the call, so the callback can use the lookups.
      seq = save_seq_ + 1;
    }
    // The callback gets its own copy of the text, because transact wipes encode_buf_ on return.
    if (Error e = on_data_changed_(origin, std::string(text), seq)) {
      std::unique_lock lock(mu_);
      persist_err_ = e;
      return e;
    }
    // Acknowledged for a session that ended meanwhile: not installed, and
    // the next commit offers the same sequence number again.
    if (Error e = origin.Err()) return e;
    std::unique_lock lock(mu_);
    save_seq_ = seq;
  }
  return Error();
}

// Needs save_mu_ and an exclusive mu_, so that a reader sees the device, the next pre-key ID and
// the tables change together. Called only after a successful commit, which keeps memory from
// running ahead of what was stored.
void DeviceStore::installLocked(DeviceStoreState&& state) {
  // Assignment would free the old ADV secret unwiped.
  committed_device_.reset();
  committed_device_ = std::move(state.device);
  next_pre_key_id_ = state.next_pre_key_id;
  std::move(state).ApplyTo(tables_);
}

// Tests a planned write against the entry and size limits without changing anything. The caller
// holds mu_. Keys within one batch must be distinct: a repeated new key would be counted twice,
// and a repeated stored key would have its old size subtracted twice.
Error DeviceStore::preflightLocked(std::span<const BatchEntry> identities, std::span<const BatchEntry> sessions,
                                   std::span<const BatchEntry> sender_keys, uint64_t new_pre_keys,
                                   const Device* device) const {
  uint64_t entries = tables_.Entries() + new_pre_keys;
  // Only keys not yet stored add an entry. With 10 entries stored, a batch of three sessions of
  // which one replaces an old record gives 12.
  for (const auto& b : identities) entries += tables_.identities.count(b.key) == 0;
  for (const auto& b : sessions) entries += tables_.sessions.count(b.key) == 0;
  for (const auto& b : sender_keys) entries += tables_.sender_keys.count(b.key) == 0;
  if (entries > kMaxDeviceEntries) return ErrEntryCapExceeded();

  // The estimate, summed exactly: every term is non-negative, so the exact
  // sum exceeds the cap exactly when a saturating one does. Stored entries
  // that a batch replaces are counted once, with the batch's value. The
  // stored entries' terms are kept up to date by every install.
  if (device == nullptr && committed_device_) device = &*committed_device_;
  uint64_t sum = EstimateFixedMembers(device) + tables_.estimate;
  for (const auto& b : identities) {
    if (tables_.identities.count(b.key)) sum -= EstimateFixedTerm(b.key.size());
    sum += EstimateFixedTerm(b.key.size());
  }
  for (const auto& b : sessions) {
    if (auto it = tables_.sessions.find(b.key); it != tables_.sessions.end()) {
      // A stored record of 100 bytes replaced by one of 300 takes the 100-byte term out and puts
      // the 300-byte term in. The old term is part of tables_.estimate, so the unsigned sum cannot
      // drop below zero.
      sum -= EstimateVariableTerm(it->first.size(), it->second.size());
    }
    sum += EstimateVariableTerm(b.key.size(), b.value_size);
  }
  for (const auto& b : sender_keys) {
    if (auto it = tables_.sender_keys.find(b.key); it != tables_.sender_keys.end()) {
      sum -= EstimateVariableTerm(it->first.size(), it->second.size());
    }
    sum += EstimateVariableTerm(b.key.size(), b.value_size);
  }
  for (uint64_t j = 0; j < new_pre_keys; ++j) {
    // The term depends on the number of decimal digits in the ID, so each ID is measured: from 99,
    // two keys count as lengths 2 and 3. j is 64 bits wide, and the cast brings the sum back to
    // the 32-bit ID that GetOrGenPreKeys will assign.
    sum += EstimateFixedTerm(static_cast<uint64_t>(
        std::to_string(static_cast<uint32_t>(next_pre_key_id_ + j)).size()));
    if (sum > kMaxDeviceDataBytes) break;
  }
  if (sum > kMaxDeviceDataBytes) return ErrDeviceDataTooLarge();
  return Error();
}

// Builds a pre-key from fresh entropy without storing it. An entropy error passes through `change`
// and ends the transaction with no ID used up.
Result<PreKey> DeviceStore::newPreKey(uint32_t id) {
  Key32 priv{};
  if (Error e = entropy_->Read(priv)) return Error::Wrap(e, "read prekey entropy");
  PreKey k;
  k.key_pair = KeyPair::FromPrivate(priv);
  // The key pair now holds the private key; the local copy would otherwise stay on the stack.
  SecureWipe(priv);
  k.key_id = id;
  return k;
}

// Clears the device's registration ID and leaves its keys and records. Repeating the call
// succeeds: the sentinel leaves `change` before anything is encoded, and is turned into success
// below. With no device stored it is an error.
Error DeviceStore::ForgetRegistration(const Context& ctx) {
  static const Error& kAlreadyForgotten = Error::Sentinel("registration already forgotten");
  Error e = transact(ctx, std::nullopt, nullptr, [](DeviceStoreState& st) -> Error {
    if (!st.device) return Error::New("no device to forget the registration of");
    if (!st.device->id) return kAlreadyForgotten;
    st.device->id.reset();
    return Error();
  });
  // Nothing was written and no sequence number used: already done.
  if (e && e.SameAs(kAlreadyForgotten)) return Error();
  return e;
}

Error DeviceStore::PersistError() const {
  std::shared_lock lock(mu_);
  return persist_err_;
}

uint32_t DeviceStore::NextPreKeyID() const {
  std::shared_lock lock(mu_);
  return next_pre_key_id_;
}

std::optional<Device> DeviceStore::CommittedDevice() const {
  std::shared_lock lock(mu_);
  if (!committed_device_) return std::nullopt;
  return CloneDevice(*committed_device_);
}

// The same sum preflightLocked starts from, so it can be compared with kMaxDeviceDataBytes.
uint64_t DeviceStore::EstimatedSize() const {
  std::shared_lock lock(mu_);
  return EstimateFixedMembers(committed_device_ ? &*committed_device_ : nullptr) + tables_.estimate;
}

Result<std::string> DeviceStore::EncodeCommitted() const {
  // save_mu_ is not held here, so mu_ stays locked through the encoding to keep the tables still.
  // The shared encode_buf_ belongs to transactions and is not used.
  std::shared_lock lock(mu_);
  DeviceStoreState state(&tables_);
  if (committed_device_) state.device = CloneDevice(*committed_device_);
  state.next_pre_key_id = next_pre_key_id_;
  return encodeDeviceData(state);
}

// --- identity store ------------------------------------------------------------------

Error DeviceStore::PutIdentity(const Context& ctx, std::string_view address, const Key32& key) {
  const BatchEntry batch[] = {{address, key.size()}};
  // The batch only views `address`; that is enough, because transact runs both callbacks before it
  // returns.
  return transact(
      ctx, std::nullopt, [&] { return preflightLocked(batch, {}, {}, 0); },
      [&](DeviceStoreState& st) {
        st.SetIdentity(address, key);
        return Error();
      });
}

// A removal cannot exceed a limit, so there is no precheck. Removing an unknown address still
// commits the document, and in callback mode uses a sequence number.
Error DeviceStore::DeleteIdentity(const Context& ctx, std::string_view address) {
  return transact(ctx, std::nullopt, nullptr, [&](DeviceStoreState& st) {
    st.DeleteIdentity(address);
    return Error();
  });
}

Error DeviceStore::DeleteAllIdentities(const Context&, std::string_view) { return Error(); }

Result<bool> DeviceStore::IsTrustedIdentity(const Context&, std::string_view address, const Key32& key) {
  std::shared_lock lock(mu_);
  auto it = tables_.identities.find(address);
  // An address without a stored key is trusted on first use, and this call does not record the
  // key. Once a key is stored, a different one gives false until PutIdentity replaces it or
  // DeleteIdentity removes it.
  if (it == tables_.identities.end()) return true;
  return it->second == key;
}

// --- session store ------------------------------------------------------------------------

Result<Bytes> DeviceStore::GetSession(const Context&, std::string_view address) {
  std::shared_lock lock(mu_);
  auto it = tables_.sessions.find(address);
  // A missing session reads as empty bytes, the same as a stored empty one; HasSession tells them
  // apart.
  if (it == tables_.sessions.end()) return Bytes();
  return Bytes(it->second);
}

Result<bool> DeviceStore::HasSession(const Context&, std::string_view address) {
  std::shared_lock lock(mu_);
  return tables_.sessions.find(address) != tables_.sessions.end();
}

Result<std::map<std::string, Bytes>> DeviceStore::GetManySessions(const Context&,
                                                                   const std::vector<std::string>& addresses) {
  std::map<std::string, Bytes> out;
  std::shared_lock lock(mu_);
  for (const auto& a : addresses) {
    auto it = tables_.sessions.find(a);
    // Every requested address gets an entry, empty when no session is stored, and repeated
    // addresses share one. The single lock makes all values come from the same commit.
    out.insert_or_assign(a, it == tables_.sessions.end() ? Bytes() : Bytes(it->second));
  }
  return out;
}

Error DeviceStore::PutSession(const Context& ctx, std::string_view address, std::span<const uint8_t> session) {
  const BatchEntry batch[] = {{address, session.size()}};
  return transact(
      ctx, std::nullopt, [&] { return preflightLocked({}, batch, {}, 0); },
      [&](DeviceStoreState& st) {
        st.SetSession(address, copyBytes(session));
        return Error();
      });
}

// Stores all sessions in one commit, or none of them. The map guarantees the distinct keys that
// preflightLocked needs. An empty map still commits.
Error DeviceStore::PutManySessions(const Context& ctx, const std::map<std::string, Bytes>& sessions) {
  std::vector<BatchEntry> batch;
  batch.reserve(sessions.size());
  for (const auto& [k, v] : sessions) batch.push_back({k, v.size()});
  return transact(
      ctx, std::nullopt, [&] { return preflightLocked({}, batch, {}, 0); },
      [&](DeviceStoreState& st) {
        for (const auto& [k, v] : sessions) st.SetSession(k, Bytes(v));
        return Error();
      });
}

Error DeviceStore::DeleteSession(const Context& ctx, std::string_view address) {
  return transact(ctx, std::nullopt, nullptr, [&](DeviceStoreState& st) {
    st.DeleteSession(address);
    return Error();
  });
}

Error DeviceStore::DeleteAllSessions(const Context&, std::string_view) { return Error(); }
Error DeviceStore::MigratePNToLID(const Context&, const JID&, const JID&) { return Error(); }

// --- pre-key store -----------------------------------------------------------------------------

Result<std::vector<PreKey>> DeviceStore::GetOrGenPreKeys(const Context& ctx, uint32_t count) {
  if (count > kMaxPreKeysPerRequest) return Error::Format("prekey request exceeds {} cap", kMaxPreKeysPerRequest);
  std::vector<PreKey> generated;
  Error e = transact(
      ctx, std::nullopt, [&] { return preflightLocked({}, {}, {}, count); },
      [&](DeviceStoreState& st) -> Error {
        generated.clear();
        generated.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          auto k = newPreKey(st.next_pre_key_id + i);
          if (!k.ok()) return k.error();
          // The caller's copy is taken before the original is moved into the staged state.
          generated.push_back(ClonePreKey(*k));
          st.SetPreKey(std::move(*k));
        }
        st.next_pre_key_id += count;
        return Error();
      });
  if (e) return e;
  return generated;
}

Result<PreKey> DeviceStore::GenOnePreKey(const Context& ctx) {
  auto keys = GetOrGenPreKeys(ctx, 1);
  if (!keys.ok()) return keys.error();
  // A successful request for one key holds exactly one, so front() is valid.
  return std::move(keys->front());
}

Result<std::optional<PreKey>> DeviceStore::GetPreKey(const Context&, uint32_t id) {
  std::shared_lock lock(mu_);
  auto it = tables_.pre_keys.find(id);
  if (it == tables_.pre_keys.end()) return std::optional<PreKey>();
  return std::optional<PreKey>(ClonePreKey(it->second));
}

Error DeviceStore::RemovePreKey(const Context& ctx, uint32_t id) {
  return transact(ctx, std::nullopt, nullptr, [&](DeviceStoreState& st) {
    st.DeletePreKey(id);
    return Error();
  });
}

Error DeviceStore::MarkPreKeysAsUploaded(const Context&, uint32_t) { return Error(); }

// No upload mark is kept, so this is the number of all stored pre-keys.
Result<int> DeviceStore::UploadedPreKeyCount(const Context&) {
  std::shared_lock lock(mu_);
  return static_cast<int>(tables_.pre_keys.size());
}

// --- sender-key store ----------------------------------------------------------------------------

Error DeviceStore::PutSenderKey(const Context& ctx, std::string_view group, std::string_view user,
                                std::span<const uint8_t> record) {
  // The joined key is group, one colon and user, and must fit kMaxSenderKeyKeyBytes. If the limit
  // were 100, a group of 60 would leave 39 for the user. The arithmetic is signed because a group
  // as long as the limit leaves -1, which refuses even an empty user; unsigned, it would wrap to a
  // huge allowance.
  if (group.size() > kMaxSenderKeyKeyBytes ||
      static_cast<int64_t>(user.size()) > static_cast<int64_t>(kMaxSenderKeyKeyBytes - 1) -
                                              static_cast<int64_t>(group.size())) {
    return ErrDeviceDataTooLarge();
  }
  const std::string key = SenderKeyKey(group, user);
  const BatchEntry batch[] = {{key, record.size()}};
  return transact(
      ctx, std::nullopt, [&] { return preflightLocked({}, {}, batch, 0); },
      [&](DeviceStoreState& st) {
        st.SetSenderKey(key, copyBytes(record));
        return Error();
      });
}

Result<Bytes> DeviceStore::GetSenderKey(const Context&, std::string_view group, std::string_view user) {
  const std::string key = SenderKeyKey(group, user);
  std::shared_lock lock(mu_);
  auto it = tables_.sender_keys.find(key);
  if (it == tables_.sender_keys.end()) return Bytes();
  return Bytes(it->second);
}

// --- device container -------------------------------------------------------------------------------

Error DeviceStore::PutDevice(const Context& ctx, const Device* device) {
  if (device == nullptr) return Error::New("cannot persist nil device");
  // A device too large to encode is refused here instead of poisoning the
  // store when encoding fails.
  return transact(ctx, CloneDevice(*device), [&] { return preflightLocked({}, {}, {}, 0, device); }, nullptr);
}

Error DeviceStore::DeleteDevice(const Context&, const Device*) { return Error(); }

// --- roles that keep nothing ------------------------------------------------------------------------

Error DeviceStore::PutAppStateSyncKey(const Context&, const Bytes&, const AppStateSyncKey&) { return Error(); }
Result<std::optional<AppStateSyncKey>> DeviceStore::GetAppStateSyncKey(const Context&, const Bytes&) {
  return std::optional<AppStateSyncKey>();
}
Error DeviceStore::PutAppStateVersion(const Context&, std::string_view, uint64_t, const std::array<uint8_t, 128>&) {
  return Error();
}
Result<AppStateVersion> DeviceStore::GetAppStateVersion(const Context&, std::string_view) {
  return AppStateVersion{};
}
Error DeviceStore::DeleteAppStateVersion(const Context&, std::string_view) { return Error(); }
Error DeviceStore::PutAppStateMutationMACs(const Context&, std::string_view, uint64_t,
                                           const std::vector<AppStateMutationMAC>&) {
  return Error();
}
Error DeviceStore::DeleteAppStateMutationMACs(const Context&, std::string_view, const std::vector<Bytes>&) {
  return Error();
}
Result<std::optional<Bytes>> DeviceStore::GetAppStateMutationMAC(const Context&, std::string_view, const Bytes&) {
  return std::optional<Bytes>();
}
Result<NameChange> DeviceStore::PutPushName(const Context&, const JID&, std::string_view) { return NameChange{}; }
Result<NameChange> DeviceStore::PutBusinessName(const Context&, const JID&, std::string_view) {
  return NameChange{};
}
Error DeviceStore::PutContactName(const Context&, const JID&, std::string_view, std::string_view) { return Error(); }
Error DeviceStore::PutAllContactNames(const Context&, const std::vector<ContactEntry>&) { return Error(); }
Error DeviceStore::PutManyRedactedPhones(const Context&, const std::vector<RedactedPhoneEntry>&) { return Error(); }
Result<std::optional<std::map<JID, ContactInfo>>> DeviceStore::GetAllContacts(const Context&) {
  return std::optional<std::map<JID, ContactInfo>>();
}
Error DeviceStore::PutMutedUntil(const Context&, const JID&, int64_t) { return Error(); }
Error DeviceStore::PutPinned(const Context&, const JID&, bool) { return Error(); }
Error DeviceStore::PutArchived(const Context&, const JID&, bool) { return Error(); }
Error DeviceStore::PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) { return Error(); }
Error DeviceStore::PutMessageSecret(const Context&, const JID&, const JID&, std::string_view, const Bytes&) {
  return Error();
}
Result<MessageSecretResult> DeviceStore::GetMessageSecret(const Context&, const JID&, const JID&, std::string_view) {
  return MessageSecretResult{};
}
Error DeviceStore::PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>&) { return Error(); }
Result<std::optional<PrivacyToken>> DeviceStore::GetPrivacyToken(const Context&, const JID&) {
  return std::optional<PrivacyToken>();
}
Result<int64_t> DeviceStore::DeleteExpiredPrivacyTokens(const Context&, int64_t) { return int64_t{0}; }
Error DeviceStore::PutLIDMapping(const Context&, const JID&, const JID&) { return Error(); }
Error DeviceStore::PutManyLIDMappings(const Context&, const std::vector<LIDMapping>&) { return Error(); }
Result<JID> DeviceStore::GetPNForLID(const Context&, const JID&) { return JID{}; }
Result<JID> DeviceStore::GetLIDForPN(const Context&, const JID&) { return JID{}; }
Result<std::optional<std::map<JID, JID>>> DeviceStore::GetManyLIDsForPNs(const Context&, const std::vector<JID>&) {
  return std::optional<std::map<JID, JID>>();
}
Result<std::optional<BufferedEvent>> DeviceStore::GetBufferedEvent(const Context&, const EventHash&) {
  return std::optional<BufferedEvent>();
}
Error DeviceStore::PutBufferedEvent(const Context&, const EventHash&, const Bytes&, int64_t) { return Error(); }
Error DeviceStore::ClearBufferedEventPlaintext(const Context&, const EventHash&) { return Error(); }
Error DeviceStore::DeleteOldBufferedHashes(const Context&) { return Error(); }
Error DeviceStore::AddOutgoingEvent(const Context&, const JID&, const JID&, std::string_view, std::string_view,
                                    const Bytes&) {
  return Error();
}
Error DeviceStore::DeleteOldOutgoingEvents(const Context&) { return Error(); }
// Runs `op` directly, without a surrounding transaction: each write inside it commits by itself,
// and an error from `op` does not undo the earlier ones. Holding save_mu_ here would block those
// writes.
Error DeviceStore::DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& op) {
  return op(ctx);
}
Result<OutgoingEvent> DeviceStore::GetOutgoingEvent(const Context&, const JID&, const JID&, std::string_view) {
  return OutgoingEvent{};
}

// Joins the two parts into the table key, "g1" and "alice" giving "g1:alice". Storing and looking
// up must both use it, and the length check in PutSenderKey counts its one separator byte.
std::string SenderKeyKey(std::string_view group, std::string_view sender_address) {
  std::string k;
  k.reserve(group.size() + 1 + sender_address.size());
  k.append(group);
  k += ':';
  k.append(sender_address);
  return k;
}

}  // namespace corvane::e2ee
