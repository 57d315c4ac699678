/*
 * Converts a device's keys and its four tables to JSON text and back, and estimates how large that
 * text can get. Changes wait in a DeviceStoreState as overlays; ApplyTo moves them into the tables
 * and corrects the estimate with the same terms that RecomputeEstimate sums after a load. Writing
 * checks the entry count first and the finished size last. Reading goes from JSON to text members,
 * then to decoded bytes, then to a Device whose public keys are derived from the private ones.
 */
#include "e2ee/device_data.h"

#include <algorithm>

#include <charconv>
#include <cstring>

#include "core/json.h"
#include "e2ee/secure_wipe.h"

namespace corvane::e2ee {

using core::Error;
using core::Result;

const Error& ErrEntryCapExceeded() {
  static const Error& e = Error::Sentinel("device store entry cap exceeded");
  return e;
}

const Error& ErrDeviceDataTooLarge() {
  static const Error& e = Error::Sentinel("device data exceeds 2MiB cap");
  return e;
}

namespace {

// Zero counts as one digit, since it is written "0".
int decimalDigits(uint32_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Indexed by the difference of two digit counts, which is at most 9 for 32-bit values.
constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000ULL};

}  // namespace

// Orders ids as their decimal texts sort, without building the texts. For 10 and 9, the 9 is
// padded to 90, and 10 < 90 puts 10 first.
bool DecimalTextLess::operator()(uint32_t a, uint32_t b) const {
  int da = decimalDigits(a);
  int db = decimalDigits(b);
  if (da == db) return a < b;
  // Pad the shorter number with zeros to the longer one's digit count: the
  // texts compare like these numbers, and on a tie the shorter text (a
  // prefix of the other) comes first.
  if (da < db) {
    // Padding can pass 32 bits: 9 against 4,000,000,000 becomes 9,000,000,000. The <= below
    // settles ties, so 1 (padded to 10) sorts before 10, while the strict < in the other branch
    // keeps 10 from sorting before 1.
    uint64_t sa = uint64_t(a) * kPow10[db - da];
    return sa <= b;
  }
  uint64_t sb = uint64_t(b) * kPow10[da - db];
  return a < sb;
}

// --- DeviceStoreState ----------------------------------------------------------

const Key32* DeviceStoreState::Identity(std::string_view address) const {
  // The accessors below share this pattern: the base's table, or null when there is no base, is
  // passed together with this state's own overlay.
  return find(base_ ? &base_->identities : nullptr, identities_, address);
}
void DeviceStoreState::SetIdentity(std::string_view address, const Key32& key) {
  set(base_ ? &base_->identities : nullptr, identities_, address, key);
}
void DeviceStoreState::DeleteIdentity(std::string_view address) {
  erase(base_ ? &base_->identities : nullptr, identities_, address);
}

const Bytes* DeviceStoreState::Session(std::string_view address) const {
  return find(base_ ? &base_->sessions : nullptr, sessions_, address);
}
void DeviceStoreState::SetSession(std::string_view address, Bytes session) {
  set(base_ ? &base_->sessions : nullptr, sessions_, address, std::move(session));
}
void DeviceStoreState::DeleteSession(std::string_view address) {
  erase(base_ ? &base_->sessions : nullptr, sessions_, address);
}

const PreKey* DeviceStoreState::GetPreKey(uint32_t id) const {
  return find(base_ ? &base_->pre_keys : nullptr, pre_keys_, id);
}
void DeviceStoreState::SetPreKey(PreKey key) {
  // Copied out first because the call below hands key over, and the order in which arguments are
  // evaluated isn't fixed.
  uint32_t id = key.key_id;
  set(base_ ? &base_->pre_keys : nullptr, pre_keys_, id, std::move(key));
}
void DeviceStoreState::DeletePreKey(uint32_t id) { erase(base_ ? &base_->pre_keys : nullptr, pre_keys_, id); }

const Bytes* DeviceStoreState::SenderKey(std::string_view key) const {
  return find(base_ ? &base_->sender_keys : nullptr, sender_keys_, key);
}
void DeviceStoreState::SetSenderKey(std::string_view key, Bytes record) {
  set(base_ ? &base_->sender_keys : nullptr, sender_keys_, key, std::move(record));
}

namespace {

// Identities are public keys; the other values are secrets.
void wipeValue(Key32&) {}
void wipeValue(Bytes& b) { SecureWipe(b); }
void wipeValue(PreKey&) {}  // the key pair wipes itself

template <typename Map>
void wipeValues(Map& m) {
  for (auto& [k, v] : m) wipeValue(v);
}

template <typename Ov>
void wipeOverlay(Ov& ov) {
  for (auto& [k, v] : ov) {
    // An empty optional stands for a deletion and has no bytes to wipe.
    if (v) wipeValue(*v);
  }
}

uint64_t identityTerm(const std::string& k, const Key32&) { return EstimateFixedTerm(k.size()); }
uint64_t bytesTerm(const std::string& k, const Bytes& v) { return EstimateVariableTerm(k.size(), v.size()); }
uint64_t preKeyTerm(uint32_t id, const PreKey&) { return EstimatePreKeyTerm(id); }

// Drains the overlay into the table. For each entry the old row's term leaves the estimate and its
// value is wiped; then a new value is added and stored, or an empty optional removes the row. If
// the estimate matched the table before, it still does afterwards, so no full recount is needed.
template <typename Ov, typename Table, typename Term>
void applyOverlay(Ov& ov, Table& table, uint64_t& estimate, Term term) {
  while (!ov.empty()) {
    // A map's keys are const in place; an extracted node lets the key be moved into the table
    // instead of copied.
    auto node = ov.extract(ov.begin());
    auto it = table.find(node.key());
    if (it != table.end()) {
      // The term depends on the old value's size, so it is taken off before that value is wiped
      // and replaced.
      estimate -= term(it->first, it->second);
      wipeValue(it->second);
    }
    if (node.mapped()) {
      // Counted before the moves below, which would leave the key and value without their sizes.
      estimate += term(node.key(), *node.mapped());
      if (it != table.end()) {
        it->second = std::move(*node.mapped());
      } else {
        table.emplace(std::move(node.key()), std::move(*node.mapped()));
      }
    } else if (it != table.end()) {
      // Deleting a key that the table doesn't hold changes neither the table nor the estimate.
      table.erase(it);
    }
  }
}

// One byte over the cap: a single saturated term puts the estimate past the limit, yet is small
// enough that sums of such terms stay far from overflowing 64 bits.
constexpr uint64_t kSaturated = kMaxDeviceDataBytes + 1;  // 2,097,153
// The longest key whose worst-case escaping fits the cap: 6 * 349,525 = 2,097,150 of 2,097,152
// bytes.
constexpr uint64_t kMaxEstimatedKeyBytes = 349525;

}  // namespace

// Upper bound for one line holding a 32-byte value. The 60 covers 44 Base64 characters and at most
// 12 of quotes, separator and indent; the key may grow sixfold when escaped.
uint64_t EstimateFixedTerm(uint64_t k) { return k > kMaxEstimatedKeyBytes ? kSaturated : 6 * k + 60; }

// Upper bound for one line with a value of v bytes. A 20-byte key with a 100-byte value gives 120
// + 4 * 34 + 16 = 272. Testing the sizes first also keeps the arithmetic from wrapping on huge
// inputs.
uint64_t EstimateVariableTerm(uint64_t k, uint64_t v) {
  if (k > kMaxEstimatedKeyBytes || v > kMaxDeviceDataBytes) return kSaturated;
  return 6 * k + 4 * ((v + 2) / 3) + 16;
}

// The key in the text is the id in decimal, so id 4096 costs 6 * 4 + 44 + 16 = 84.
uint64_t EstimatePreKeyTerm(uint32_t id) {
  // Stored pre-keys always hold a 32-byte private key.
  return EstimateVariableTerm(static_cast<uint64_t>(decimalDigits(id)), 32);
}

// Bounds the part of the text outside the tables. A 32-byte ADV key and a 15-character user sum to
// 1024 + 44 + 90 = 1158, which the floor lifts to 4096, the same as for no device.
uint64_t EstimateFixedMembers(const Device* device) {
  constexpr uint64_t kFloor = 4096;
  if (device == nullptr) return kFloor;
  const uint64_t adv = device->adv_secret_key.size();
  const uint64_t user = device->id ? device->id->user.size() : 0;
  if (adv > kMaxDeviceDataBytes || user > kMaxEstimatedKeyBytes) return kSaturated;
  // Every other fixed member (names, 32- and 64-byte keys in Base64,
  // numbers, the UUID, the tables' braces) fits in 1,024 bytes; the two
  // variable ones take padded Base64 and six bytes per text byte.
  const uint64_t sum = 1024 + 4 * ((adv + 2) / 3) + 6 * user;
  // A secret that is itself under the cap can exceed it once in Base64, so the sum is clamped from
  // above too.
  return std::min<uint64_t>(std::max(kFloor, sum), kSaturated);
}

// Counts from scratch, for tables that were filled directly and not through ApplyTo.
void DeviceTables::RecomputeEstimate() {
  estimate = 0;
  for (const auto& [k, v] : identities) estimate += identityTerm(k, v);
  for (const auto& [k, v] : sessions) estimate += bytesTerm(k, v);
  for (const auto& [id, k] : pre_keys) estimate += preKeyTerm(id, k);
  for (const auto& [k, v] : sender_keys) estimate += bytesTerm(k, v);
}

DeviceTables::~DeviceTables() {
  wipeValues(sessions);
  wipeValues(sender_keys);
}

// Changes that were never applied still hold secret bytes; after ApplyTo the overlays are empty
// and this finds nothing.
DeviceStoreState::~DeviceStoreState() {
  wipeOverlay(sessions_);
  wipeOverlay(sender_keys_);
}

// Consumes the state, as the && says: values are moved out, the overlays end empty and the
// counters return to zero. The estimate in tables must be right beforehand, because it is only
// adjusted here.
void DeviceStoreState::ApplyTo(DeviceTables& tables) && {
  applyOverlay(identities_, tables.identities, tables.estimate, identityTerm);
  applyOverlay(sessions_, tables.sessions, tables.estimate, bytesTerm);
  applyOverlay(pre_keys_, tables.pre_keys, tables.estimate, preKeyTerm);
  applyOverlay(sender_keys_, tables.sender_keys, tables.estimate, bytesTerm);
  added_ = removed_ = 0;
}

// --- encoding -------------------------------------------------------------------

namespace {

void appendUint(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars can't run out of space and its error code
  // needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Room for `n` more bytes and a few bytes of punctuation. The text carries
// private keys and sessions, so it never leaves an unwiped copy behind
// when it grows.
void room(std::string& out, size_t n) { ReserveWiping(out, out.size() + n + 64); }

void memberName(std::string& out, std::string_view name) {
  room(out, name.size());
  out += "  \"";
  out += name;  // fixed member names need no escaping
  out += "\": ";
}

void bytesMember(std::string& out, std::string_view name, const uint8_t* data, size_t size) {
  // Reserves for the whole line at once, so the appends that follow don't reallocate a text that
  // holds keys.
  room(out, name.size() + core::Base64EncodedSize(size));
  memberName(out, name);
  out += '"';
  core::Base64EncodeAppend(out, data, size);
  out += "\",\n";
}

void uintMember(std::string& out, std::string_view name, uint64_t v) {
  memberName(out, name);
  // Needs no reservation of its own: memberName leaves 58 of the 64 spare bytes, and the digits,
  // comma and newline take at most 22.
  appendUint(out, v);
  out += ",\n";
}

// One "key": "Base64" line of a nested object.
void entryLine(std::string& out, bool& first, std::string_view key, const uint8_t* data, size_t size) {
  room(out, 6 * key.size() + core::Base64EncodedSize(size));  // escapes take at most six bytes
  // The separator goes before an entry, not after it, so the last one has no trailing comma.
  // Clearing first also tells objectMember that something was written.
  out += first ? "\n    " : ",\n    ";
  first = false;
  core::JsonWriter::AppendString(out, key);
  out += ": \"";
  core::Base64EncodeAppend(out, data, size);
  out += '"';
}

// Writes a nested object whose entries come from for_each, which passes the flag on to entryLine.
template <typename ForEach>
void objectMember(std::string& out, std::string_view name, ForEach&& for_each) {
  size_t mark = out.size();
  memberName(out, name);
  out += '{';
  bool first = true;
  for_each(first);
  if (first) {  // empty: left out
    // Cuts off the name and brace already written. The text only shrinks, so nothing is
    // reallocated.
    out.resize(mark);
    return;
  }
  // The entries may have used up the spare bytes, so room for the closing brace is secured again.
  room(out, 0);
  out += "\n  },\n";
}

}  // namespace

// Writes the members in a fixed order, each line but the last ending in a comma. The output is
// cleared even when the state is then refused for having too many entries.
Error AppendDeviceData(const DeviceStoreState& state, std::string& out) {
  out.clear();
  if (state.Entries() > kMaxDeviceEntries) return ErrEntryCapExceeded();
  room(out, 4096);
  // With no device, a default record is written in its place, so the document has the same fixed
  // members either way.
  static const Device kNoDevice{};
  const Device& d = state.device ? *state.device : kNoDevice;

  out += "{\n";
  bytesMember(out, "noise_key_priv", d.noise_key.priv.data(), 32);
  bytesMember(out, "identity_key_priv", d.identity_key.priv.data(), 32);
  bytesMember(out, "signed_pre_key_priv", d.signed_pre_key.key_pair.priv.data(), 32);
  uintMember(out, "signed_pre_key_id", d.signed_pre_key.key_id);
  // A missing signature is written as zeros at full length, because readDeviceDocument refuses a
  // document whose signature has any other size.
  Signature64 sig{};
  if (d.signed_pre_key.signature) sig = *d.signed_pre_key.signature;
  bytesMember(out, "signed_pre_key_sig", sig.data(), sig.size());
  uintMember(out, "registration_id", d.registration_id);
  bytesMember(out, "adv_secret_key", d.adv_secret_key.data(), d.adv_secret_key.size());
  memberName(out, "facebook_uuid");
  room(out, 36);
  out += '"';
  out += FormatUUID(d.facebook_uuid);
  out += "\",\n";
  // An id without a user is not restored on reading, since the reader builds an id only from a
  // non-empty jid_user.
  if (d.id) {
    if (!d.id->user.empty()) {
      memberName(out, "jid_user");
      room(out, 6 * d.id->user.size());
      core::JsonWriter::AppendString(out, d.id->user);
      out += ",\n";
    }
    // Zero can be left out because it is what the reader assumes for an absent member.
    if (d.id->device != 0) uintMember(out, "jid_device", d.id->device);
  }
  objectMember(out, "identities", [&](bool& first) {
    state.ForEachIdentity([&](std::string_view k, const Key32& v) { entryLine(out, first, k, v.data(), v.size()); });
  });
  objectMember(out, "sessions", [&](bool& first) {
    state.ForEachSession([&](std::string_view k, const Bytes& v) { entryLine(out, first, k, v.data(), v.size()); });
  });
  objectMember(out, "pre_keys", [&](bool& first) {
    state.ForEachPreKey([&](uint32_t id, const PreKey& k) {
      // A 32-bit id has at most 10 digits, so 12 bytes are enough.
      char buf[12];
      auto r = std::to_chars(buf, buf + sizeof buf, id);
      entryLine(out, first, std::string_view(buf, r.ptr - buf), k.key_pair.priv.data(), 32);
    });
  });
  objectMember(out, "sender_keys", [&](bool& first) {
    state.ForEachSenderKey([&](std::string_view k, const Bytes& v) { entryLine(out, first, k, v.data(), v.size()); });
  });
  // Written unconditionally and last: the members before it end in a comma, so without this one
  // the JSON would not parse.
  memberName(out, "next_pre_key_id");
  room(out, 24);
  appendUint(out, state.next_pre_key_id);
  out += "\n}";
  // The estimate plays no part here; the finished text is measured exactly.
  if (out.size() > kMaxDeviceDataBytes) return ErrDeviceDataTooLarge();
  return Error();
}

Result<std::string> encodeDeviceData(const DeviceStoreState& state) {
  std::string out;
  if (Error e = AppendDeviceData(state, out)) return e;
  return out;
}

// --- Base64 and UUIDs --------------------------------------------------------------

namespace {

// Can't be confused with a decoded symbol, as those run from 0 to 63.
constexpr uint8_t kInvalid = 0xff;

// The inverse of the Base64 alphabet, built at compile time. Padding and line breaks stay
// kInvalid, which sends them to the special cases in DecodeBase64Prefix.
struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v() {
    for (auto& x : v) x = kInvalid;
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alpha[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

// Reports no error, so callers that need a whole value must check its length, as toKey32 does.
// "TWFuTQ==" gives the four bytes "ManM", while "TWFuTQ" gives only "Man" because its last quantum
// lacks padding.
Bytes DecodeBase64Prefix(std::string_view s) {
  // Quantum by quantum: a quantum with a fault yields nothing and ends the
  // decoding; padding ends it after its bytes. Line breaks are skipped.
  Bytes out;
  // Each three bytes of output take at least four characters, so this is enough for the whole
  // result. The vector never regrows, which would free a block of decoded key bytes unwiped.
  out.reserve(s.size() / 4 * 3 + 3);
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    uint8_t q[4] = {0, 0, 0, 0};
    int have = 0;
    int dlen = 4;
    bool stop = false;
    while (have < 4) {
      if (i == n) {
        if (have == 0) return out;
        return out;  // truncated quantum: padding is required
      }
      uint8_t c = static_cast<uint8_t>(s[i++]);
      uint8_t v = kDecode.v[c];
      if (v != kInvalid) {
        q[have++] = v;
        continue;
      }
      if (c == '\n' || c == '\r') continue;
      if (c != '=') return out;
      // One symbol carries six bits, too few for a byte, so padding is valid only after two or
      // three.
      if (have < 2) return out;
      // Two symbols need two padding characters, possibly split by line breaks; the second is
      // consumed here.
      if (have == 2) {
        while (i < n && (s[i] == '\n' || s[i] == '\r')) ++i;
        if (i == n || s[i] != '=') return out;
        ++i;
      }
      while (i < n && (s[i] == '\n' || s[i] == '\r')) ++i;
      dlen = have;
      stop = true;  // padding ends the input; trailing data is a fault after these bytes
      break;
    }
    // Symbols that padding replaced are still zero from the initialiser, so they add nothing to
    // the 24-bit group.
    uint32_t val = (uint32_t(q[0]) << 18) | (uint32_t(q[1]) << 12) | (uint32_t(q[2]) << 6) | q[3];
    uint8_t b[3] = {uint8_t(val >> 16), uint8_t(val >> 8), uint8_t(val)};
    // Four symbols give three bytes, three give two and two give one.
    out.insert(out.end(), b, b + (dlen - 1));
    if (stop) return out;
  }
}

std::string FormatUUID(const UUID& u) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 produce the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 15];
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexByte(char hi, char lo, uint8_t& out) {
  int h = hexValue(hi);
  int l = hexValue(lo);
  // Tested before combining, so the -1 of a bad digit never reaches the shift and out keeps its
  // old value.
  if (h < 0 || l < 0) return false;
  out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Accepts four forms, told apart by length alone: plain with dashes (36), with a "urn:uuid:"
// prefix (45), in braces (38), and 32 bare hex digits. The prefixed and braced forms are cut down
// to the plain one and share its checks. A wrong length or wrapper leaves out all zero.
bool ParseUUID(std::string_view s, UUID& out) {
  out = UUID{};
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!equalFold(s.substr(0, 9), "urn:uuid:")) return false;
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return false;
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!hexByte(s[2 * i], s[2 * i + 1], out[i])) return false;
      }
      return true;
    default:
      return false;
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Where each byte's two digits start in the dashed form. The steps of three, such as 6 to 9,
  // jump the dashes at 8, 13, 18 and 23 that were checked just above.
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!hexByte(s[kOffsets[i]], s[kOffsets[i] + 1], out[i])) return false;
  }
  return true;
}

// --- reading -----------------------------------------------------------------------

namespace {

// The document's members as text, before any interpretation.
struct RawDocument {
  std::string noise_key_priv, identity_key_priv, signed_pre_key_priv, signed_pre_key_sig, adv_secret_key;
  std::string facebook_uuid, jid_user;
  uint32_t signed_pre_key_id = 0, registration_id = 0, next_pre_key_id = 0;
  uint16_t jid_device = 0;
  std::map<std::string, std::string> identities, sessions, pre_keys, sender_keys;

  RawDocument() = default;
  RawDocument(RawDocument&&) = default;
  // Not copyable, so a document's secret texts aren't duplicated; parseDocument returns it by
  // moving.
  RawDocument(const RawDocument&) = delete;
  // The Base64 texts of keys and sessions are secrets too.
  ~RawDocument() {
    for (std::string* t : {&noise_key_priv, &identity_key_priv, &signed_pre_key_priv, &adv_secret_key}) {
      SecureWipe(*t);
    }
    for (auto* m : {&sessions, &pre_keys, &sender_keys}) {
      for (auto& [k, v] : *m) SecureWipe(v);
    }
  }
};

Error readText(core::JsonReader& r, std::string& out) {
  if (r.Peek() == core::JsonKind::kNull) return r.ReadNull();  // null leaves the value as it is
  if (r.Peek() != core::JsonKind::kString) return r.SyntaxError("expected string");
  auto s = r.ReadString();
  if (!s.ok()) return s.error();
  out = std::move(*s);
  return Error();
}

// Reads 64 bits and then checks against T, so a jid_device of 70000 is an error and not silently
// cut to 4464.
template <typename T>
Error readUnsigned(core::JsonReader& r, T& out, std::string_view name) {
  if (r.Peek() == core::JsonKind::kNull) return r.ReadNull();
  if (r.Peek() != core::JsonKind::kNumber) return r.SyntaxError("expected number");
  auto v = r.ReadUint64();
  if (!v.ok()) return Error::Wrapf(v.error(), "device data member {}", name);
  if (*v > std::numeric_limits<T>::max()) return Error::Format("device data member {} out of range", name);
  out = static_cast<T>(*v);
  return Error();
}

// A null empties the map, unlike in readText, where it leaves the value alone. A key met again
// replaces the earlier value.
Error readTextMap(core::JsonReader& r, std::map<std::string, std::string>& out) {
  if (r.Peek() == core::JsonKind::kNull) {
    out.clear();
    return r.ReadNull();
  }
  if (Error e = r.BeginObject()) return e;
  std::string key;
  for (;;) {
    auto more = r.NextMember(key);
    if (!more.ok()) return more.error();
    if (!*more) return Error();
    std::string value;  // null gives an empty value
    if (Error e = readText(r, value)) return e;
    out.insert_or_assign(std::move(key), std::move(value));
    // The key was moved into the map, so it gets a defined empty value before NextMember fills it
    // again.
    key = std::string();
  }
}

// Sorts the members into a RawDocument by name, in whatever order they come, and stops at the
// first error. Absent members keep their empty or zero defaults. A bare null is accepted here too,
// but readDeviceDocument then refuses it because its keys are empty.
Result<RawDocument> parseDocument(std::string_view text) {
  RawDocument doc;
  core::JsonReader r(text);
  if (r.Peek() == core::JsonKind::kNull) {
    if (Error e = r.ReadNull()) return e;
  } else {
    if (Error e = r.BeginObject()) return e;
    std::string name;
    for (;;) {
      auto more = r.NextMember(name);
      if (!more.ok()) return more.error();
      if (!*more) break;
      Error e;
      if (name == "noise_key_priv") e = readText(r, doc.noise_key_priv);
      else if (name == "identity_key_priv") e = readText(r, doc.identity_key_priv);
      else if (name == "signed_pre_key_priv") e = readText(r, doc.signed_pre_key_priv);
      else if (name == "signed_pre_key_id") e = readUnsigned(r, doc.signed_pre_key_id, name);
      else if (name == "signed_pre_key_sig") e = readText(r, doc.signed_pre_key_sig);
      else if (name == "registration_id") e = readUnsigned(r, doc.registration_id, name);
      else if (name == "adv_secret_key") e = readText(r, doc.adv_secret_key);
      else if (name == "facebook_uuid") e = readText(r, doc.facebook_uuid);
      else if (name == "jid_user") e = readText(r, doc.jid_user);
      else if (name == "jid_device") e = readUnsigned(r, doc.jid_device, name);
      else if (name == "identities") e = readTextMap(r, doc.identities);
      else if (name == "sessions") e = readTextMap(r, doc.sessions);
      else if (name == "pre_keys") e = readTextMap(r, doc.pre_keys);
      else if (name == "sender_keys") e = readTextMap(r, doc.sender_keys);
      else if (name == "next_pre_key_id") e = readUnsigned(r, doc.next_pre_key_id, name);
      else {
        // The value still has to be consumed, or the reader would not stand at the next member.
        auto skipped = r.ReadRaw();  // unknown members are ignored
        if (!skipped.ok()) e = skipped.error();
      }
      if (e) return e;
    }
  }
  if (!r.AtEnd()) return r.SyntaxError("trailing data after device data");
  return doc;
}

// Copies only on an exact length match; otherwise out is left as it was.
bool toKey32(const Bytes& b, Key32& out) {
  if (b.size() != out.size()) return false;
  std::memcpy(out.data(), b.data(), out.size());
  return true;
}

// A pre-key id as the document writes it; anything else reads as 0.
uint32_t parsePreKeyID(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that isn't a digit and still reports success, so "12x"
  // is caught only by the end test; 4294967296 fails as out of range.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Fails on malformed JSON, or with key_length_error when one of the three private keys or the
// signature has the wrong length. Damage inside the tables is tolerated: a bad identity or pre-key
// is dropped and the rest is loaded.
Result<DeviceDocument> readDeviceDocument(std::string_view text, std::string_view key_length_error) {
  auto parsed = parseDocument(text);
  if (!parsed.ok()) return parsed.error();
  RawDocument& raw = *parsed;

  Bytes noise = DecodeBase64Prefix(raw.noise_key_priv);
  Bytes identity = DecodeBase64Prefix(raw.identity_key_priv);
  Bytes signed_pre = DecodeBase64Prefix(raw.signed_pre_key_priv);
  Bytes sig = DecodeBase64Prefix(raw.signed_pre_key_sig);
  Bytes adv = DecodeBase64Prefix(raw.adv_secret_key);

  Key32 noise_key{}, identity_key{}, signed_pre_key{};
  Signature64 signature{};
  // A scope guard that wipes the decoded secrets on each return below. It is declared after the
  // buffers it refers to, so it runs before they are destroyed. The signature is public and is
  // left out.
  struct Wipe {
    Bytes &noise, &identity, &signed_pre, &adv;
    Key32 &noise_key, &identity_key, &signed_pre_key;
    ~Wipe() {
      for (Bytes* b : {&noise, &identity, &signed_pre, &adv}) SecureWipe(*b);
      for (Key32* k : {&noise_key, &identity_key, &signed_pre_key}) SecureWipe(*k);
    }
  } wipe{noise, identity, signed_pre, adv, noise_key, identity_key, signed_pre_key};
  // The decoder reports no faults, so this length test is what detects a truncated or damaged key.
  // The ADV secret's length is not checked.
  if (!toKey32(noise, noise_key) || !toKey32(identity, identity_key) || !toKey32(signed_pre, signed_pre_key) ||
      sig.size() != signature.size()) {
    return Error::New(std::string(key_length_error));
  }
  std::memcpy(signature.data(), sig.data(), signature.size());

  DeviceDocument doc;
  Device& d = doc.device;
  // The document stores only private halves; deriving the public ones means the pairs can't
  // disagree.
  d.noise_key = KeyPair::FromPrivate(noise_key);
  d.identity_key = KeyPair::FromPrivate(identity_key);
  d.signed_pre_key.key_pair = KeyPair::FromPrivate(signed_pre_key);
  d.signed_pre_key.key_id = raw.signed_pre_key_id;
  d.signed_pre_key.signature = signature;
  d.registration_id = raw.registration_id;
  d.adv_secret_key = Bytes(adv.begin(), adv.end());
  if (!raw.facebook_uuid.empty()) {
    (void)ParseUUID(raw.facebook_uuid, d.facebook_uuid);  // a bad UUID does not fail the load
  }
  // The user decides whether there is an id at all, so a jid_device on its own is ignored.
  if (!raw.jid_user.empty()) {
    d.id = JID{raw.jid_user, 0, raw.jid_device, std::string(kMessengerServer)};
  }
  doc.next_pre_key_id = raw.next_pre_key_id;

  for (auto& [address, value] : raw.identities) {
    Key32 key{};
    if (toKey32(DecodeBase64Prefix(value), key)) doc.tables.identities.emplace(address, key);
  }
  // Sessions and sender keys have no fixed length to test, so whatever prefix decodes is kept,
  // even if it is empty.
  for (auto& [address, value] : raw.sessions) doc.tables.sessions.emplace(address, DecodeBase64Prefix(value));
  for (auto& [key, value] : raw.sender_keys) doc.tables.sender_keys.emplace(key, DecodeBase64Prefix(value));
  for (auto& [key, value] : raw.pre_keys) {
    Key32 priv{};
    Bytes decoded = DecodeBase64Prefix(value);
    const bool whole = toKey32(decoded, priv);
    // Wiped ahead of the length test, so that the skipped entries are covered as well.
    SecureWipe(decoded);
    if (!whole) continue;
    PreKey k;
    k.key_id = parsePreKeyID(key);
    k.key_pair = KeyPair::FromPrivate(priv);
    SecureWipe(priv);
    // Different names can give one id: "07" and "7" both read as 7. The map visits "07" first, so
    // the entry named "7" is the one that stays.
    doc.tables.pre_keys.insert_or_assign(k.key_id, std::move(k));
  }
  // The loops above filled the tables without keeping a total, and ApplyTo later adjusts this
  // figure instead of counting again.
  doc.tables.RecomputeEstimate();
  return doc;
}

}  // namespace corvane::e2ee
