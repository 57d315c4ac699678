// The store roles through which the E2EE client library keeps its state.
//
// The library holds a device record (device.h) whose thirteen role
// references point at implementations of these interfaces; DeviceStore
// implements all of them. Every operation takes the caller's cancellation
// context first. Byte strings cross these interfaces by value: puts copy
// what they are given, gets return fresh copies.
//
// Thread-safety: implementations are called from the library's threads and
// must be safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/context.h"
#include "core/result.h"
#include "e2ee/jid.h"
#include "e2ee/keys.h"

namespace corvane::e2ee {

using core::Bytes;
// Left incomplete here: DeviceContainer passes Device by pointer only, so this header needs no
// include of the device record, which itself refers to the roles below. Code that reads a Device's
// members must include its definition.
struct Device;

// --- value types of the roles ----------------------------------------------

struct AppStateSyncKey {
  Bytes data;
  Bytes fingerprint;
  // Starts at 0, so a key built without a timestamp holds a defined value, but the type cannot
  // tell that 0 from a real one.
  int64_t timestamp = 0;
};

// A default-built value is version 0 with 128 zero bytes. GetAppStateVersion returns this type
// without an optional, so its signature gives a caller no separate sign that a name was never
// stored.
struct AppStateVersion {
  uint64_t version = 0;
  // The braces zero the array; without them a default-initialised AppStateVersion would hold
  // indeterminate bytes.
  std::array<uint8_t, 128> hash{};
};

// The two MACs are not interchangeable though both are Bytes: lookup and deletion in AppStateStore
// take the index MAC alone.
struct AppStateMutationMAC {
  Bytes index_mac;
  Bytes value_mac;
};

// Lists the first name before the full name, while PutContactName takes the full name first; both
// are strings, so a swapped pair compiles silently.
struct ContactEntry {
  JID jid;
  std::string first_name;
  std::string full_name;
};

struct RedactedPhoneEntry {
  JID jid;
  std::string redacted_phone;
};

// Test `found` before the names: an empty string alone cannot tell an unknown contact from a known
// one without that name.
struct ContactInfo {
  bool found = false;
  std::string first_name;
  std::string full_name;
  std::string push_name;
  std::string business_name;
  std::string redacted_phone;
};

// Result of a push-name or business-name put.
struct NameChange {
  // Decide on this flag, not on `previous`, where an empty string could be the default or a real
  // earlier value.
  bool changed = false;
  std::string previous;
};

struct MessageSecretInsert {
  JID chat;
  JID sender;
  std::string id;
  Bytes secret;
};

// `secret` is optional so that none and an empty byte string stay distinct.
struct MessageSecretResult {
  std::optional<Bytes> secret;
  JID sender;
};

struct PrivacyToken {
  JID user;
  Bytes token;
  int64_t timestamp = 0;
};

// Both halves are JIDs, so the compiler cannot catch a swap. The order lid, pn matches
// PutLIDMapping, but MigratePNToLID takes pn first.
struct LIDMapping {
  JID lid;
  JID pn;
};

struct BufferedEvent {
  Bytes plaintext;
  // PutBufferedEvent takes a server time but no insert time, so an implementation has to supply
  // this one itself.
  int64_t insert_time = 0;
  int64_t server_time = 0;
};

struct OutgoingEvent {
  std::string format;
  // None and an empty payload are different here, whereas AddOutgoingEvent takes plain Bytes and
  // so cannot express none.
  std::optional<Bytes> payload;
};

using EventHash = std::array<uint8_t, 32>;

// --- the thirteen roles -----------------------------------------------------

class IdentityStore {
 public:
  // Virtual, so that deleting an implementation through this role runs its own destructor. The
  // roles share no base class, which is why each declares one.
  virtual ~IdentityStore() = default;
  // `address` is a view, sure to be valid only during the call, so an implementation that keeps it
  // must copy the characters.
  virtual core::Error PutIdentity(const core::Context& ctx, std::string_view address, const Key32& key) = 0;
  virtual core::Error DeleteIdentity(const core::Context& ctx, std::string_view address) = 0;
  virtual core::Error DeleteAllIdentities(const core::Context& ctx, std::string_view phone) = 0;
  // An error and a plain false are separate answers. Check the Result before reading the bool, or
  // a failed lookup is mistaken for a verdict on the key.
  virtual core::Result<bool> IsTrustedIdentity(const core::Context& ctx, std::string_view address,
                                               const Key32& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Returns plain Bytes, so the signature does not separate a missing session from an empty one;
  // HasSession asks that question directly.
  virtual core::Result<Bytes> GetSession(const core::Context& ctx, std::string_view address) = 0;
  virtual core::Result<bool> HasSession(const core::Context& ctx, std::string_view address) = 0;
  // The result is keyed by address, so repeats collapse: asking for {"a", "b", "a"} can yield at
  // most one entry for "a". Look results up by address, not by position.
  virtual core::Result<std::map<std::string, Bytes>> GetManySessions(const core::Context& ctx,
                                                                      const std::vector<std::string>& addresses) = 0;
  virtual core::Error PutSession(const core::Context& ctx, std::string_view address,
                                 std::span<const uint8_t> session) = 0;
  virtual core::Error PutManySessions(const core::Context& ctx, const std::map<std::string, Bytes>& sessions) = 0;
  virtual core::Error DeleteSession(const core::Context& ctx, std::string_view address) = 0;
  virtual core::Error DeleteAllSessions(const core::Context& ctx, std::string_view phone) = 0;
  virtual core::Error MigratePNToLID(const core::Context& ctx, const JID& pn, const JID& lid) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual core::Result<std::vector<PreKey>> GetOrGenPreKeys(const core::Context& ctx, uint32_t count) = 0;
  virtual core::Result<PreKey> GenOnePreKey(const core::Context& ctx) = 0;
  // An empty optional is a successful answer, apart from an error, so callers must check both
  // levels before using the key.
  virtual core::Result<std::optional<PreKey>> GetPreKey(const core::Context& ctx, uint32_t id) = 0;
  virtual core::Error RemovePreKey(const core::Context& ctx, uint32_t id) = 0;
  virtual core::Error MarkPreKeysAsUploaded(const core::Context& ctx, uint32_t up_to) = 0;
  // The count is signed while GetOrGenPreKeys takes uint32_t. Compare before subtracting: a target
  // of 50 less 60 uploaded keys would wrap to 4294967286 instead of asking for none.
  virtual core::Result<int> UploadedPreKeyCount(const core::Context& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual core::Error PutSenderKey(const core::Context& ctx, std::string_view group, std::string_view user,
                                   std::span<const uint8_t> record) = 0;
  virtual core::Result<Bytes> GetSenderKey(const core::Context& ctx, std::string_view group,
                                           std::string_view user) = 0;
};

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // `device` is read, never kept; null is refused.
  virtual core::Error PutDevice(const core::Context& ctx, const Device* device) = 0;
  virtual core::Error DeleteDevice(const core::Context& ctx, const Device* device) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // The key value does not carry its own id, so a caller that passes an AppStateSyncKey on must
  // carry the id with it.
  virtual core::Error PutAppStateSyncKey(const core::Context& ctx, const Bytes& id, const AppStateSyncKey& key) = 0;
  virtual core::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const core::Context& ctx,
                                                                          const Bytes& id) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  // Version and hash travel in one call, so a caller need not leave a new version beside an old
  // hash between two puts.
  virtual core::Error PutAppStateVersion(const core::Context& ctx, std::string_view name, uint64_t version,
                                         const std::array<uint8_t, 128>& hash) = 0;
  virtual core::Result<AppStateVersion> GetAppStateVersion(const core::Context& ctx, std::string_view name) = 0;
  virtual core::Error DeleteAppStateVersion(const core::Context& ctx, std::string_view name) = 0;
  // One version applies to the whole list, while lookup and deletion name no version at all.
  virtual core::Error PutAppStateMutationMACs(const core::Context& ctx, std::string_view name, uint64_t version,
                                              const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual core::Error DeleteAppStateMutationMACs(const core::Context& ctx, std::string_view name,
                                                 const std::vector<Bytes>& index_macs) = 0;
  virtual core::Result<std::optional<Bytes>> GetAppStateMutationMAC(const core::Context& ctx, std::string_view name,
                                                                    const Bytes& index_mac) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  // The put itself reports the change and the former value, so a caller needs no earlier read that
  // another thread's put could make stale.
  virtual core::Result<NameChange> PutPushName(const core::Context& ctx, const JID& user, std::string_view name) = 0;
  virtual core::Result<NameChange> PutBusinessName(const core::Context& ctx, const JID& user,
                                                   std::string_view name) = 0;
  virtual core::Error PutContactName(const core::Context& ctx, const JID& user, std::string_view full_name,
                                     std::string_view first_name) = 0;
  virtual core::Error PutAllContactNames(const core::Context& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual core::Error PutManyRedactedPhones(const core::Context& ctx,
                                            const std::vector<RedactedPhoneEntry>& entries) = 0;
  // None (no map) when nothing is kept.
  virtual core::Result<std::optional<std::map<JID, ContactInfo>>> GetAllContacts(const core::Context& ctx) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual core::Error PutMutedUntil(const core::Context& ctx, const JID& chat, int64_t muted_until_unix) = 0;
  virtual core::Error PutPinned(const core::Context& ctx, const JID& chat, bool pinned) = 0;
  virtual core::Error PutArchived(const core::Context& ctx, const JID& chat, bool archived) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual core::Error PutMessageSecrets(const core::Context& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
  virtual core::Error PutMessageSecret(const core::Context& ctx, const JID& chat, const JID& sender,
                                       std::string_view id, const Bytes& secret) = 0;
  virtual core::Result<MessageSecretResult> GetMessageSecret(const core::Context& ctx, const JID& chat,
                                                             const JID& sender, std::string_view id) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual core::Error PutPrivacyTokens(const core::Context& ctx, const std::vector<PrivacyToken>& tokens) = 0;
  virtual core::Result<std::optional<PrivacyToken>> GetPrivacyToken(const core::Context& ctx, const JID& user) = 0;
  // Number of tokens removed.
  virtual core::Result<int64_t> DeleteExpiredPrivacyTokens(const core::Context& ctx, int64_t before_unix) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual core::Error PutLIDMapping(const core::Context& ctx, const JID& lid, const JID& pn) = 0;
  virtual core::Error PutManyLIDMappings(const core::Context& ctx, const std::vector<LIDMapping>& mappings) = 0;
  virtual core::Result<JID> GetPNForLID(const core::Context& ctx, const JID& lid) = 0;
  virtual core::Result<JID> GetLIDForPN(const core::Context& ctx, const JID& pn) = 0;
  // None (no map) when nothing is kept.
  virtual core::Result<std::optional<std::map<JID, JID>>> GetManyLIDsForPNs(const core::Context& ctx,
                                                                             const std::vector<JID>& pns) = 0;
};

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual core::Result<std::optional<BufferedEvent>> GetBufferedEvent(const core::Context& ctx,
                                                                      const EventHash& hash) = 0;
  virtual core::Error PutBufferedEvent(const core::Context& ctx, const EventHash& hash, const Bytes& plaintext,
                                       int64_t server_time) = 0;
  // Separate from DeleteOldBufferedHashes, so an entry can outlast its plaintext: a BufferedEvent
  // with empty plaintext is a different answer from none.
  virtual core::Error ClearBufferedEventPlaintext(const core::Context& ctx, const EventHash& hash) = 0;
  virtual core::Error DeleteOldBufferedHashes(const core::Context& ctx) = 0;
  virtual core::Error AddOutgoingEvent(const core::Context& ctx, const JID& chat, const JID& to, std::string_view id,
                                       std::string_view format, const Bytes& payload) = 0;
  virtual core::Error DeleteOldOutgoingEvents(const core::Context& ctx) = 0;
  // Runs `op` with `ctx` and returns its error.
  virtual core::Error DoDecryptionTxn(const core::Context& ctx,
                                      const std::function<core::Error(const core::Context&)>& op) = 0;
  // Takes the same chat, to and id as AddOutgoingEvent. Two of them are JIDs, so a swap compiles
  // but asks for another event.
  virtual core::Result<OutgoingEvent> GetOutgoingEvent(const core::Context& ctx, const JID& chat, const JID& to,
                                                       std::string_view id) = 0;
};

}  // namespace corvane::e2ee
