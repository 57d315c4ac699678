/*
 * Plays one end-to-end encrypted device in memory on top of libsignal. New makes the identity, the
 * signed pre-key and the one-time pre-keys, then registers callbacks through which libsignal reads
 * and writes the device's Store. For one-to-one messages, a peer's OwnBundle goes into
 * BuildSession, after which Encrypt and Decrypt advance the stored session. For groups, the output
 * of SenderKeyDistribution must reach the receiver's ProcessSenderKeyDistribution before
 * GroupDecrypt can read what GroupEncrypt makes. Operations on keys and sessions hold mu_, because
 * even decrypting changes the store.
 */
#include "metasim/sim_device.h"

#include <cstring>

#include <fmt/format.h>
#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/ratchet.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include "e2ee/signal_provider.h"

namespace corvane::metasim {

using core::Error;
using core::Result;

namespace {

// One-time pre-keys a simulated device makes.
constexpr uint32_t kSimPreKeys = 100;

// Copies by length, so zero bytes inside keys and ciphertexts survive. The buffer still belongs to
// the caller, who can free it right after.
std::string bufStr(signal_buffer* b) {
  return std::string(reinterpret_cast<const char*>(signal_buffer_data(b)), signal_buffer_len(b));
}

// The pointer is the one New registers with the callbacks: the store_ member of the device.
SimDevice::Store& st(void* user_data) { return *static_cast<SimDevice::Store*>(user_data); }

// Names come with a length and need not end in a zero byte. The device id is part of the key, so
// two devices of one user have separate sessions and identities.
std::pair<std::string, int32_t> keyOf(const signal_protocol_address* a) {
  return {std::string(a->name, a->name_len), a->device_id};
}

// Drops one libsignal reference when the scope ends, so BuildSession can return early without
// losing the keys it has decoded. A null pointer is allowed and means there is nothing to release.
// It must not be copied, since both copies would drop the same reference.
template <typename T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p) SIGNAL_UNREF(p);
  }
};

Error sgErr(int rc, std::string_view what) { return Error::Format("metasim device: {}: libsignal error {}", what, rc); }

// ---- the store callbacks ----

int loadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* a, void* u) {
  // For sessions libsignal takes 1 as loaded and 0 as no session yet, which is not an error. The
  // new buffer passes to the library, which frees it.
  auto it = st(u).sessions.find(keyOf(a));
  if (it == st(u).sessions.end()) return 0;
  *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  *user_record = nullptr;
  return 1;
}
// Collects the device ids that have a session under this user name and returns their number. The
// library takes over the list and frees it.
int subDevices(signal_int_list** sessions, const char* name, size_t len, void* u) {
  signal_int_list* l = signal_int_list_alloc();
  for (const auto& [k, v] : st(u).sessions) {
    if (k.first == std::string_view(name, len)) signal_int_list_push_back(l, k.second);
  }
  *sessions = l;
  return static_cast<int>(signal_int_list_size(l));
}
// Replaces the earlier record, since the session state moves on with each message. The user record
// is ignored, and loadSession accordingly hands back null for it.
int storeSession(const signal_protocol_address* a, uint8_t* rec, size_t len, uint8_t*, size_t, void* u) {
  st(u).sessions[keyOf(a)] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
int containsSession(const signal_protocol_address* a, void* u) { return st(u).sessions.count(keyOf(a)) ? 1 : 0; }
// Returns 1 if a session was removed and 0 if there was none.
int deleteSession(const signal_protocol_address* a, void* u) { return st(u).sessions.erase(keyOf(a)) ? 1 : 0; }
// Removes the sessions of all the user's devices and returns how many there were.
int deleteAllSessions(const char* name, size_t len, void* u) {
  return static_cast<int>(std::erase_if(st(u).sessions, [&](auto& e) { return e.first.first == std::string_view(name, len); }));
}

// The return values differ from loadSession: success is 0 here, so a missing key has to be an
// error code. Returning 0 for it would tell the library that a record was loaded.
int loadPreKey(signal_buffer** record, uint32_t id, void* u) {
  auto it = st(u).pre_keys.find(id);
  if (it == st(u).pre_keys.end()) return SG_ERR_INVALID_KEY_ID;
  *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  return SG_SUCCESS;
}
int storePreKey(uint32_t id, uint8_t* rec, size_t len, void* u) {
  st(u).pre_keys[id] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
int containsPreKey(uint32_t id, void* u) { return st(u).pre_keys.count(id) ? 1 : 0; }
// libsignal calls this after a pre-key message has used up its one-time key. An id that is already
// gone counts as success too.
int removePreKey(uint32_t id, void* u) { return st(u).pre_keys.erase(id) ? 0 : 0; }

// Signed pre-keys have a map of their own, so their ids may overlap with those of the one-time
// keys, which start at 1.
int loadSignedPreKey(signal_buffer** record, uint32_t id, void* u) {
  auto it = st(u).signed_pre_keys.find(id);
  if (it == st(u).signed_pre_keys.end()) return SG_ERR_INVALID_KEY_ID;
  *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  return SG_SUCCESS;
}
int storeSignedPreKey(uint32_t id, uint8_t* rec, size_t len, void* u) {
  st(u).signed_pre_keys[id] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
int containsSignedPreKey(uint32_t id, void* u) { return st(u).signed_pre_keys.count(id) ? 1 : 0; }
int removeSignedPreKey(uint32_t id, void* u) { return st(u).signed_pre_keys.erase(id) ? 0 : 0; }

// Hands out the public key in its 33-byte form with the type byte, which is how New stored it.
// Both buffers are fresh copies that the library frees.
int identityPair(signal_buffer** pub, signal_buffer** priv, void* u) {
  *pub = signal_buffer_create(reinterpret_cast<const uint8_t*>(st(u).identity_pub33.data()), 33);
  *priv = signal_buffer_create(reinterpret_cast<const uint8_t*>(st(u).identity_priv.data()), st(u).identity_priv.size());
  return 0;
}
int localRegistrationID(void* u, uint32_t* id) {
  *id = st(u).registration_id;
  return 0;
}
// A null key means the peer's identity is to be forgotten; otherwise the new key replaces the
// stored one.
int saveIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* u) {
  if (key) {
    st(u).identities[keyOf(a)] = std::string(reinterpret_cast<char*>(key), len);
  } else {
    st(u).identities.erase(keyOf(a));
  }
  return 0;
}
// Trust on first use, as a phone would; a changed key is refused.
int trustedIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* u) {
  auto it = st(u).identities.find(keyOf(a));
  // The conditional applies to the whole || expression: an unknown peer gives 1, and a known peer
  // gives 1 when the key bytes match. The end() test has to come first, because a missing entry
  // has no stored key to compare.
  return it == st(u).identities.end() || it->second == std::string(reinterpret_cast<char*>(key), len) ? 1 : 0;
}

// The zero bytes keep the parts apart: group "ab" with user "c" and group "a" with user "bc" would
// otherwise share one key.
std::string senderKeyID(const signal_protocol_sender_key_name* n) {
  return std::string(n->group_id, n->group_id_len) + '\0' + std::string(n->sender.name, n->sender.name_len) + '\0' +
         std::to_string(n->sender.device_id);
}
int storeSenderKey(const signal_protocol_sender_key_name* n, uint8_t* rec, size_t len, uint8_t*, size_t, void* u) {
  st(u).sender_keys[senderKeyID(n)] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
// As with sessions, 0 means no record yet; the library then starts from an empty one.
int loadSenderKey(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* n, void* u) {
  auto it = st(u).sender_keys.find(senderKeyID(n));
  if (it == st(u).sender_keys.end()) return 0;
  *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  *user_record = nullptr;
  return 1;
}

// Turns a bare 32-byte key, as bundles carry it, into a libsignal key. The caller owns the result
// and must drop its reference. The length is checked first because the copy below reads exactly 32
// bytes.
Result<ec_public_key*> decodeKey(const std::string& raw32, signal_context* ctx) {
  if (raw32.size() != 32) return Error::New("metasim device: a public key holds 32 bytes");
  uint8_t b[33];
  // libsignal's encoded form of a Curve25519 public key is this type byte followed by the 32 key
  // bytes.
  b[0] = 0x05;
  std::memcpy(b + 1, raw32.data(), 32);
  ec_public_key* k = nullptr;
  if (int rc = curve_decode_point(&k, b, 33, ctx); rc < 0) return sgErr(rc, "decode key");
  return k;
}

// The reverse of decodeKey: serializes to 33 bytes and drops the leading type byte, leaving 32.
std::string raw32(const ec_public_key* k) {
  signal_buffer* b = nullptr;
  ec_public_key_serialize(&b, k);
  std::string s = bufStr(b).substr(1);
  signal_buffer_free(b);
  return s;
}

// The libsignal address points into this object's own name string, so the object must not be
// copied or moved and has to outlive the cipher or builder that uses it.
struct Addr {
  Addr(const std::string& user, uint32_t device) : name(user) {
    a.name = name.c_str();
    a.name_len = name.size();
    a.device_id = static_cast<int32_t>(device);
  }
  std::string name;
  signal_protocol_address a{};
};

// The sender is copied from addr.a, but its name pointer still refers to the string inside addr.
// The same limits on copying and lifetime therefore apply as for Addr. The members must stay in
// this order, so that g and addr exist before n is filled.
struct GroupName {
  GroupName(const std::string& group, const std::string& user, uint32_t device) : g(group), addr(user, device) {
    n.group_id = g.c_str();
    n.group_id_len = g.size();
    n.sender = addr.a;
  }
  std::string g;
  Addr addr;
  signal_protocol_sender_key_name n{};
};

}  // namespace

// The device is created on the heap first because the signal context gets the address of mu_ and
// the callbacks get the address of store_. Both stay the same when the unique_ptr is moved. On an
// early error return, the destructor frees whichever contexts exist by then.
Result<std::unique_ptr<SimDevice>> SimDevice::New(std::string user, uint32_t device) {
  std::unique_ptr<SimDevice> d(new SimDevice());
  d->user_ = std::move(user);
  d->device_ = device;
  auto ctx = e2ee::NewSignalContext(&d->mu_);
  if (!ctx.ok()) return ctx.error();
  // From here on the device owns the context and destroys it in its destructor.
  d->ctx_ = ctx->release();
  Store& s = d->store_;
  ratchet_identity_key_pair* ident = nullptr;
  if (int rc = signal_protocol_key_helper_generate_identity_key_pair(&ident, d->ctx_); rc < 0) return sgErr(rc, "identity");
  signal_buffer* pub = nullptr;
  signal_buffer* priv = nullptr;
  ec_public_key_serialize(&pub, ratchet_identity_key_pair_get_public(ident));
  ec_private_key_serialize(&priv, ratchet_identity_key_pair_get_private(ident));
  // The store keeps the 33-byte public key for libsignal, while identity_pub_ below keeps the bare
  // 32 bytes for bundles.
  s.identity_pub33 = bufStr(pub);
  s.identity_priv = bufStr(priv);
  signal_buffer_free(pub);
  // Wipes the temporary copy of the private key. The copy in the store stays, since identityPair
  // and Sign need it.
  signal_buffer_bzero_free(priv);
  d->identity_pub_ = s.identity_pub33.substr(1);
  signal_protocol_key_helper_generate_registration_id(&s.registration_id, 0, d->ctx_);
  // Kept in two places: the callback reads the store's value, and bundles take this one. They must
  // be equal, or peers would see a different id than libsignal uses.
  d->registration_id_ = s.registration_id;

  session_signed_pre_key* spk = nullptr;
  // The identity key signs the new pre-key, so it can be released only after this call; that
  // happens before rc is tested, so the error path releases it too. The signature covers the key
  // with its type byte, which is why decodeKey has to put that byte back on the receiving side.
  int rc = signal_protocol_key_helper_generate_signed_pre_key(&spk, ident, d->signed_pre_key_id_, 0, d->ctx_);
  SIGNAL_UNREF(ident);
  if (rc < 0) return sgErr(rc, "signed pre-key");
  d->signed_pre_key_pub_ = raw32(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk)));
  d->signed_pre_key_sig_ = std::string(reinterpret_cast<const char*>(session_signed_pre_key_get_signature(spk)),
                                       session_signed_pre_key_get_signature_len(spk));
  signal_buffer* rec = nullptr;
  session_signed_pre_key_serialize(&rec, spk);
  // The full record, private half included, goes into the store, where loadSignedPreKey finds it
  // when a peer's first message names this id.
  s.signed_pre_keys[d->signed_pre_key_id_] = bufStr(rec);
  signal_buffer_bzero_free(rec);
  SIGNAL_UNREF(spk);

  signal_protocol_key_helper_pre_key_list_node* head = nullptr;
  // Makes one-time keys with ids 1 to 100.
  if (int rc2 = signal_protocol_key_helper_generate_pre_keys(&head, 1, kSimPreKeys, d->ctx_); rc2 < 0) {
    return sgErr(rc2, "pre-keys");
  }
  for (auto* n = head; n; n = signal_protocol_key_helper_key_list_next(n)) {
    session_pre_key* pk = signal_protocol_key_helper_key_list_element(n);
    signal_buffer* b = nullptr;
    session_pre_key_serialize(&b, pk);
    // Each key is kept twice: the full record here, for decrypting, and the public half in
    // unused_pre_keys_, for handing out. OwnBundle takes from the second alone, so a key that was
    // given away can still be loaded when the message using it arrives.
    s.pre_keys[session_pre_key_get_id(pk)] = bufStr(b);
    signal_buffer_bzero_free(b);
    d->unused_pre_keys_.emplace_back(session_pre_key_get_id(pk),
                                     raw32(ec_key_pair_get_public(session_pre_key_get_key_pair(pk))));
  }
  signal_protocol_key_helper_key_list_free(head);

  signal_protocol_store_context_create(&d->store_ctx_, d->ctx_);
  // These tables are filled by position, so the callbacks must stay in the order of libsignal's
  // struct fields. The null is the destroy hook, left out because the store belongs to the device
  // and goes away with it.
  signal_protocol_session_store ss{loadSession, subDevices, storeSession, containsSession,
                                   deleteSession, deleteAllSessions, nullptr, &d->store_};
  signal_protocol_pre_key_store ps{loadPreKey, storePreKey, containsPreKey, removePreKey, nullptr, &d->store_};
  signal_protocol_signed_pre_key_store sps{loadSignedPreKey, storeSignedPreKey, containsSignedPreKey,
                                           removeSignedPreKey, nullptr, &d->store_};
  signal_protocol_identity_key_store is{identityPair, localRegistrationID, saveIdentity, trustedIdentity, nullptr,
                                        &d->store_};
  signal_protocol_sender_key_store sks{storeSenderKey, loadSenderKey, nullptr, &d->store_};
  signal_protocol_store_context_set_session_store(d->store_ctx_, &ss);
  signal_protocol_store_context_set_pre_key_store(d->store_ctx_, &ps);
  signal_protocol_store_context_set_signed_pre_key_store(d->store_ctx_, &sps);
  signal_protocol_store_context_set_identity_key_store(d->store_ctx_, &is);
  signal_protocol_store_context_set_sender_key_store(d->store_ctx_, &sks);
  return d;
}

// The store context was created on ctx_ and so goes first. The null tests cover a device whose
// setup stopped partway.
SimDevice::~SimDevice() {
  if (store_ctx_) signal_protocol_store_context_destroy(store_ctx_);
  if (ctx_) signal_context_destroy(ctx_);
}

// User "100" with device 3 gives "100:3@msgr".
std::string SimDevice::JID() const { return fmt::format("{}:{}@msgr", user_, device_); }

// Each call that asks for a one-time key uses one up, so two peers do not get the same key. After
// the 100 keys are gone, or when none is asked for, the bundle has no one-time key and
// BuildSession still accepts it.
SimBundle SimDevice::OwnBundle(bool with_pre_key) {
  std::lock_guard lk(mu_);
  SimBundle b;
  b.registration_id = registration_id_;
  b.device = device_;
  b.identity = identity_pub_;
  b.signed_pre_key_id = signed_pre_key_id_;
  b.signed_pre_key = signed_pre_key_pub_;
  b.signed_pre_key_signature = signed_pre_key_sig_;
  if (with_pre_key && !unused_pre_keys_.empty()) {
    b.pre_key = unused_pre_keys_.front();
    unused_pre_keys_.erase(unused_pre_keys_.begin());
  }
  return b;
}

// Signs with the identity key, so the signature can be checked against the identity in OwnBundle.
// The stored private key is decoded on each call and released before the result is tested.
Result<std::string> SimDevice::Sign(const std::string& message) {
  std::lock_guard lk(mu_);
  ec_private_key* priv = nullptr;
  if (int rc = curve_decode_private_point(&priv, reinterpret_cast<const uint8_t*>(store_.identity_priv.data()), 32, ctx_);
      rc < 0) {
    return sgErr(rc, "identity private key");
  }
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(ctx_, &sig, priv, reinterpret_cast<const uint8_t*>(message.data()), message.size());
  SIGNAL_UNREF(priv);
  if (rc < 0) return sgErr(rc, "sign");
  std::string s = bufStr(sig);
  signal_buffer_free(sig);
  return s;
}

// Starts a session toward a peer from its bundle, without needing a message from it. The session
// is filed under the user and device arguments; the device number inside the bundle is not read.
Error SimDevice::BuildSession(const std::string& user, uint32_t device, const SimBundle& b) {
  std::lock_guard lk(mu_);
  // Holds this function's own references to the keys, released on each return path. pk stays null
  // when the bundle has no one-time key.
  Unref<ec_public_key> ident, spk, pk;
  auto i = decodeKey(b.identity, ctx_);
  if (!i.ok()) return i.error();
  ident.p = *i;
  auto s = decodeKey(b.signed_pre_key, ctx_);
  if (!s.ok()) return s.error();
  spk.p = *s;
  if (b.pre_key) {
    auto p = decodeKey(b.pre_key->second, ctx_);
    if (!p.ok()) return p.error();
    pk.p = *p;
  }
  session_pre_key_bundle* bundle = nullptr;
  // The null pk tells libsignal that there is no one-time key; the id 0 passed with it is just a
  // filler.
  int rc = session_pre_key_bundle_create(
      &bundle, b.registration_id, static_cast<int>(device), b.pre_key ? b.pre_key->first : 0, pk.p,
      b.signed_pre_key_id, spk.p, reinterpret_cast<const uint8_t*>(b.signed_pre_key_signature.data()),
      b.signed_pre_key_signature.size(), ident.p);
  if (rc < 0) return sgErr(rc, "bundle");
  Addr addr(user, device);
  session_builder* builder = nullptr;
  session_builder_create(&builder, store_ctx_, &addr.a, ctx_);
  // Checks the signature on the signed pre-key and asks trustedIdentity about the peer's identity
  // before the session is stored. A peer that was seen earlier with another identity key is
  // refused here.
  rc = session_builder_process_pre_key_bundle(builder, bundle);
  session_builder_free(builder);
  SIGNAL_UNREF(bundle);
  if (rc < 0) return sgErr(rc, "process bundle");
  return Error();
}

bool SimDevice::HasSession(const std::string& user, uint32_t device) {
  std::lock_guard lk(mu_);
  // Builds the same key as keyOf, including the signed device id, so it finds what storeSession
  // wrote.
  return store_.sessions.count({user, static_cast<int32_t>(device)}) > 0;
}

// The peer's identity stays stored, so a session built again later must use the same identity key
// to be accepted.
void SimDevice::DeleteSession(const std::string& user, uint32_t device) {
  std::lock_guard lk(mu_);
  store_.sessions.erase({user, static_cast<int32_t>(device)});
}

// Needs a session, from BuildSession or from a decrypted pre-key message. Each call moves the
// sending chain on, so the same plaintext gives a different ciphertext next time.
Result<std::pair<SimCiphertextType, std::string>> SimDevice::Encrypt(const std::string& user, uint32_t device,
                                                                      const std::string& plaintext) {
  std::lock_guard lk(mu_);
  Addr addr(user, device);
  session_cipher* cipher = nullptr;
  if (int rc = session_cipher_create(&cipher, store_ctx_, &addr.a, ctx_); rc < 0) return sgErr(rc, "cipher");
  ciphertext_message* m = nullptr;
  int rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &m);
  session_cipher_free(cipher);
  if (rc < 0) return sgErr(rc, "encrypt");
  // libsignal makes pre-key messages until it has decrypted a reply from the peer, then plain
  // ones. The type must travel with the bytes, since Decrypt picks its parser by it.
  auto type = ciphertext_message_get_type(m) == CIPHERTEXT_PREKEY_TYPE ? SimCiphertextType::kPreKey
                                                                       : SimCiphertextType::kMessage;
  // The serialized buffer belongs to the message, so it is copied before the message is released
  // and not freed separately.
  std::string out = bufStr(ciphertext_message_get_serialized(m));
  SIGNAL_UNREF(m);
  return std::make_pair(type, out);
}

// A pre-key message can set up the session by itself, so a device that never called BuildSession
// can read it and then answer with Encrypt. Keys are used up as messages are read, so decrypting
// the same ciphertext a second time fails.
Result<std::string> SimDevice::Decrypt(const std::string& user, uint32_t device, SimCiphertextType type,
                                       const std::string& ciphertext) {
  std::lock_guard lk(mu_);
  Addr addr(user, device);
  session_cipher* cipher = nullptr;
  if (int rc = session_cipher_create(&cipher, store_ctx_, &addr.a, ctx_); rc < 0) return sgErr(rc, "cipher");
  signal_buffer* plain = nullptr;
  int rc = 0;
  const auto* data = reinterpret_cast<const uint8_t*>(ciphertext.data());
  if (type == SimCiphertextType::kPreKey) {
    pre_key_signal_message* m = nullptr;
    rc = pre_key_signal_message_deserialize(&m, data, ciphertext.size(), ctx_);
    // Runs only if parsing worked. A failed parse leaves m null, hence the test before the
    // release, and its code falls through to the shared error return below.
    if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
    if (m) SIGNAL_UNREF(m);
  } else {
    signal_message* m = nullptr;
    rc = signal_message_deserialize(&m, data, ciphertext.size(), ctx_);
    if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
    if (m) SIGNAL_UNREF(m);
  }
  session_cipher_free(cipher);
  if (rc < 0) return sgErr(rc, "decrypt");
  std::string out = bufStr(plain);
  // Wipes the library's copy of the plaintext before freeing it.
  signal_buffer_bzero_free(plain);
  return out;
}

// Creates this device's sender key for the group on the first call. Later calls describe the same
// key at its current point, so a receiver that gets a later one cannot read messages sent before
// it.
Result<std::string> SimDevice::SenderKeyDistribution(const std::string& group) {
  std::lock_guard lk(mu_);
  GroupName name(group, user_, device_);
  group_session_builder* b = nullptr;
  group_session_builder_create(&b, store_ctx_, ctx_);
  sender_key_distribution_message* m = nullptr;
  int rc = group_session_builder_create_session(b, &m, &name.n);
  group_session_builder_free(b);
  if (rc < 0) return sgErr(rc, "sender key");
  // The cast works because a distribution message begins with the general message struct.
  std::string out = bufStr(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(m)));
  SIGNAL_UNREF(m);
  return out;
}

// Encrypts once for the whole group with this device's own sender key, so SenderKeyDistribution
// must have run for the same group. The key is looked up by group, own user and own device.
Result<std::string> SimDevice::GroupEncrypt(const std::string& group, const std::string& plaintext) {
  std::lock_guard lk(mu_);
  GroupName name(group, user_, device_);
  group_cipher* c = nullptr;
  if (int rc = group_cipher_create(&c, store_ctx_, &name.n, ctx_); rc < 0) return sgErr(rc, "group cipher");
  ciphertext_message* m = nullptr;
  int rc = group_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &m);
  group_cipher_free(c);
  if (rc < 0) return sgErr(rc, "group encrypt");
  std::string out = bufStr(ciphertext_message_get_serialized(m));
  SIGNAL_UNREF(m);
  return out;
}

Error SimDevice::ProcessSenderKeyDistribution(const std::string& group, const std::string& user, uint32_t device,
                                              const std::string& distribution) {
  std::lock_guard lk(mu_);
  // Names the sender, not this device; GroupDecrypt has to be given the same group, user and
  // device to find the key again.
  GroupName name(group, user, device);
  sender_key_distribution_message* m = nullptr;
  int rc = sender_key_distribution_message_deserialize(
      &m, reinterpret_cast<const uint8_t*>(distribution.data()), distribution.size(), ctx_);
  if (rc < 0) return sgErr(rc, "distribution");
  group_session_builder* b = nullptr;
  group_session_builder_create(&b, store_ctx_, ctx_);
  // Stores the sender's key through storeSenderKey. The builder and the message are released
  // before rc is tested, so both outcomes free them.
  rc = group_session_builder_process_session(b, &name.n, m);
  group_session_builder_free(b);
  SIGNAL_UNREF(m);
  if (rc < 0) return sgErr(rc, "process distribution");
  return Error();
}

// Works after the sender's distribution has been processed under the same names. The sender's
// chain moves on with each message, so a ciphertext can be read once.
Result<std::string> SimDevice::GroupDecrypt(const std::string& group, const std::string& user, uint32_t device,
                                            const std::string& ciphertext) {
  std::lock_guard lk(mu_);
  GroupName name(group, user, device);
  sender_key_message* m = nullptr;
  int rc = sender_key_message_deserialize(&m, reinterpret_cast<const uint8_t*>(ciphertext.data()), ciphertext.size(),
                                          ctx_);
  if (rc < 0) return sgErr(rc, "sender key message");
  group_cipher* c = nullptr;
  group_cipher_create(&c, store_ctx_, &name.n, ctx_);
  signal_buffer* plain = nullptr;
  rc = group_cipher_decrypt(c, m, nullptr, &plain);
  group_cipher_free(c);
  SIGNAL_UNREF(m);
  if (rc < 0) return sgErr(rc, "group decrypt");
  std::string out = bufStr(plain);
  signal_buffer_bzero_free(plain);
  return out;
}

}  // namespace corvane::metasim
