// DeviceStore: the E2EE device's keys and protocol state, committed whole
// on every change.
//
// One store serves exactly one device and implements all thirteen store
// roles of the E2EE client library. It keeps the device identity and four
// tables (peer identities, sessions, one-time pre-keys, sender keys) in
// memory. Every change is a transaction (transact): a working copy of the
// committed state takes the change, is serialised whole (device_data.h) and
// committed (to a file, through the host's persistence callback, or
// nowhere for a memory-only store); only then does it become the committed
// state. Reads see committed state only and never wait for a commit.
// App-state, contacts, chat settings, message secrets, privacy tokens, LID
// mappings and buffered events are not kept: writes succeed without effect,
// reads answer that nothing is known.
//
// Transactions are tied to the account client's current session: the
// client binds its session's store context (bindSession), fences it when
// the session starts closing and clears it after the drain; each
// transaction is admitted through the installed StoreAdmission. A failed
// serialisation or commit poisons the store: every later transaction fails
// with the same error.
//
// Byte strings never cross the store boundary by reference: puts copy the
// caller's bytes, gets return fresh copies.
//
// Thread-safety: all operations are safe for concurrent use. Lock order:
// admission, then the save lock (one transaction at a time, commit
// included), then the table lock (held only to check, snapshot and
// install). The origin lock is taken alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/generation.h"
#include "core/log.h"
#include "core/result.h"
#include "e2ee/device.h"
#include "e2ee/device_data.h"
#include "e2ee/random_source.h"
#include "e2ee/store_admission.h"
#include "e2ee/store_roles.h"

namespace corvane::e2ee {

// The host's persistence round trip: commits one version of the device data
// with its sequence number. `ctx` is the transaction's origin context (a
// session's store context carrying its generation).
using PersistFunc = std::function<core::Error(const core::Context& ctx, std::string deviceData, uint64_t seq)>;

// "device persistence unavailable", shared by every layer.
using core::ErrPersistenceUnavailable;

inline constexpr uint32_t kMaxPreKeysPerRequest = 812;
// Longest sender-key map key (group address, ":", sender address).
inline constexpr size_t kMaxSenderKeyKeyBytes = 349525;

// The sender-key map key: the group address, ":", the sender address.
std::string SenderKeyKey(std::string_view group, std::string_view sender_address);

class DeviceStore final : public IdentityStore,
                          public SessionStore,
                          public PreKeyStore,
                          public SenderKeyStore,
                          public DeviceContainer,
                          public AppStateSyncKeyStore,
                          public AppStateStore,
                          public ContactStore,
                          public ChatSettingsStore,
                          public MsgSecretStore,
                          public PrivacyTokenStore,
                          public LIDStore,
                          public EventBuffer {
 public:
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;
  ~DeviceStore() override;

  // The live device handed to the E2EE client library. Changes made to it
  // reach the committed state only through PutDevice. The pointer is not
  // synchronised: use it only while nothing else shares the device (setup,
  // tests); otherwise go through WithLiveDevice.
  Device* LiveDevice() { return device_.get(); }
  // Runs `fn` (Device&) under the live-device lock and returns its result.
  // `fn` must not call into the store: no transaction runs under this lock.
  template <typename F>
  decltype(auto) WithLiveDevice(F&& fn) {
    std::lock_guard lock(live_mu_);
    return fn(*device_);
  }
  // A deep copy of the live device, taken under the live-device lock.
  Device LiveDeviceCopy() const;
  // Commits a copy of the live device; the lock is released before the
  // commit, so no lock is held across a host round trip.
  core::Error CommitLiveDevice(const core::Context& ctx);
  // The file this store commits to; empty unless file-backed.
  const std::string& Path() const { return path_; }

  // --- configuration by the account client -------------------------------
  // Installs the host persistence callback (host-persisted mode).
  void SetDataChangedCallback(PersistFunc fn);
  // The logger for what a file commit wants known (the process's standard
  // error at warning level until set).
  void SetLogger(core::Logger log);
  // Sets the sequence number of the last version the host committed.
  void SetSaveSeq(uint64_t seq);
  uint64_t SaveSeq() const;
  void setTransactionAdmission(std::shared_ptr<StoreAdmission> admission);

  // --- session binding ------------------------------------------------------
  void bindSession(const core::Context& store_ctx);
  void fenceSession(const core::Context& store_ctx);
  void clearSession(const core::Context& store_ctx);

  struct Origin {
    core::Context ctx;
    std::shared_ptr<StoreAdmission> admission;  // null: no admission
  };
  core::Result<Origin> transactionOrigin(const core::Context& ctx) const;

  // --- own operations -------------------------------------------------------
  // Removes the device JID from the committed device (registration rejected).
  core::Error ForgetRegistration(const core::Context& ctx);
  // The error that poisoned the store, or none.
  core::Error PersistError() const;
  // The next pre-key id of the committed state.
  uint32_t NextPreKeyID() const;
  // A copy of the committed device, if any.
  std::optional<Device> CommittedDevice() const;
  // The size estimate of the committed state (the pre-check's sum with no
  // batch), for tests and diagnostics.
  uint64_t EstimatedSize() const;
  // The committed state serialised (for tests and diagnostics).
  core::Result<std::string> EncodeCommitted() const;

  // Batches a put is about to write: key and value length.
  struct BatchEntry {
    std::string_view key;
    size_t value_size = 0;
  };
  // Checks the entry and size caps for the given batches against the
  // committed tables and the committed device, or `device` when the change
  // replaces it. Caller holds mu_.
  core::Error preflightLocked(std::span<const BatchEntry> identities, std::span<const BatchEntry> sessions,
                              std::span<const BatchEntry> sender_keys, uint64_t new_pre_keys,
                              const Device* device = nullptr) const;

  // The caps check for a change whose writes are known only after it ran
  // (a Signal operation): the entries it wrote, checked against the
  // committed tables as preflightLocked does. Call from inside a change.
  core::Error CheckWrites(std::span<const BatchEntry> identities, std::span<const BatchEntry> sessions,
                          std::span<const BatchEntry> sender_keys) const;

  using PreCheck = std::function<core::Error()>;
  using Change = std::function<core::Error(DeviceStoreState&)>;
  // The single path by which state changes. `device`, when given, is the
  // base of the snapshot instead of the committed device.
  core::Error transact(const core::Context& ctx, std::optional<Device> device, const PreCheck& precheck,
                       const Change& change);

  // A pre-key with id `id` from the store's random source, no signature.
  core::Result<PreKey> newPreKey(uint32_t id);

  // --- identity store ---------------------------------------------------------
  core::Error PutIdentity(const core::Context& ctx, std::string_view address, const Key32& key) override;
  core::Error DeleteIdentity(const core::Context& ctx, std::string_view address) override;
  core::Error DeleteAllIdentities(const core::Context& ctx, std::string_view phone) override;
  core::Result<bool> IsTrustedIdentity(const core::Context& ctx, std::string_view address,
                                       const Key32& key) override;
  // --- session store ------------------------------------------------------------
  core::Result<Bytes> GetSession(const core::Context& ctx, std::string_view address) override;
  core::Result<bool> HasSession(const core::Context& ctx, std::string_view address) override;
  core::Result<std::map<std::string, Bytes>> GetManySessions(const core::Context& ctx,
                                                              const std::vector<std::string>& addresses) override;
  core::Error PutSession(const core::Context& ctx, std::string_view address,
                         std::span<const uint8_t> session) override;
  core::Error PutManySessions(const core::Context& ctx, const std::map<std::string, Bytes>& sessions) override;
  core::Error DeleteSession(const core::Context& ctx, std::string_view address) override;
  core::Error DeleteAllSessions(const core::Context& ctx, std::string_view phone) override;
  core::Error MigratePNToLID(const core::Context& ctx, const JID& pn, const JID& lid) override;
  // --- pre-key store --------------------------------------------------------------
  core::Result<std::vector<PreKey>> GetOrGenPreKeys(const core::Context& ctx, uint32_t count) override;
  core::Result<PreKey> GenOnePreKey(const core::Context& ctx) override;
  core::Result<std::optional<PreKey>> GetPreKey(const core::Context& ctx, uint32_t id) override;
  core::Error RemovePreKey(const core::Context& ctx, uint32_t id) override;
  core::Error MarkPreKeysAsUploaded(const core::Context& ctx, uint32_t up_to) override;
  core::Result<int> UploadedPreKeyCount(const core::Context& ctx) override;
  // --- sender-key store -------------------------------------------------------------
  core::Error PutSenderKey(const core::Context& ctx, std::string_view group, std::string_view user,
                           std::span<const uint8_t> record) override;
  core::Result<Bytes> GetSenderKey(const core::Context& ctx, std::string_view group, std::string_view user) override;
  // --- device container ----------------------------------------------------------------
  core::Error PutDevice(const core::Context& ctx, const Device* device) override;
  core::Error DeleteDevice(const core::Context& ctx, const Device* device) override;
  // --- roles that keep nothing ---------------------------------------------------------
  core::Error PutAppStateSyncKey(const core::Context& ctx, const Bytes& id, const AppStateSyncKey& key) override;
  core::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const core::Context& ctx, const Bytes& id) override;
  core::Error PutAppStateVersion(const core::Context& ctx, std::string_view name, uint64_t version,
                                 const std::array<uint8_t, 128>& hash) override;
  core::Result<AppStateVersion> GetAppStateVersion(const core::Context& ctx, std::string_view name) override;
  core::Error DeleteAppStateVersion(const core::Context& ctx, std::string_view name) override;
  core::Error PutAppStateMutationMACs(const core::Context& ctx, std::string_view name, uint64_t version,
                                      const std::vector<AppStateMutationMAC>& macs) override;
  core::Error DeleteAppStateMutationMACs(const core::Context& ctx, std::string_view name,
                                         const std::vector<Bytes>& index_macs) override;
  core::Result<std::optional<Bytes>> GetAppStateMutationMAC(const core::Context& ctx, std::string_view name,
                                                            const Bytes& index_mac) override;
  core::Result<NameChange> PutPushName(const core::Context& ctx, const JID& user, std::string_view name) override;
  core::Result<NameChange> PutBusinessName(const core::Context& ctx, const JID& user, std::string_view name) override;
  core::Error PutContactName(const core::Context& ctx, const JID& user, std::string_view full_name,
                             std::string_view first_name) override;
  core::Error PutAllContactNames(const core::Context& ctx, const std::vector<ContactEntry>& contacts) override;
  core::Error PutManyRedactedPhones(const core::Context& ctx, const std::vector<RedactedPhoneEntry>& entries) override;
  core::Result<std::optional<std::map<JID, ContactInfo>>> GetAllContacts(const core::Context& ctx) override;
  core::Error PutMutedUntil(const core::Context& ctx, const JID& chat, int64_t muted_until_unix) override;
  core::Error PutPinned(const core::Context& ctx, const JID& chat, bool pinned) override;
  core::Error PutArchived(const core::Context& ctx, const JID& chat, bool archived) override;
  core::Error PutMessageSecrets(const core::Context& ctx, const std::vector<MessageSecretInsert>& inserts) override;
  core::Error PutMessageSecret(const core::Context& ctx, const JID& chat, const JID& sender, std::string_view id,
                               const Bytes& secret) override;
  core::Result<MessageSecretResult> GetMessageSecret(const core::Context& ctx, const JID& chat, const JID& sender,
                                                     std::string_view id) override;
  core::Error PutPrivacyTokens(const core::Context& ctx, const std::vector<PrivacyToken>& tokens) override;
  core::Result<std::optional<PrivacyToken>> GetPrivacyToken(const core::Context& ctx, const JID& user) override;
  core::Result<int64_t> DeleteExpiredPrivacyTokens(const core::Context& ctx, int64_t before_unix) override;
  core::Error PutLIDMapping(const core::Context& ctx, const JID& lid, const JID& pn) override;
  core::Error PutManyLIDMappings(const core::Context& ctx, const std::vector<LIDMapping>& mappings) override;
  core::Result<JID> GetPNForLID(const core::Context& ctx, const JID& lid) override;
  core::Result<JID> GetLIDForPN(const core::Context& ctx, const JID& pn) override;
  core::Result<std::optional<std::map<JID, JID>>> GetManyLIDsForPNs(const core::Context& ctx,
                                                                     const std::vector<JID>& pns) override;
  core::Result<std::optional<BufferedEvent>> GetBufferedEvent(const core::Context& ctx, const EventHash& hash) override;
  core::Error PutBufferedEvent(const core::Context& ctx, const EventHash& hash, const Bytes& plaintext,
                               int64_t server_time) override;
  core::Error ClearBufferedEventPlaintext(const core::Context& ctx, const EventHash& hash) override;
  core::Error DeleteOldBufferedHashes(const core::Context& ctx) override;
  core::Error AddOutgoingEvent(const core::Context& ctx, const JID& chat, const JID& to, std::string_view id,
                               std::string_view format, const Bytes& payload) override;
  core::Error DeleteOldOutgoingEvents(const core::Context& ctx) override;
  core::Error DoDecryptionTxn(const core::Context& ctx,
                              const std::function<core::Error(const core::Context&)>& op) override;
  core::Result<OutgoingEvent> GetOutgoingEvent(const core::Context& ctx, const JID& chat, const JID& to,
                                               std::string_view id) override;

 private:
  friend core::Result<std::unique_ptr<DeviceStore>> NewDeviceStoreFromData(std::string_view text);
  friend core::Result<std::unique_ptr<DeviceStore>> newDeviceStore(const std::string& path,
                                                                   std::shared_ptr<RandomSource> random);
  friend core::Result<std::unique_ptr<DeviceStore>> newFreshInMemoryDeviceStore(std::shared_ptr<RandomSource> random);

  DeviceStore(std::string path, std::shared_ptr<RandomSource> entropy);
  // Installs the store's roles in the live device, marks it initialised,
  // gives it a placeholder identity when it has none, and makes the
  // committed device a copy of it.
  void finish();
  void installLocked(DeviceStoreState&& state);
  core::Error commitLocked(const core::Context& origin, const std::string& text);

  std::unique_ptr<Device> device_;  // contents guarded by live_mu_ once shared
  mutable std::mutex live_mu_;
  const std::string path_;
  std::shared_ptr<RandomSource> entropy_;

  mutable std::shared_mutex mu_;
  DeviceTables tables_;            // guarded by mu_ (written only under save_mu_ too)
  uint32_t next_pre_key_id_ = 1;   // guarded by mu_
  core::Error persist_err_;        // guarded by mu_
  uint64_t save_seq_ = 0;          // guarded by mu_
  std::optional<Device> committed_device_;  // guarded by mu_

  PersistFunc on_data_changed_;    // set before use by the account client
  core::Logger log_;               // guarded by save_mu_
  std::mutex save_mu_;
  std::string encode_buf_;         // guarded by save_mu_; capacity reused, wiped after each use

  mutable std::shared_mutex origin_mu_;
  std::optional<core::Context> session_origin_;  // guarded by origin_mu_
  bool origin_fenced_ = false;                   // guarded by origin_mu_
  std::shared_ptr<StoreAdmission> admit_;        // guarded by origin_mu_
};

// A host-persisted store from the host's text.
core::Result<std::unique_ptr<DeviceStore>> NewDeviceStoreFromData(std::string_view text);
// A file-backed store: reads `path`, or creates it (and its directory, 0700)
// holding a fresh device.
core::Result<std::unique_ptr<DeviceStore>> newDeviceStore(const std::string& path,
                                                          std::shared_ptr<RandomSource> random);
// A store with a newly generated device; nothing is written.
core::Result<std::unique_ptr<DeviceStore>> newFreshInMemoryDeviceStore(std::shared_ptr<RandomSource> random);
// A newly generated, unregistered device.
core::Result<Device> freshDevice(RandomSource& random);

}  // namespace corvane::e2ee
