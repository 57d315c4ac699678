// The device data: the JSON document that holds the whole persistent state
// of the E2EE device, and the working copy a store transaction builds it
// from.
//
// Document (members in this order; maps with keys in byte order):
//   noise_key_priv, identity_key_priv, signed_pre_key_priv (Base64, 32 bytes),
//   signed_pre_key_id, signed_pre_key_sig (Base64, 64 bytes), registration_id,
//   adv_secret_key (Base64), facebook_uuid (canonical UUID text),
//   jid_user (omitted when empty), jid_device (omitted when 0),
//   identities, sessions, pre_keys, sender_keys (objects, omitted when empty;
//   pre-key ids as decimal text), next_pre_key_id (always).
// Public keys are never stored; they are derived from the private keys when
// reading. The JID server is always "msgr". The signed device identity is
// not stored.
//
// Encoding is two-space indented JSON with '<', '>', '&' escaped as \u003c,
// \u003e, \u0026 and no trailing newline; at most 2 MiB and 16,384 table
// entries. Reading tolerates bad Base64 (the bytes decoded before the fault
// count), unparsable UUIDs, identities and pre-keys of the wrong length and
// unreadable pre-key ids.
//
// Thread-safety: DeviceTables and DeviceStoreState are plain values; the
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/result.h"
#include "e2ee/device.h"

namespace corvane::e2ee {

inline constexpr size_t kMaxDeviceDataBytes = 2 * 1024 * 1024;  // 2,097,152
inline constexpr size_t kMaxDeviceEntries = 16384;

// "device store entry cap exceeded"
const core::Error& ErrEntryCapExceeded();
// "device data exceeds 2MiB cap"
const core::Error& ErrDeviceDataTooLarge();

// Pre-key ids ordered as their decimal texts ("10" before "2"), the order of
// the document's pre_keys object.
struct DecimalTextLess {
  bool operator()(uint32_t a, uint32_t b) const;
};

// Terms of the size estimate the store checks before each change: upper
// bounds of one entry line of the document (six bytes per key byte, the
// longest escape; padded Base64 for the value; quotes, separator and
// indentation). A key longer than 349,525 bytes or a value longer than the
// size cap saturates a term at 2,097,153.
uint64_t EstimateFixedTerm(uint64_t key_bytes);  // 32-byte values
uint64_t EstimateVariableTerm(uint64_t key_bytes, uint64_t value_bytes);
uint64_t EstimatePreKeyTerm(uint32_t id);
// An upper bound of the document without the four tables' entries: 4,096,
// or more for a device whose ADV secret key or JID user (any length is
// accepted when reading) is long; saturated like the terms.
uint64_t EstimateFixedMembers(const Device* device);

// The four tables of protocol state. Sessions, pre-keys and sender keys are
// secrets: a value replaced, removed or destroyed is wiped first.
struct DeviceTables {
  DeviceTables() = default;
  DeviceTables(DeviceTables&&) = default;
  DeviceTables& operator=(DeviceTables&&) = default;
  DeviceTables(const DeviceTables&) = default;
  DeviceTables& operator=(const DeviceTables&) = default;
  ~DeviceTables();

  std::map<std::string, Key32, std::less<>> identities;
  std::map<std::string, Bytes, std::less<>> sessions;
  std::map<uint32_t, PreKey, DecimalTextLess> pre_keys;
  std::map<std::string, Bytes, std::less<>> sender_keys;
  // Sum of the estimate terms of all entries. DeviceStoreState::ApplyTo
  // keeps it; after changing the maps directly, call RecomputeEstimate.
  uint64_t estimate = 0;

  size_t Entries() const { return identities.size() + sessions.size() + pre_keys.size() + sender_keys.size(); }
  void RecomputeEstimate();
};

// The working copy of one transaction: a device, the tables and the next
// pre-key id. It reads through to a base (the committed tables, which stay
// untouched while a transaction runs) and records its own changes beside
// it, so that taking a snapshot costs no copy of the tables; ApplyTo then
// installs the changes. Without a base it starts with empty tables. Secret
// values it still holds when destroyed (an aborted change) are wiped.
class DeviceStoreState {
 public:
  explicit DeviceStoreState(const DeviceTables* base = nullptr) : base_(base) {}
  DeviceStoreState(const DeviceStoreState&) = delete;
  DeviceStoreState& operator=(const DeviceStoreState&) = delete;
  ~DeviceStoreState();

  std::optional<Device> device;
  uint32_t next_pre_key_id = 1;

  const Key32* Identity(std::string_view address) const;
  void SetIdentity(std::string_view address, const Key32& key);
  void DeleteIdentity(std::string_view address);

  const Bytes* Session(std::string_view address) const;
  void SetSession(std::string_view address, Bytes session);
  void DeleteSession(std::string_view address);

  const PreKey* GetPreKey(uint32_t id) const;
  void SetPreKey(PreKey key);
  void DeletePreKey(uint32_t id);

  const Bytes* SenderKey(std::string_view key) const;
  void SetSenderKey(std::string_view key, Bytes record);

  // Entries in the four tables together.
  size_t Entries() const { return base_entries() + added_ - removed_; }

  // Visits the entries of each table in document order.
  template <typename F>
  void ForEachIdentity(F&& f) const { merge(base_ ? &base_->identities : nullptr, identities_, f); }
  template <typename F>
  void ForEachSession(F&& f) const { merge(base_ ? &base_->sessions : nullptr, sessions_, f); }
  template <typename F>
  void ForEachPreKey(F&& f) const { merge(base_ ? &base_->pre_keys : nullptr, pre_keys_, f); }
  template <typename F>
  void ForEachSenderKey(F&& f) const { merge(base_ ? &base_->sender_keys : nullptr, sender_keys_, f); }

  // Writes the recorded changes into `tables` (normally the base).
  void ApplyTo(DeviceTables& tables) &&;

 private:
  template <typename K, typename V, typename C>
  using Overlay = std::map<K, std::optional<V>, C>;

  size_t base_entries() const { return base_ ? base_->Entries() : 0; }

  template <typename Base, typename Ov, typename Key>
  static auto* find(const Base* base, const Ov& ov, const Key& key);
  template <typename Base, typename Ov, typename Key, typename V>
  void set(const Base* base, Ov& ov, const Key& key, V&& value);
  template <typename Base, typename Ov, typename Key>
  void erase(const Base* base, Ov& ov, const Key& key);
  template <typename Base, typename Ov, typename F>
  static void merge(const Base* base, const Ov& ov, F& f);

  const DeviceTables* base_;
  Overlay<std::string, Key32, std::less<>> identities_;
  Overlay<std::string, Bytes, std::less<>> sessions_;
  Overlay<uint32_t, PreKey, DecimalTextLess> pre_keys_;
  Overlay<std::string, Bytes, std::less<>> sender_keys_;
  size_t added_ = 0;
  size_t removed_ = 0;
};

// Serialises `state` into `out` (replacing its content; the capacity is
// reused, and storage outgrown on the way is wiped before it is freed).
// Fails with ErrEntryCapExceeded or ErrDeviceDataTooLarge. The text holds
// every secret of the device: the caller wipes `out` when done with it.
core::Error AppendDeviceData(const DeviceStoreState& state, std::string& out);
core::Result<std::string> encodeDeviceData(const DeviceStoreState& state);

// A document read back: the device (roles not yet installed), its tables
// and the next pre-key id.
struct DeviceDocument {
  Device device;
  DeviceTables tables;
  uint32_t next_pre_key_id = 0;
};

// Reads a document. `key_length_error` is the text of the failure for keys
// or a signature of the wrong length.
core::Result<DeviceDocument> readDeviceDocument(std::string_view text, std::string_view key_length_error);

// Standard padded Base64 decoding that stops at the first fault and keeps
// the bytes decoded before it.
Bytes DecodeBase64Prefix(std::string_view text);

// The canonical 36-character lower-case form.
std::string FormatUUID(const UUID& u);
// Parses the canonical form, 32 hex digits, "urn:uuid:" + canonical, or
// canonical in braces. On failure `out` holds the bytes parsed before the
// fault (all zero for a wrong length) and false is returned.
bool ParseUUID(std::string_view text, UUID& out);

}  // namespace corvane::e2ee

// --- template members of DeviceStoreState -----------------------------------

namespace corvane::e2ee {

template <typename Base, typename Ov, typename Key>
auto* DeviceStoreState::find(const Base* base, const Ov& ov, const Key& key) {
  using V = typename Base::mapped_type;
  auto it = ov.find(key);
  if (it != ov.end()) return it->second ? static_cast<const V*>(&*it->second) : static_cast<const V*>(nullptr);
  if (base == nullptr) return static_cast<const V*>(nullptr);
  auto b = base->find(key);
  return b == base->end() ? static_cast<const V*>(nullptr) : &b->second;
}

template <typename Base, typename Ov, typename Key, typename V>
void DeviceStoreState::set(const Base* base, Ov& ov, const Key& key, V&& value) {
  if (find(base, ov, key) == nullptr) ++added_;
  auto it = ov.find(key);
  if (it != ov.end()) {
    it->second.emplace(std::forward<V>(value));
  } else {
    ov.emplace(typename Ov::key_type(key), std::forward<V>(value));
  }
}

template <typename Base, typename Ov, typename Key>
void DeviceStoreState::erase(const Base* base, Ov& ov, const Key& key) {
  if (find(base, ov, key) == nullptr) return;
  ++removed_;
  auto it = ov.find(key);
  if (it != ov.end()) {
    it->second.reset();
  } else {
    ov.emplace(typename Ov::key_type(key), std::nullopt);
  }
}

template <typename Base, typename Ov, typename F>
void DeviceStoreState::merge(const Base* base, const Ov& ov, F& f) {
  auto oi = ov.begin();
  const auto oe = ov.end();
  if (base == nullptr) {
    for (; oi != oe; ++oi) {
      if (oi->second) f(oi->first, *oi->second);
    }
    return;
  }
  auto bi = base->begin();
  const auto be = base->end();
  const auto less = base->key_comp();
  while (bi != be || oi != oe) {
    if (oi == oe || (bi != be && less(bi->first, oi->first))) {
      f(bi->first, bi->second);
      ++bi;
      continue;
    }
    if (bi != be && !less(oi->first, bi->first)) ++bi;  // same key: the change wins
    if (oi->second) f(oi->first, *oi->second);
    ++oi;
  }
}

}  // namespace corvane::e2ee
