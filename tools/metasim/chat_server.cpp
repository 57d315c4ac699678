/*
 * Runs the server's end of an E2EE chat over websockets and plays the friends who write to its
 * clients. Each connection goes through a Noise handshake, one login and a loop that rebuilds
 * stanzas from encrypted chunks and dispatches them. A directory of devices, filled on demand from
 * the registration side, holds keys and a queue of pushes per device; an entry leaves when the
 * client acknowledges it or the queue overflows. Messages to simulated devices are decrypted and
 * checked at once. One mutex, mu_, guards the shared state and is taken before a connection's
 * write_mu, not after it.
 */
#include "metasim/chat_server.h"

// GCC 12 misreads the optional<variant> moves inside BoundedQueue::Pop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "e2ee/keys.h"
#include "e2ee/proto/armadillo.pb.h"
#include "e2ee/proto/client_payload.pb.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/message_application.pb.h"
#include "e2ee/proto/stanza.pb.h"

namespace corvane::metasim {

using core::Error;
using core::Result;
namespace pb = e2ee::pb;
namespace wire = e2ee::pb::wire;
using Stanza = wire::Stanza;

namespace {

// 46 bytes: the prologue and one 32-byte ephemeral key. serve wants exactly this size, so a
// payload in message 1 is refused.
constexpr size_t kFirstMessage = 14 + 32;
constexpr size_t kMaxMessage2 = 2048;
constexpr size_t kMaxMessage3 = 8192;
constexpr size_t kMaxPayload = 4096;
constexpr size_t kMaxWsMessage = 65535;
// What one chunk can carry in a full websocket message: 65535 less the 16-byte authentication tag
// and the flag byte, 65518 bytes.
constexpr size_t kMaxChunkData = 65535 - 16 - 1;
// 64 full chunks hold 64 * 65518 = 4193152 bytes, just under kMaxStanza (4194304), so full chunks
// reach this bound first.
constexpr size_t kMaxChunks = 64;
constexpr size_t kMaxStanza = 4u << 20;
constexpr size_t kMaxPreKeysPerUpload = 812;
constexpr uint32_t kMaxKeyID = 16777215;
// With fewer unused one-time keys than this, takeBundle tells the connected device once; an upload
// that brings the stock back to 100 arms the notice again.
constexpr uint32_t kPreKeyLow = 100;
// Pushes that may be unacknowledged on one connection. pump stops here and goes on when a
// deliveryAck frees a place.
constexpr size_t kWindow = 256;
constexpr size_t kMaxAckIDs = 256;
constexpr size_t kMaxQueue = 10000;
constexpr size_t kMaxQuery = 64;
constexpr size_t kMaxParticipants = 64;
// 4464 bytes above kMaxApplication, which leaves room for the DevicePlaintext envelope, the
// padding and the cipher's own framing.
constexpr size_t kMaxCiphertext = 70000;
constexpr size_t kMaxApplication = 65536;
constexpr size_t kMaxDevicesPerUser = 16;
constexpr size_t kMaxRequestsOpen = 64;
// In milliseconds, like nowMs(), which its users compare it with.
constexpr int64_t kDay = 24 * 3600 * 1000LL;
constexpr size_t kOneTimeKeysPerDay = 64;
constexpr size_t kMaxSeen = 10000;
constexpr size_t kRecentSends = 256;
constexpr size_t kMaxMediaObjects = 256;
// 256 MiB over the whole store. Two objects of the largest size (100 MiB) fit, a third does not.
constexpr size_t kMaxMediaBytes = 256u << 20;
constexpr size_t kMaxMediaAuths = 1024;
constexpr size_t kMaxMediaObject = 104857600;
constexpr uint32_t kMediaTTLSeconds = 3600;
// How long each of the client's two handshake messages may take; once logged in, kIdle applies
// between messages.
constexpr auto kStep = std::chrono::seconds(20);
constexpr auto kIdle = std::chrono::seconds(60);
// The length is given because the literal ends in a NUL that belongs to the signed text; a view
// made from the pointer alone would stop before it. The context keeps a certificate signature from
// passing for one over other data.
constexpr std::string_view kCertContext{"corvane-e2ee server certificate\0", 32};
constexpr std::string_view kLoginContext{"corvane-e2ee login\0", 19};

std::string userJID(int64_t user) { return fmt::format("{}@msgr", user); }
std::string deviceJID(int64_t user, uint32_t n) { return fmt::format("{}:{}@msgr", user, n); }

// Takes one spelling per number: no leading zeros, no trailing characters, and a value beyond
// int64_t fails in from_chars. Device JIDs are later compared as strings, so "07" for "7" must not
// pass. A minus sign does get through; parseJID's range checks reject it.
bool parseNumber(std::string_view s, int64_t& out, size_t max_digits) {
  if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "user@msgr" (device 0) or "user:n@msgr", as this server writes them.
std::optional<std::pair<int64_t, uint32_t>> parseJID(std::string_view s, bool with_device) {
  if (!s.ends_with("@msgr")) return std::nullopt;
  s.remove_suffix(5);
  int64_t user = 0, n = 0;
  const size_t colon = s.find(':');
  // The colon must be present exactly when a device is asked for. "12:3@msgr" gives {12, 3} with
  // with_device and nothing without it; "12@msgr" the reverse, with device 0.
  if (with_device != (colon != std::string_view::npos)) return std::nullopt;
  if (!parseNumber(s.substr(0, colon), user, 19) || user <= 0) return std::nullopt;
  // Five digits reach 99999, so the upper bound needs its own check.
  if (with_device && (!parseNumber(s.substr(colon + 1), n, 5) || n < 1 || n > 65535)) return std::nullopt;
  return std::make_pair(user, static_cast<uint32_t>(n));
}

bool printableID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Visible ASCII without the space. Bytes of 0x80 and above fail whether char is signed or not:
  // they are negative or greater than 0x7e.
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Appends n bytes of value n, n from 1 to 16. A random byte of 35 gives 1 + 35 % 16 = 4, so four
// bytes 0x04. At least one byte is always added, so unpad can rely on the last byte being a count.
std::string pad(const std::string& plain) {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  const int n = 1 + r % 16;
  return plain + std::string(n, static_cast<char>(n));
}

// Undoes pad and checks each padding byte, not just the last. "ab" with 02 02 behind it gives
// "ab"; a lone 01 gives an empty string; a count of zero, above 16 or longer than the input gives
// nullopt.
std::optional<std::string> unpad(const std::string& padded) {
  if (padded.empty()) return std::nullopt;
  const uint8_t n = static_cast<uint8_t>(padded.back());
  if (n == 0 || n > 16 || n > padded.size()) return std::nullopt;
  for (size_t i = padded.size() - n; i < padded.size(); ++i) {
    if (static_cast<uint8_t>(padded[i]) != n) return std::nullopt;
  }
  return padded.substr(0, padded.size() - n);
}

// What is wrong with a serialised MessageApplication a client sent ("" when
// nothing): the bound, the envelope, and the application message its
// payload names, each SubProtocol of version 1.
std::string checkApplication(const std::string& bytes) {
  if (bytes.size() > kMaxApplication) return fmt::format("a MessageApplication of {} bytes", bytes.size());
  pb::MessageApplication app;
  if (!app.ParseFromString(bytes)) return "a MessageApplication that does not parse";
  const auto& p = app.payload();
  // The consumer application is looked at first and decides alone when it is set. The payload
  // inside the SubProtocol is itself a serialised message, hence the second parse.
  if (p.has_consumerapplication()) {
    pb::ConsumerApplication ca;
    if (p.consumerapplication().version() != 1 || !ca.ParseFromString(p.consumerapplication().payload()))
      return "a ConsumerApplication that is not a SubProtocol of version 1";
    return "";
  }
  if (p.has_armadillo()) {
    pb::Armadillo a;
    if (p.armadillo().version() != 1 || !a.ParseFromString(p.armadillo().payload()))
      return "an Armadillo that is not a SubProtocol of version 1";
    return "";
  }
  return "a MessageApplication without an application message";
}

// Each stanza the server sends starts here, so that it carries version 1, the same version
// serveLoggedIn demands of the client.
Stanza make() {
  Stanza s;
  s.set_version(1);
  return s;
}

std::string bodyName(const Stanza& s) {
  // A oneof's case value is the field number of the member that is set, and 0 when none is; no
  // field has number 0, so the lookup then gives null and the name "none".
  const auto* f = s.GetDescriptor()->FindFieldByNumber(static_cast<int>(s.body_case()));
  return f ? f->name() : "none";
}

// The Noise certificate for `key` at `host`, signed by the CA key (ECDSA
// with SHA-256, DER).
Result<std::string> makeCertificate(const std::string& ca_key_pem, const noise::Key32& key, const std::string& host,
                                    int64_t now) {
  // The BIO reads the string in place and does not copy it, so ca_key_pem must stay unchanged
  // until BIO_free. `now` is in seconds here, not milliseconds.
  BIO* bio = BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size()));
  EVP_PKEY* ca = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!ca) return Error::New("metasim chat: cannot read the CA key");
  uint8_t* der = nullptr;
  // With a null pointer i2d_PUBKEY allocates the buffer itself, which is why it is freed below. A
  // negative length on failure is hashed as zero bytes.
  const int der_len = i2d_PUBKEY(ca, &der);
  uint8_t digest[32];
  SHA256(der, static_cast<size_t>(std::max(der_len, 0)), digest);
  OPENSSL_free(der);
  wire::NoiseCertificate::Details d;
  d.set_serial(1);
  // The issuer is named by the first 8 bytes of SHA-256 over the CA's DER public key.
  d.set_issuerkeyid(std::string(reinterpret_cast<char*>(digest), 8));
  d.set_key(std::string(reinterpret_cast<const char*>(key.data()), 32));
  d.set_host(host);
  // Valid from an hour ago, so a client whose clock runs a little behind still accepts it, until
  // seven days from now.
  d.set_notbefore(now - 3600);
  d.set_notafter(now + 7 * 24 * 3600);
  wire::NoiseCertificate cert;
  // The details travel as the serialised bytes that are signed. Serialising them a second time for
  // the signature could give other bytes and break it.
  cert.set_details(d.SerializeAsString());
  const std::string message = std::string(kCertContext) + cert.details();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign has no output buffer and only reports the greatest signature size.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, ca) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<uint8_t*>(sig.data()), &len,
                        reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
    // A DER-encoded ECDSA signature varies in length. With a P-256 key, for example, 72 bytes are
    // reserved and 70 or 71 are often used, so the string is cut to what was written.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(ca);
  if (!ok) return Error::New("metasim chat: cannot sign the Noise certificate");
  cert.set_signature(sig);
  return cert.SerializeAsString();
}

}  // namespace

// One client connection. serve makes it; the loop's entry and, after login, the device's directory
// entry share ownership, so it outlives whichever lets go first. The serving thread reads from it
// while other threads may write pushes to it.
struct ChatServer::Conn {
  int index = 0;
  std::shared_ptr<testsupport::FakeDgwConn> ws;
  // Text messages already reported. nextMessage compares it with the websocket's own count to tell
  // a new text message from an empty binary one.
  int texts = 0;
  // Keeps the chunks of a stanza together and the cipher's counter in step with the order of
  // sending.
  std::mutex write_mu;
  noise::Cipher send;     // guarded by write_mu
  noise::Cipher receive;  // the serving thread only
  // Atomic because the serving loop reads it without mu_, while fail and Drop may set it from
  // another thread.
  std::atomic<bool> ended{false};
  // Set at login, under the server's mu_:
  bool logged_in = false;
  int64_t user = 0;
  uint32_t device = 0;
  // The id of the last push queued when the device logged in, 0 when the queue was empty. Pushes
  // up to it count as the offline backlog, later ones as live.
  uint64_t offline_boundary = 0;
  // Makes pump send OfflineComplete once per connection.
  bool offline_complete_sent = false;
  uint32_t offline_sent = 0;
  // The serving thread only:
  uint64_t next_request = 1;
  // Sends accepted but left unanswered under StallAcks. It is not lowered while the connection
  // lasts; at kMaxRequestsOpen, further requests get 429.
  size_t stalled = 0;
  // When the presences of the last second were accepted, oldest first, by the steady clock.
  std::deque<core::TimePoint> presence;
};

// One device of the directory, under its account and number. Key data are copied from the
// registration side on first use; the queue, pre-keys and connection live only here. devices_ owns
// it by pointer, so a DirDevice* stays good while the map grows. All of it is guarded by mu_.
struct ChatServer::DirDevice {
  int64_t user = 0;
  uint32_t number = 0;
  std::string identity;
  uint32_t registration_id = 0;
  uint32_t signed_pre_key_id = 0;
  std::string signed_pre_key, signed_pre_key_signature;
  // Set for a device the simulator plays itself, null for one a client registered. It decides
  // whether a message is decrypted here or queued for a connection.
  std::unique_ptr<SimDevice> sim;
  std::map<uint32_t, std::string> pre_keys;  // uploaded, not handed out
  std::set<uint32_t> uploaded;               // every id ever uploaded
  // The client's Noise static key from its first successful login; later logins must come with the
  // same one.
  std::optional<noise::Key32> noise_key;
  bool removed = false;
  // Set once the client was told its pre-keys run low, so that each further key handed out does
  // not repeat the notice.
  bool low_sent = false;
  // A push waiting for the client's acknowledgement. Sending leaves it in the queue; pump sends it
  // again when sent_on is not the current connection's index, which is how unacknowledged pushes
  // return after a reconnect.
  struct Entry {
    uint64_t id = 0;
    std::shared_ptr<Stanza> push;
    int sent_on = 0;  // the connection it was last sent on
  };
  // Oldest first with rising ids; pump and offline_boundary depend on that order.
  std::deque<Entry> queue;
  // Starts at 1, which leaves 0 free to mean an empty queue in offline_boundary.
  uint64_t next_queue_id = 1;
  // Pushes lost to overflow since the last OfflineComplete, which reports the number and resets
  // it.
  uint32_t dropped = 0;
  std::shared_ptr<Conn> conn;  // the logged-in connection
  std::map<int64_t, std::deque<int64_t>> handed;  // requesting account -> when one-time keys went
};

ChatServer::ChatServer(testsupport::FakeDgwServer& server, Registration& reg, Options options)
    : options_(std::move(options)), server_(server), reg_(reg) {
  // The static key is new for each server object, so a client can recognise the server only
  // through the certificate.
  RAND_bytes(static_priv_.data(), 32);
  static_pub_ = noise::PublicOf(static_priv_);
  // An unreadable CA key leaves the certificate empty instead of failing the constructor.
  certificate_ = makeCertificate(options_.ca_key_pem, static_pub_, options_.host, nowMs() / 1000).value_or("");
  server_.ServeSeparately(std::string(kChatPath));
  // The loop comes last because its callback runs serve, which uses the static key and the
  // certificate made above.
  loop_ = std::make_unique<Loop>(server_, [this](int index, Loop::Entry& e) { serve(index, e); }, std::string(kChatPath));
}

// Stops the loop while the members that serve works on still exist.
ChatServer::~ChatServer() { Stop(); }

void ChatServer::Stop() {
  if (loop_) loop_->Stop();
}

// Wall-clock milliseconds, or the time options_.now_ms gives, so daily limits and media expiry can
// be tried without waiting. The presence limit and the Wait methods use the steady clock and do
// not follow it.
int64_t ChatServer::nowMs() const {
  if (options_.now_ms) return options_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ChatServer::violation(std::string what) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lk(violations_mu_);
    if (violations_.size() < kMaxSeen) violations_.push_back("e2ee: " + what);
    // The callback is copied and then called without violations_mu_, so it may itself call
    // Violations(). Many callers still hold mu_ at this point, so it must not call a method that
    // locks mu_. It still runs when the stored list is full.
    f = on_violation_;
  }
  if (f) f("e2ee: " + what);
}

std::vector<std::string> ChatServer::Violations() const {
  std::lock_guard lk(violations_mu_);
  return violations_;
}

void ChatServer::OnViolation(std::function<void(const std::string&)> f) {
  std::lock_guard lk(violations_mu_);
  on_violation_ = std::move(f);
}

// ---- the directory -------------------------------------------------------------

int RegisterSimulated(Registration& reg, int64_t account, SimDevice& device) {
  // Asks for the bundle without a one-time key, since the registration record has no place for
  // one.
  SimBundle b = device.OwnBundle(false);
  Registration::Device r;
  std::copy_n(b.identity.begin(), 32, r.identity.begin());
  r.registration_id = b.registration_id;
  r.signed_pre_key_id = b.signed_pre_key_id;
  std::copy_n(b.signed_pre_key.begin(), 32, r.signed_pre_key.begin());
  r.signed_pre_key_signature = b.signed_pre_key_signature;
  // The signer refers to the device, so the device must live as long as the registration side may
  // ask for signatures. addSimulated moves only the owning pointer, which leaves the address as it
  // was. A failed signature comes back as an empty string.
  return reg.AddSimulatedDevice(account, r, [&device](const std::string& d) { return device.Sign(d).value_or(""); });
}

// The caller holds mu_. Finds the device in the directory, or copies it in from the registration
// side the first time it is asked for; null when that side does not know it either. An entry once
// made is kept, with `removed` set when the device goes.
ChatServer::DirDevice* ChatServer::dirDevice(int64_t user, uint32_t number) {
  auto it = devices_.find({user, number});
  if (it != devices_.end()) {
    // A removal made through the registration side shows at once.
    for (const auto& r : reg_.DevicesOf(user)) {
      if (r.account == user && static_cast<uint32_t>(r.number) == number && r.removed) it->second->removed = true;
    }
    return it->second.get();
  }
  for (const auto& r : reg_.DevicesOf(user)) {
    if (r.account != user || static_cast<uint32_t>(r.number) != number) continue;
    auto d = std::make_unique<DirDevice>();
    d->user = user;
    d->number = number;
    d->identity.assign(reinterpret_cast<const char*>(r.identity.data()), 32);
    d->registration_id = r.registration_id;
    d->signed_pre_key_id = r.signed_pre_key_id;
    d->signed_pre_key.assign(reinterpret_cast<const char*>(r.signed_pre_key.data()), 32);
    d->signed_pre_key_signature = r.signed_pre_key_signature;
    d->removed = r.removed;
    // Taken before the move, which empties `d`.
    DirDevice* out = d.get();
    devices_[{user, number}] = std::move(d);
    return out;
  }
  return nullptr;
}

// Goes by the registration side's list, so devices this directory has not met yet are loaded on
// the way. Removed ones are left out.
std::vector<ChatServer::DirDevice*> ChatServer::accountDevices(int64_t user) {
  std::vector<DirDevice*> out;
  for (const auto& r : reg_.DevicesOf(user)) {
    if (r.account != user) continue;
    if (DirDevice* d = dirDevice(user, static_cast<uint32_t>(r.number)); d && !d->removed) out.push_back(d);
  }
  return out;
}

Error ChatServer::addSimulated(int64_t user, bool notify) {
  // One above the highest number of the account, removed devices included, so a number is not used
  // again: with devices 1 and 3 the next is 4.
  int number = 1;
  for (const auto& r : reg_.DevicesOf(user)) {
    if (r.account == user) number = std::max(number, r.number + 1);
  }
  auto sim = SimDevice::New(std::to_string(user), static_cast<uint32_t>(number));
  if (!sim.ok()) return sim.error();
  const int got = RegisterSimulated(reg_, user, **sim);
  // The SimDevice was built with its number before registering, and its JID depends on it, so the
  // registration side must have given the same one.
  if (got != number) return Error::Format("metasim chat: device {} of {} registered as {}", number, user, got);
  DirDevice* d = dirDevice(user, static_cast<uint32_t>(number));
  if (!d) return Error::New("metasim chat: the simulated device did not register");
  d->sim = std::move(*sim);
  if (notify) noticeList(user);
  return Error();
}

Result<uint32_t> ChatServer::AddDevice(int64_t user, bool notify) {
  std::lock_guard lk(mu_);
  // The client's own account may gain a simulated device at any time; another user must already be
  // a friend with at least one device.
  if (user != options_.account && accountDevices(user).empty()) return Error::Format("metasim chat: no friend {}", user);
  if (accountDevices(user).size() >= kMaxDevicesPerUser) {
    return Error::Format("metasim chat: {} has {} devices already", user, kMaxDevicesPerUser);
  }
  CORVANE_RETURN_IF_ERROR(addSimulated(user, notify));
  uint32_t number = 0;
  // The device just added has the highest number, as addSimulated counts upwards.
  for (DirDevice* d : accountDevices(user)) number = std::max(number, d->number);
  return number;
}

// Tells the account's client devices that the list of `user` changed. The notice carries only the
// user; the client has to query the list. It is queued, so a device that is offline gets it at its
// next login. The caller holds mu_.
void ChatServer::noticeList(int64_t user) {
  for (DirDevice* d : accountDevices(options_.account)) {
    if (d->sim) continue;
    Stanza push = make();
    push.mutable_devicelistnotice()->set_user(userJID(user));
    enqueue(*d, std::move(push));
  }
}

Error ChatServer::AddFriend(int64_t user, int devices) {
  if (user <= 0 || user == options_.account) return Error::New("metasim chat: a friend is another user");
  if (devices < 1 || devices > 2) return Error::New("metasim chat: a friend has 1 or 2 devices");
  std::lock_guard lk(mu_);
  // An existing friend is left as it is, also when `devices` differs: asking for 1 and then for 2
  // leaves one device.
  if (!accountDevices(user).empty()) return Error();
  for (int i = 0; i < devices; ++i) CORVANE_RETURN_IF_ERROR(addSimulated(user));
  return Error();
}

Error ChatServer::AddOwnDevice() {
  std::lock_guard lk(mu_);
  for (auto& [key, d] : devices_) {
    // One simulated device for the account is enough; a second call succeeds without adding
    // another.
    if (key.first == options_.account && d->sim) return Error();
  }
  return addSimulated(options_.account);
}

uint32_t ChatServer::OwnDevice() const {
  std::lock_guard lk(mu_);
  for (auto& [key, d] : devices_) {
    if (key.first == options_.account && d->sim) return key.second;
  }
  // 0 means none, as device numbers start at 1.
  return 0;
}

std::vector<int64_t> ChatServer::Friends() const {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  for (const auto& [key, d] : devices_) {
    // Comparing with the last entry is enough to drop duplicates, because devices_ keeps one
    // user's devices next to each other.
    if (d->sim && key.first != options_.account && (out.empty() || out.back() != key.first)) out.push_back(key.first);
  }
  return out;
}

// Null both for an unknown device and for one a client registered. The directory keeps ownership
// of what is returned.
SimDevice* ChatServer::Device(int64_t user, uint32_t number) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find({user, number});
  return it == devices_.end() ? nullptr : it->second->sim.get();
}

Result<SimBundle> ChatServer::takeBundle(DirDevice& d, int64_t requester) {
  // One-time keys handed to one account are bounded per day.
  auto& times = d.handed[requester];
  // Times older than a day have left the front of the deque, so its size is the number of one-time
  // keys this account got from this device in the last 24 hours.
  const int64_t now = nowMs();
  while (!times.empty() && times.front() <= now - kDay) times.pop_front();
  // At 64 keys a day the bundle still goes out, only without a one-time key; a session can be set
  // up without it.
  const bool may = times.size() < kOneTimeKeysPerDay;
  if (d.sim) {
    SimBundle b = d.sim->OwnBundle(may);
    // Counted only when the simulated device really had a key to give.
    if (b.pre_key) times.push_back(now);
    return b;
  }
  SimBundle b;
  b.registration_id = d.registration_id;
  b.device = d.number;
  b.identity = d.identity;
  b.signed_pre_key_id = d.signed_pre_key_id;
  b.signed_pre_key = d.signed_pre_key;
  b.signed_pre_key_signature = d.signed_pre_key_signature;
  if (may && !d.pre_keys.empty()) {
    // The lowest id first, and erased at once, so a one-time key is handed out a single time.
    b.pre_key = *d.pre_keys.begin();
    d.pre_keys.erase(d.pre_keys.begin());
    times.push_back(now);
    // Told when the stock falls below 100: with 100 keys, taking one leaves 99 and sends the
    // notice. When the device is not connected low_sent stays false, so a later take can still
    // send it.
    if (d.pre_keys.size() < kPreKeyLow && !d.low_sent && d.conn && !d.conn->ended) {
      d.low_sent = true;
      Stanza s = make();
      s.mutable_prekeylow()->set_count(static_cast<uint32_t>(d.pre_keys.size()));
      (void)write(*d.conn, s);
    }
  }
  return b;
}

uint32_t ChatServer::PreKeyCount(int64_t user, uint32_t device) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find({user, device});
  // Counts uploaded keys only. A simulated device keeps its keys in its SimDevice and so shows 0
  // here.
  return it == devices_.end() ? 0 : static_cast<uint32_t>(it->second->pre_keys.size());
}

// ---- the queue ---------------------------------------------------------------------

void ChatServer::enqueue(DirDevice& d, Stanza push) {
  // The caller holds mu_. Stamps the push with the device's next id, queues it and lets pump send
  // what it can.
  const uint64_t id = d.next_queue_id++;
  // Whether the device is connected at this moment decides the delivery's offline flag; the flag
  // stays as it is when the push goes out later.
  const bool online = d.conn && !d.conn->ended;
  switch (push.body_case()) {
    case Stanza::kMessageDelivery:
      push.mutable_messagedelivery()->set_queueid(id);
      push.mutable_messagedelivery()->set_offline(!online);
      break;
    case Stanza::kReceiptDelivery:
      push.mutable_receiptdelivery()->set_queueid(id);
      break;
    case Stanza::kDeviceListNotice:
      push.mutable_devicelistnotice()->set_queueid(id);
      break;
    default:
      // Only the three bodies with a queue id can be acknowledged; a push of another kind is
      // dropped here.
      return;
  }
  d.queue.push_back({id, std::make_shared<Stanza>(std::move(push)), 0});
  // On overflow the oldest go first, and the loss is counted for the next OfflineComplete.
  while (d.queue.size() > kMaxQueue) {
    d.queue.pop_front();
    ++d.dropped;
  }
  pump(d);
}

// Sends the queue in order on the current connection, up to the window. Login, enqueue and
// deliveryAck call it with mu_ held; it can be called at any time, as entries already sent here
// are skipped. With 300 pushes waiting at login it sends 256 and stops; once those are
// acknowledged it sends the other 44 and then OfflineComplete with count 300.
void ChatServer::pump(DirDevice& d) {
  std::shared_ptr<Conn> c = d.conn;
  if (!c || c->ended) return;
  size_t in_flight = 0;
  // Adds one for each entry sent on this connection and still in the queue, that is, not yet
  // acknowledged.
  for (const auto& e : d.queue) in_flight += e.sent_on == c->index;
  auto complete = [&] {
    c->offline_complete_sent = true;
    Stanza s = make();
    s.mutable_offlinecomplete()->set_count(c->offline_sent);
    s.mutable_offlinecomplete()->set_dropped(d.dropped);
    d.dropped = 0;
    (void)write(*c, s);
  };
  for (auto& e : d.queue) {
    if (e.sent_on == c->index) continue;
    // The first push newer than the login closes the backlog, so the client gets the marker
    // between the old pushes and the live ones.
    if (e.id > c->offline_boundary && !c->offline_complete_sent) complete();
    if (in_flight >= kWindow) return;
    // A failed write leaves sent_on as it was, so the push is still due on the next connection.
    if (write(*c, *e.push)) return;
    e.sent_on = c->index;
    ++in_flight;
    if (e.id <= c->offline_boundary) ++c->offline_sent;
  }
  // The whole queue has gone out, so the backlog has too. An empty queue at login comes straight
  // here and reports 0.
  if (!c->offline_complete_sent) complete();
}

size_t ChatServer::Queued(uint32_t device) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find({options_.account, device});
  // Counts pushes sent but not acknowledged as well as those still waiting.
  return it == devices_.end() ? 0 : it->second->queue.size();
}

// Polls every 5 ms and takes mu_ anew each time, so it must not be called with mu_ held. An
// unknown device counts as empty and gives true at once.
bool ChatServer::WaitQueueEmpty(uint32_t device, core::Duration timeout) {
  const auto deadline = core::SteadyClock::now() + timeout;
  while (Queued(device) != 0) {
    if (core::SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- connections -------------------------------------------------------------------

namespace {

// The next whole websocket message of the client, or nullopt when the
// connection ended, timed out or broke a rule of the websocket layer (the
// reason in `why`).
std::optional<std::string> nextMessage(testsupport::FakeDgwConn& ws, int& texts, core::Duration timeout,
                                       std::string& why, uint16_t& close_code) {
  auto f = ws.NextFrame(timeout);
  if (!f.ok()) {
    // A closed queue means the peer went away, which is no fault, so `why` stays empty; any other
    // error is reported as a timeout.
    why = core::Is(f.error(), core::ErrQueueClosed()) ? "" : "timed out";
    close_code = 1000;
    return std::nullopt;
  }
  auto* whole = std::get_if<dgw::UnsupportedFrame>(&*f);
  // Chat messages arrive as UnsupportedFrame with their raw bytes. Any other frame ends the
  // connection with no reason and leaves close_code as the caller set it.
  if (!whole) return std::nullopt;
  // Empty bytes alone do not tell a text message from an empty binary one; a text count above
  // those already reported does.
  if (whole->raw.empty() && ws.TextMessages() > texts) {
    ++texts;
    why = "a text message (only binary messages are used)";
    close_code = 1003;
    return std::nullopt;
  }
  if (whole->raw.size() > kMaxWsMessage) {
    why = fmt::format("a websocket message of {} bytes (at most {})", whole->raw.size(), kMaxWsMessage);
    close_code = 1009;
    return std::nullopt;
  }
  auto v = whole->raw.view();
  return std::string(v.begin(), v.end());
}

}  // namespace

// Serves one connection from its first message to its end: prologue and Noise message 1, message 2
// with the certificate, message 3 with the login data, then login and the stanza loop. A step that
// fails records a violation where the client is at fault and closes the socket with a matching
// code.
void ChatServer::serve(int index, Loop::Entry& e) {
  auto c = std::make_shared<Conn>();
  c->index = index;
  c->ws = e.conn;
  // Kept in the loop's entry so that login can get the shared pointer back by index.
  e.state = c;
  auto end = [&](uint16_t code) {
    c->ended = true;
    c->ws->Close(code);
  };
  std::string why;
  uint16_t code = 0;
  auto first = nextMessage(*c->ws, c->texts, kStep, why, code);
  if (!first) {
    if (!why.empty()) violation(fmt::format("connection {}: before the handshake: {}", index, why));
    // The code is still 0 when nextMessage ended without setting one.
    return end(code ? code : 1000);
  }
  // Checked before the length, so that a client of another protocol is told apart from a malformed
  // first message. substr copes with input shorter than the prologue.
  if (first->substr(0, kChatPrologue.size()) != kChatPrologue) {
    violation(fmt::format("connection {}: the first message does not start with the prologue", index));
    return end(1002);
  }
  if (first->size() != kFirstMessage) {
    violation(fmt::format("connection {}: the first message has {} bytes, want {} (prologue and message 1)", index,
                          first->size(), kFirstMessage));
    return end(1002);
  }
  // The prologue goes into the handshake hash, so both ends must use the same bytes or message 2
  // will not decrypt at the client.
  noise::Responder r(kChatPrologue, static_priv_);
  if (auto p = r.ReadMessage1(first->substr(kChatPrologue.size())); !p.ok() || !p->empty()) {
    violation(fmt::format("connection {}: message 1 is not a bare ephemeral key", index));
    return end(1002);
  }
  wire::ServerHello hello;
  hello.mutable_certificate()->ParseFromString(certificate_);
  auto m2 = r.WriteMessage2(hello.SerializeAsString());
  if (!m2.ok() || m2->size() > kMaxMessage2) {
    violation(fmt::format("connection {}: message 2 cannot be made: {}", index, m2.ok() ? "too large" : m2.error().Text()));
    return end(1011);
  }
  // Taken after message 2 and before message 3. The client signs this hash in its device proof,
  // and the proof travels inside message 3; a hash taken later would cover the proof itself.
  const std::string h = r.HandshakeHash();
  // Sent without write_mu: until login no directory entry points to this connection, so no other
  // thread writes to it.
  if (c->ws->SendRaw(std::vector<uint8_t>(m2->begin(), m2->end()))) return end(1000);
  auto m3 = nextMessage(*c->ws, c->texts, kStep, why, code);
  if (!m3) {
    if (!why.empty()) violation(fmt::format("connection {}: waiting for message 3: {}", index, why));
    return end(code ? code : 1000);
  }
  if (m3->size() > kMaxMessage3) {
    violation(fmt::format("connection {}: message 3 has {} bytes (at most {})", index, m3->size(), kMaxMessage3));
    return end(1009);
  }
  auto finish = r.ReadMessage3(*m3);
  if (!finish.ok()) {
    violation(fmt::format("connection {}: message 3: {}", index, finish.error().Text()));
    return end(1002);
  }
  auto t = r.Split();
  if (!t.ok()) return end(1011);
  // One cipher for each direction. Only this thread decrypts, so `receive` needs no lock; `send`
  // is shared with threads that push.
  c->receive = t->receive;
  {
    std::lock_guard wl(c->write_mu);
    c->send = t->send;
  }
  // On a refusal login has already sent the reason, so the socket is closed normally.
  if (!login(*c, *finish, h, r.RemoteStatic())) return end(1000);
  serveLoggedIn(*c);
  std::lock_guard lk(mu_);
  c->ended = true;
  // Cleared only when the device still points to this connection. A newer login may have taken its
  // place, and clearing that one would cut the device off from its pushes.
  if (DirDevice* d = dirDevice(c->user, c->device); d && d->conn == c) d->conn = nullptr;
}

// Encrypts a stanza in chunks and sends them under one hold of write_mu. Callers may or may not
// hold mu_. The result is true in a condition when it failed, also for a connection already ended.
Error ChatServer::write(Conn& c, const Stanza& s) {
  std::string bytes = s.SerializeAsString();
  std::lock_guard wl(c.write_mu);
  if (c.ended) return Error::New("metasim chat: connection ended");
  size_t at = 0;
  do {
    const size_t n = std::min(kMaxChunkData, bytes.size() - at);
    const bool last = at + n == bytes.size();
    // The flag byte is 1 when more chunks follow and 0 on the last. A stanza of 70000 bytes goes
    // as 65518 bytes with flag 1 and 4482 with flag 0.
    std::string chunk(1, last ? '\x00' : '\x01');
    chunk.append(bytes, at, n);
    at += n;
    auto enc = c.send.Encrypt("", chunk);
    if (!enc.ok()) return enc.error();
    if (Error e = c.ws->SendRaw(std::vector<uint8_t>(enc->begin(), enc->end()))) return e;
  } while (at < bytes.size());
  return Error();
}

// Ends a connection with a reason. The stream error has to be written before `ended` is set,
// because write refuses an ended connection. It takes no lock but write_mu, so it works with or
// without mu_ held.
void ChatServer::fail(Conn& c, uint32_t code, const std::string& text) {
  Stanza s = make();
  s.mutable_streamerror()->set_code(code);
  s.mutable_streamerror()->set_text(text);
  (void)write(c, s);
  c.ended = true;
  c.ws->Close(1000);
}

// Checks the login in a fixed order: payload, commanded refusals, CAT, device, proof over `h`, and
// the Noise key `rs`. Only when all have passed does the connection become the device's own and
// the backlog start. False means the connection is to be closed.
bool ChatServer::login(Conn& c, const std::string& finish_bytes, const std::string& h, const noise::Key32& rs) {
  // Sends the failure and returns false for the caller to pass on. is_violation is false for
  // outcomes a correct client can meet, such as an expired CAT or a removed device. Callers that
  // hold mu_ release it first.
  auto refuse = [&](uint32_t code, const std::string& text, bool is_violation) {
    if (is_violation) violation(fmt::format("connection {}: login refused with {}: {}", c.index, code, text));
    Stanza s = make();
    auto* f = s.mutable_loginresult()->mutable_failure();
    f->set_code(code);
    // The client gets at most 256 bytes of the text; the recorded violation has all of it.
    f->set_text(text.substr(0, 256));
    if (code == 429 || code == 503) f->set_retryafterms(1000);
    (void)write(c, s);
    return false;
  };
  // 1. The payload, exactly.
  wire::ClientFinish finish;
  if (!finish.ParseFromString(finish_bytes) || !finish.unknown_fields().empty() || !finish.has_clientpayload() ||
      !finish.has_deviceproof()) {
    return refuse(400, "ClientFinish is malformed", true);
  }
  if (finish.clientpayload().size() > kMaxPayload) return refuse(400, "ClientPayload above 4096 bytes", true);
  if (finish.deviceproof().size() != 64) return refuse(400, "deviceProof is not 64 bytes", true);
  pb::ClientPayload p;
  if (!p.ParseFromString(finish.clientpayload())) return refuse(400, "ClientPayload does not decode", true);
  // Version and product first: their answer is 405.
  const auto& ua = p.useragent();
  // An enum value the schema does not know is kept among the unknown fields under its number,
  // while the has_ method stays false. Looking for the number catches such a value, which the has_
  // tests below would miss.
  auto unknownHas = [](const google::protobuf::UnknownFieldSet& u, int number) {
    for (int i = 0; i < u.field_count(); ++i) {
      if (u.field(i).number() == number) return true;
    }
    return false;
  };
  // Refuses only values that are present and wrong. A missing field passes here and is reported by
  // setExactly with 400.
  if (unknownHas(p.unknown_fields(), 5) || (p.has_product() && p.product() != pb::ClientPayload::MESSENGER) ||
      unknownHas(ua.unknown_fields(), 1) || unknownHas(ua.unknown_fields(), 2) ||
      (ua.has_platform() && ua.platform() != pb::ClientPayload::UserAgent::BLUE_WEB) ||
      (ua.has_releasechannel() && ua.releasechannel() != pb::ClientPayload::UserAgent::DEBUG) ||
      (ua.has_appversion() && (ua.appversion().primary() != 301 || ua.appversion().secondary() != 0 ||
                               ua.appversion().tertiary() != 2 || !ua.appversion().has_primary() ||
                               !ua.appversion().has_secondary() || !ua.appversion().has_tertiary()))) {
    return refuse(405, "client version or product refused", true);
  }
  std::vector<std::string> wrong;
  // Compares the fields that are set with the wanted names. Each one found is erased from `want`,
  // passed by value for this, so a name left over is missing and a field not in the set is
  // surplus. Faults are collected, so one refusal can name several.
  auto setExactly = [&](const google::protobuf::Message& m, std::set<std::string> want, const std::string& where) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    m.GetReflection()->ListFields(m, &fields);
    for (const auto* f : fields) {
      if (!want.erase(f->name())) wrong.push_back(where + f->name() + " is set");
    }
    for (const auto& name : want) wrong.push_back(where + name + " is missing");
    if (!m.GetReflection()->GetUnknownFields(m).empty()) wrong.push_back(where + "carries unknown fields");
  };
  setExactly(p, {"username", "device", "fbCat", "fbUserAgent", "product", "connectType", "connectReason", "passive",
                 "pull", "userAgent"}, "");
  setExactly(ua, {"platform", "releaseChannel", "appVersion", "mcc", "mnc", "osVersion", "osBuildNumber",
                  "manufacturer", "device", "localeLanguageIso6391", "localeCountryIso31661Alpha2"},
             "userAgent.");
  if (p.fbuseragent() != kRegistrationUserAgent) wrong.push_back("fbUserAgent is not the fixed web identity");
  if (p.connecttype() != pb::ClientPayload::WIFI_UNKNOWN) wrong.push_back("connectType");
  if (p.connectreason() != pb::ClientPayload::USER_ACTIVATED) wrong.push_back("connectReason");
  if (p.passive() || !p.pull()) wrong.push_back("passive false and pull true");
  if (ua.mcc() != "000" || ua.mnc() != "000") wrong.push_back("mcc and mnc \"000\"");
  // setExactly has already asked for these two to be present; here they must also be empty.
  if (!ua.osversion().empty() || !ua.osbuildnumber().empty()) wrong.push_back("osVersion and osBuildNumber empty");
  if (ua.manufacturer() != "Linux" || ua.device() != "Chrome") wrong.push_back("manufacturer Linux, device Chrome");
  if (ua.localelanguageiso6391() != "en" || ua.localecountryiso31661alpha2() != "en") wrong.push_back("locale en, en");
  if (!wrong.empty()) return refuse(400, "ClientPayload: " + fmt::format("{}", fmt::join(wrong, "; ")), true);

  std::unique_lock lk(mu_);
  // One queued refusal is used up per login, in order, and only by a login whose payload passed
  // the checks above.
  if (!refuse_logins_.empty()) {
    const uint32_t code = refuse_logins_.front();
    refuse_logins_.pop_front();
    lk.unlock();
    return refuse(code, "refused by the simulator", false);
  }
  const auto user = static_cast<int64_t>(p.username());
  // 2. The CAT.
  switch (reg_.CheckCAT(p.fbcat(), user)) {
    case Registration::CATCheck::kUnknown:
      lk.unlock();
      return refuse(419, "CAT unknown", true);
    case Registration::CATCheck::kExpired:
      lk.unlock();
      return refuse(419, "CAT expired", false);
    case Registration::CATCheck::kOtherAccount:
      lk.unlock();
      return refuse(403, "the CAT belongs to another account", true);
    case Registration::CATCheck::kValid:
      break;
  }
  // 3. The device.
  DirDevice* d = dirDevice(user, p.device());
  // A simulated device is played by this server, so no client may log in as one.
  if (!d || d->sim) {
    lk.unlock();
    return refuse(415, "no such registered device", false);
  }
  // dirDevice has just brought this flag up to date, so a removal on the registration side counts
  // here at once.
  if (d->removed) {
    lk.unlock();
    return refuse(401, "the device was removed", false);
  }
  // 4. The proof over this handshake.
  e2ee::Key32 ident{};
  std::copy_n(d->identity.begin(), 32, ident.begin());
  e2ee::Signature64 sig{};
  std::copy_n(finish.deviceproof().begin(), 64, sig.begin());
  // The device's identity key signs the context and this handshake's hash. Each handshake has its
  // own hash, so a proof taken from another connection does not verify.
  const std::string proven = std::string(kLoginContext) + h;
  if (!e2ee::VerifyXEdDSA(ident, {reinterpret_cast<const uint8_t*>(proven.data()), proven.size()}, sig)) {
    lk.unlock();
    return refuse(418, "the device proof does not verify", true);
  }
  // 5. The noise key: recorded at the first login.
  if (d->noise_key && *d->noise_key != rs) {
    lk.unlock();
    return refuse(418, "the noise key differs from the device's first login", true);
  }
  // Set only after the proof has verified, so a refused login cannot fix a key. On later logins it
  // writes the same value again.
  d->noise_key = rs;
  // 6. One connection per device.
  if (d->conn && d->conn.get() != &c && !d->conn->ended) fail(*d->conn, 409, "replaced by a newer connection");
  // login has only a reference, but the directory needs shared ownership to keep the connection
  // alive for pushes.
  std::shared_ptr<Conn> self;
  {
    // The loop holds the connection's shared pointer; find it by index.
    auto e = loop_->Get(c.index);
    if (e) self = e->state;
  }
  if (!self) return false;
  c.logged_in = true;
  c.user = user;
  c.device = p.device();
  // Whatever is queued at this moment is the offline backlog; a push queued later gets a higher
  // id.
  c.offline_boundary = d->queue.empty() ? 0 : d->queue.back().id;
  // From here other threads can find the connection, but they need mu_ to push to it, and it is
  // held until login returns. That keeps the login result ahead of any push.
  d->conn = self;
  // Counted per device number for WaitLoggedIn; it counts all logins, not the connections now
  // open.
  ++logins_[c.device];
  Stanza s = make();
  auto* ok = s.mutable_loginresult()->mutable_success();
  ok->set_servertimems(nowMs());
  ok->set_jid(deviceJID(user, c.device));
  ok->set_prekeycount(static_cast<uint32_t>(d->pre_keys.size()));
  ok->set_offlinecount(static_cast<uint32_t>(d->queue.size()));
  if (write(c, s)) return false;
  pump(*d);
  return true;
}

// ---- the logged-in connection ----------------------------------------------------------

void ChatServer::serveLoggedIn(Conn& c) {
  // The chunks of one stanza gathered so far. The loop handles one stanza at a time on this
  // thread, so requests are answered in the order they came.
  std::string stanza;
  size_t chunks = 0;
  while (!loop_->Stopping() && !c.ended) {
    std::string why;
    uint16_t code = 0;
    // Each message starts the 60 seconds anew, a chunk in the middle of a stanza included.
    auto m = nextMessage(*c.ws, c.texts, kIdle, why, code);
    if (!m) {
      if (why == "timed out") {
        // Silent for 60 s: the client's keep-alive failed.
        c.ended = true;
        c.ws->Close(1000);
      } else if (!why.empty()) {
        violation(fmt::format("connection {}: {}", c.index, why));
        c.ended = true;
        c.ws->Close(code);
      }
      return;
    }
    // The cipher counts messages, so one that is lost, repeated or out of order fails here just
    // like an altered one. No later message could be read either, so the connection is cut.
    auto plain = c.receive.Decrypt("", *m);
    if (!plain.ok()) {
      violation(fmt::format("connection {}: a transport message does not decrypt", c.index));
      c.ended = true;
      c.ws->Abort();
      return;
    }
    if (plain->empty() || static_cast<uint8_t>((*plain)[0]) > 1) {
      violation(fmt::format("connection {}: a chunk without a valid flag byte", c.index));
      return fail(c, 413, "bad chunk");
    }
    // Both bounds are tested after each chunk, so a stanza that never ends is stopped without
    // waiting for its last chunk.
    ++chunks;
    stanza.append(*plain, 1, std::string::npos);
    if (chunks > kMaxChunks || stanza.size() > kMaxStanza) {
      violation(fmt::format("connection {}: a stanza of more than {} chunks or {} bytes", c.index, kMaxChunks, kMaxStanza));
      return fail(c, 413, "stanza too large");
    }
    // Flag 1 means the stanza goes on in the next message.
    if ((*plain)[0] == 1) continue;
    chunks = 0;
    // The buffer and the chunk count are reset before parsing, so the next stanza starts from
    // nothing.
    std::string bytes = std::move(stanza);
    stanza.clear();
    if (bytes.empty()) {
      violation(fmt::format("connection {}: an empty stanza", c.index));
      return fail(c, 413, "empty stanza");
    }
    Stanza st;
    if (!st.ParseFromString(bytes)) {
      violation(fmt::format("connection {}: a stanza that does not decode", c.index));
      return fail(c, 400, "stanza does not decode");
    }
    if (!st.has_version() || st.version() != 1) {
      violation(fmt::format("connection {}: unsupported stanza version {}", c.index, st.version()));
      return fail(c, 400, fmt::format("unsupported stanza version {}", st.version()));
    }
    handle(c, st);
  }
}

namespace {

Stanza replyTo(uint64_t id) {
  Stanza s = make();
  s.set_replyto(id);
  return s;
}

// The text is cut to 256 bytes. Codes 429 and 503 tell the client to wait a second; messageSend
// puts its own time there for a commanded refusal.
Stanza errorReply(uint64_t id, uint32_t code, const std::string& text) {
  Stanza s = replyTo(id);
  s.mutable_error()->set_code(code);
  s.mutable_error()->set_text(text.substr(0, 256));
  if (code == 429 || code == 503) s.mutable_error()->set_retryafterms(1000);
  return s;
}

}  // namespace

// Sorts a stanza into request, one-way or neither, checks the request id, then takes mu_ and acts
// on the body. Requests are answered with replyTo set to their id; one-way stanzas get no answer,
// and their faults are only recorded.
void ChatServer::handle(Conn& c, const Stanza& s) {
  const std::string where = fmt::format("connection {}: {}", c.index, bodyName(s));
  if (s.has_replyto()) violation(where + ": a client answers no server request (replyTo set)");
  if (s.has_error()) violation(where + ": a client stanza carries an error");
  const auto body = s.body_case();
  const bool one_way = body == Stanza::kChatPresence || body == Stanza::kDeliveryAck;
  const bool request = body == Stanza::kPing || body == Stanza::kPreKeyUpload || body == Stanza::kPreKeyCountQuery ||
                       body == Stanza::kDeviceListQuery || body == Stanza::kBundleQuery ||
                       body == Stanza::kMessageSend || body == Stanza::kReceiptSend || body == Stanza::kMediaConnQuery;
  // A body field missing from this schema ends up among the unknown fields and leaves the body
  // unset; with an id it can still be answered.
  if (body == Stanza::BODY_NOT_SET && s.has_id() && !s.unknown_fields().empty()) {
    // A newer request kind: answered, not a fault.
    (void)write(c, errorReply(s.id(), 501, "unknown request"));
    return;
  }
  if (!one_way && !request) {
    violation(where + ": a body a client never sends");
    return fail(c, 400, "unexpected body");
  }
  if (one_way && s.has_id()) violation(where + ": a one-way stanza carries a request id");
  if (request) {
    if (!s.has_id()) {
      violation(where + ": a request without an id");
      return;
    }
    if (s.id() != c.next_request) {
      violation(fmt::format("{}: request id {}, want {}", where, s.id(), c.next_request));
    }
    // Follows the id received, not the one expected, so a gap is reported once: when 5 is wanted
    // and 7 comes, the next wanted is 8.
    c.next_request = s.id() + 1;
    // Sends held back under StallAcks count as open requests; with 64 of them the client is told
    // to wait.
    if (c.stalled >= kMaxRequestsOpen) {
      (void)write(c, errorReply(s.id(), 429, "too many open requests"));
      return;
    }
  }
  const uint64_t id = s.id();
  // Records the fault and, for a request, answers 400 with the same words. The connection stays
  // open.
  auto bad = [&](const std::string& what) {
    violation(where + ": " + what);
    if (request) (void)write(c, errorReply(id, 400, what));
  };
  std::unique_lock lk(mu_);
  DirDevice* self = dirDevice(c.user, c.device);
  if (!self) return;
  switch (body) {
    case Stanza::kPing: {
      Stanza r = replyTo(id);
      r.mutable_pong()->set_servertimems(nowMs());
      (void)write(c, r);
      return;
    }
    case Stanza::kPreKeyUpload: {
      const auto& keys = s.prekeyupload().prekeys();
      // The upload is taken whole or not at all: the first loop only checks, and the second stores
      // once each key has passed.
      if (keys.empty() || static_cast<size_t>(keys.size()) > kMaxPreKeysPerUpload) {
        return bad(fmt::format("{} pre-keys in one upload (1 to {})", keys.size(), kMaxPreKeysPerUpload));
      }
      std::set<uint32_t> ids;
      for (const auto& k : keys) {
        if (!k.has_keyid() || k.keyid() < 1 || k.keyid() > kMaxKeyID) {
          return bad(fmt::format("pre-key id {} outside 1..{}", k.keyid(), kMaxKeyID));
        }
        if (k.publickey().size() != 32) return bad(fmt::format("pre-key {} is not 32 bytes", k.keyid()));
        // Finds an id repeated within this upload and one from an earlier upload, even when that
        // key has been handed out since.
        if (!ids.insert(k.keyid()).second || self->uploaded.count(k.keyid())) {
          return bad(fmt::format("pre-key id {} uploaded twice", k.keyid()));
        }
      }
      for (const auto& k : keys) {
        self->uploaded.insert(k.keyid());
        self->pre_keys[k.keyid()] = k.publickey();
      }
      // The stock is large enough again, so the next time it runs low the client is told.
      if (self->pre_keys.size() >= kPreKeyLow) self->low_sent = false;
      Stanza r = replyTo(id);
      r.mutable_prekeycount()->set_count(static_cast<uint32_t>(self->pre_keys.size()));
      (void)write(c, r);
      return;
    }
    case Stanza::kPreKeyCountQuery: {
      Stanza r = replyTo(id);
      r.mutable_prekeycount()->set_count(static_cast<uint32_t>(self->pre_keys.size()));
      (void)write(c, r);
      return;
    }
    case Stanza::kDeviceListQuery: {
      const auto& users = s.devicelistquery().users();
      if (users.empty() || static_cast<size_t>(users.size()) > kMaxQuery) {
        return bad(fmt::format("{} users in a device-list query (1 to {})", users.size(), kMaxQuery));
      }
      Stanza r = replyTo(id);
      for (const auto& u : users) {
        auto jid = parseJID(u, false);
        if (!jid) return bad(fmt::format("{:?} is not a user JID", u));
        auto devices = accountDevices(jid->first);
        // A user without devices is left out of the answer and is no error; the client sees this
        // from the missing entry.
        if (devices.empty()) continue;
        auto* ud = r.mutable_devicelists()->add_users();
        ud->set_user(u);
        for (DirDevice* d : devices) {
          auto* e = ud->add_devices();
          e->set_devicenumber(d->number);
          e->set_identitykey(d->identity);
        }
        ud->set_signedlist(reg_.List(jid->first).signed_list);
      }
      // Selects the body even when no user was added, so an empty result is still a device-list
      // answer.
      r.mutable_devicelists();
      (void)write(c, r);
      return;
    }
    case Stanza::kBundleQuery: {
      const auto& devices = s.bundlequery().devices();
      if (devices.empty() || static_cast<size_t>(devices.size()) > kMaxQuery) {
        return bad(fmt::format("{} devices in a bundle query (1 to {})", devices.size(), kMaxQuery));
      }
      Stanza r = replyTo(id);
      // As with device lists: the answer has this body even when none of the devices was found.
      r.mutable_bundles();
      for (const auto& text : devices) {
        auto jid = parseJID(text, true);
        if (!jid) return bad(fmt::format("{:?} is not a device JID", text));
        DirDevice* d = dirDevice(jid->first, jid->second);
        if (!d || d->removed) continue;
        // Uses up a one-time key of the device when one is given, counted against the asking
        // account.
        auto b = takeBundle(*d, c.user);
        if (!b.ok()) continue;
        auto* out = r.mutable_bundles()->add_bundles();
        out->set_device(text);
        out->set_registrationid(b->registration_id);
        out->set_identitykey(b->identity);
        out->mutable_signedprekey()->set_keyid(b->signed_pre_key_id);
        out->mutable_signedprekey()->set_publickey(b->signed_pre_key);
        out->mutable_signedprekey()->set_signature(b->signed_pre_key_signature);
        if (b->pre_key) {
          out->mutable_prekey()->set_keyid(b->pre_key->first);
          out->mutable_prekey()->set_publickey(b->pre_key->second);
        }
      }
      (void)write(c, r);
      return;
    }
    case Stanza::kMessageSend:
      return messageSend(c, *self, s, lk);
    case Stanza::kReceiptSend: {
      const auto& r = s.receiptsend();
      // The last type is the one that asks for work: it makes a friend send a message again. The
      // others are checked, kept for ReceiptsSeen and confirmed.
      static const std::set<std::string> kTypes = {"delivery", "read", "played", "retry"};
      if (!parseJID(r.chat(), false) && !r.chat().ends_with("@g.msgr")) return bad(fmt::format("receipt chat {:?}", r.chat()));
      if (r.messageids().empty() || static_cast<size_t>(r.messageids().size()) > kMaxAckIDs) {
        return bad(fmt::format("{} message ids in a receipt (1 to 256)", r.messageids().size()));
      }
      for (const auto& m : r.messageids()) {
        if (!printableID(m)) return bad(fmt::format("receipt message id {:?}", m));
      }
      if (!kTypes.count(r.type())) return bad(fmt::format("receipt type {:?}", r.type()));
      // A retry has to say which device is to send again and which attempt this is; with a valid
      // `to`, resend can parse it without a check of its own.
      if (r.type() == "retry" && (!parseJID(r.to(), true) || r.retrycount() < 1 || r.retrycount() > 2 ||
                                  !r.has_registrationid())) {
        return bad("a retry receipt needs to, retryCount 1..2 and registrationID");
      }
      if (r.type() != "retry" && (r.has_to() || r.has_retrycount() || r.has_registrationid())) {
        return bad("only a retry receipt carries to, retryCount or registrationID");
      }
      // resend queues and pushes at once, so the messages sent again may reach the client before
      // the answer to this receipt.
      if (r.type() == "retry") resend(c, r);
      if (receipts_seen_.size() < kMaxSeen) {
        receipts_seen_.push_back({r.chat(), {r.messageids().begin(), r.messageids().end()}, r.type(),
                                  deviceJID(c.user, c.device)});
      }
      Stanza out = replyTo(id);
      // Touching the field selects the empty "ok" body, which is all the answer says.
      out.mutable_ok();
      (void)write(c, out);
      return;
    }
    case Stanza::kMediaConnQuery: {
      // The token is 24 random bytes written as 48 hex digits. It is stored with the device it was
      // issued to, which ServeUpload then takes as the uploader.
      uint8_t raw[24];
      RAND_bytes(raw, sizeof raw);
      std::string auth;
      for (uint8_t b : raw) auth += fmt::format("{:02x}", b);
      // When the table is full the first entry in the map goes; tokens are random, so that is not
      // necessarily the oldest.
      if (media_auth_.size() >= kMaxMediaAuths) media_auth_.erase(media_auth_.begin());
      media_auth_[auth] = {c.user, c.device, nowMs() + int64_t{kMediaTTLSeconds} * 1000};
      ++media_conns_;
      Stanza r = replyTo(id);
      r.mutable_mediaconn()->set_auth(auth);
      r.mutable_mediaconn()->set_ttlseconds(kMediaTTLSeconds);
      r.mutable_mediaconn()->add_hosts(options_.media_host.empty() ? options_.host : options_.media_host);
      (void)write(c, r);
      return;
    }
    case Stanza::kChatPresence: {
      const auto& p = s.chatpresence();
      if (!parseJID(p.chat(), false) && !p.chat().ends_with("@g.msgr")) return bad(fmt::format("presence chat {:?}", p.chat()));
      if (p.state() != "composing" && p.state() != "paused") return bad(fmt::format("presence state {:?}", p.state()));
      if (p.media() != "" && p.media() != "audio") return bad(fmt::format("presence media {:?}", p.media()));
      const auto now = core::SteadyClock::now();
      while (!c.presence.empty() && c.presence.front() <= now - std::chrono::seconds(1)) c.presence.pop_front();
      // At most five in any second: the front of the deque leaves it once it is a second old. The
      // sixth is dropped without a violation, as the client is not told of it either way.
      if (c.presence.size() >= 5) return;  // dropped: more than 5 a second
      c.presence.push_back(now);
      if (presence_seen_.size() < kMaxSeen) presence_seen_.push_back(fmt::format("{} {} {}", p.chat(), p.state(), p.media()));
      return;
    }
    case Stanza::kDeliveryAck: {
      const auto& ids = s.deliveryack().queueids();
      if (ids.empty() || static_cast<size_t>(ids.size()) > kMaxAckIDs) {
        return bad(fmt::format("{} queue ids in one deliveryAck (1 to {})", ids.size(), kMaxAckIDs));
      }
      for (uint64_t q : ids) {
        auto it = std::find_if(self->queue.begin(), self->queue.end(), [&](const auto& e) { return e.id == q; });
        // Only a push sent on this very connection can be acknowledged. After a reconnect an id
        // from the old connection does not count until the push has gone out again. A wrong id is
        // recorded and the remaining ids are still taken.
        if (it == self->queue.end() || it->sent_on != c.index) {
          violation(fmt::format("{}: queueID {} is not awaiting acknowledgement on this connection", where, q));
          continue;
        }
        self->queue.erase(it);
      }
      // The entries just removed made room in the window, so waiting pushes can follow.
      pump(*self);
      return;
    }
    default:
      return;
  }
}

// Handles a send with mu_ held, in this order: form of the request, commanded refusal, repeated
// message id, participants against the directory, then delivery. Nothing is stored as accepted
// before the participants match, so a client refused with 409 can send the same message id again.
void ChatServer::messageSend(Conn& c, DirDevice& self, const Stanza& s, std::unique_lock<std::mutex>& lk) {
  const uint64_t id = s.id();
  const auto& m = s.messagesend();
  const std::string where = fmt::format("connection {}: messageSend", c.index);
  const std::string sender = deviceJID(c.user, c.device);
  auto bad = [&](const std::string& what) {
    violation(where + ": " + what);
    (void)write(c, errorReply(id, 400, what));
  };
  if (!printableID(m.messageid())) return bad(fmt::format("messageID {:?}", m.messageid()));
  const bool group = m.chat().ends_with("@g.msgr");
  auto chat = parseJID(m.chat(), false);
  if (!chat && !(group && groups_.count(m.chat()))) return bad(fmt::format("chat {:?}", m.chat()));
  if (m.participants().empty() || static_cast<size_t>(m.participants().size()) > kMaxParticipants) {
    return bad(fmt::format("{} participants (1 to {})", m.participants().size(), kMaxParticipants));
  }
  std::set<std::string> named;
  for (const auto& p : m.participants()) {
    if (!parseJID(p.device(), true)) return bad(fmt::format("participant {:?}", p.device()));
    // The names are compared as strings with deviceJID's output below. That works because parseJID
    // admits one spelling for each device.
    if (!named.insert(p.device()).second) return bad(fmt::format("participant {} named twice", p.device()));
    if (p.type() != wire::PKMSG && p.type() != wire::MSG) return bad("a participant without type PKMSG or MSG");
    if (p.ciphertext().empty() || p.ciphertext().size() > kMaxCiphertext) {
      return bad(fmt::format("a ciphertext of {} bytes (1 to {})", p.ciphertext().size(), kMaxCiphertext));
    }
  }
  if (group != m.has_groupciphertext()) return bad("a group send carries groupCiphertext, a one-to-one send none");
  if (m.has_resendfor() && !parseJID(m.resendfor(), true)) return bad(fmt::format("resendFor {:?}", m.resendfor()));
  if (!m.mediahandle().empty()) {
    auto h = media_handles_.find(m.mediahandle());
    // A handle is bound to the device that made the upload; another device of the same account
    // cannot use it.
    if (h == media_handles_.end() || h->second.second != sender)
      return bad(fmt::format("media handle {:?} was not issued to this device", m.mediahandle()));
  }
  // Commanded refusals are used up one per send, in order. Re-sends pass by, so a refusal meant
  // for a new message is not spent on them.
  if (!m.has_resendfor() && !refuse_sends_.empty()) {
    const auto [code, after] = refuse_sends_.front();
    refuse_sends_.pop_front();
    Stanza r = errorReply(id, code, code == 429 ? "slow down" : "refused by command");
    if (code == 429 || code == 503) r.mutable_error()->set_retryafterms(after);
    (void)write(c, r);
    return;
  }
  // 1. Idempotency.
  const auto key = std::make_pair(sender, m.messageid());
  const int64_t now = nowMs();
  // The same device sending the same message id within a day gets the first timestamp back and
  // nothing is delivered twice, so a client that missed the answer can simply repeat the send.
  if (auto it = accepted_.find(key); it != accepted_.end() && it->second.second > now - kDay && !m.has_resendfor()) {
    if (stall_acks_) return;
    Stanza r = replyTo(id);
    r.mutable_messagesendresult()->set_servertimestampms(it->second.first);
    (void)write(c, r);
    return;
  }
  // 2. The participants are exactly the devices concerned.
  std::vector<int64_t> users;
  if (group) {
    users = groups_[m.chat()];
    users.push_back(options_.account);
  } else {
    // A one-to-one message also goes to the sender's other devices, so that they show it too.
    users = {chat->first, c.user};
  }
  std::set<std::string> want;
  for (int64_t u : users) {
    for (DirDevice* d : accountDevices(u)) {
      // The sending device needs no copy for itself. When 10:1 writes to 20 with devices 1 and 2,
      // and 10 also has device 2, the set is 10:2, 20:1 and 20:2.
      if (d != &self) want.insert(deviceJID(d->user, d->number));
    }
  }
  if (m.has_resendfor()) {
    // A re-send names a message already accepted from this device and has one participant, the
    // device in resendFor, which must still be among those concerned.
    if (!accepted_.count(key) || m.participants_size() != 1 || m.participants(0).device() != m.resendfor() ||
        !want.count(m.resendfor())) {
      return bad("a re-send names an accepted message and the one device it goes to");
    }
  } else if (named != want) {
    // A missing or surplus device refuses the whole send. The answer carries the current signed
    // lists, so the client can correct its participants without another query.
    Stanza r = errorReply(id, 409, "stale device list");
    for (int64_t u : users) {
      auto* ud = r.mutable_error()->add_devicelists();
      ud->set_user(userJID(u));
      for (DirDevice* d : accountDevices(u)) {
        auto* e = ud->add_devices();
        e->set_devicenumber(d->number);
        e->set_identitykey(d->identity);
      }
      ud->set_signedlist(reg_.List(u).signed_list);
    }
    (void)write(c, r);
    return;
  }
  // 3. Accept: a timestamp strictly increasing per chat, one delivery per
  // participant. Simulated devices decrypt theirs at once.
  int64_t& last = last_ts_[m.chat()];
  // Strictly rising within a chat, also when two sends fall in one millisecond or the clock steps
  // back: with last 1000 and now 1000 the message gets 1001.
  const int64_t ts = std::max(now, last + 1);
  last = ts;
  // A re-send leaves the first entry alone, so repeating the original still gives its first
  // timestamp.
  if (!m.has_resendfor()) accepted_[key] = {ts, now};
  if (senders_.size() < kMaxSeen) senders_[m.messageid()] = c.user;
  for (const auto& p : m.participants()) {
    auto jid = parseJID(p.device(), true);
    DirDevice* d = dirDevice(jid->first, jid->second);
    if (!d) continue;
    // Here the simulator is the recipient. What it finds wrong becomes a violation, but the send
    // is still accepted, as a server could not know.
    if (d->sim) {
      const auto type = p.type() == wire::PKMSG ? SimCiphertextType::kPreKey : SimCiphertextType::kMessage;
      auto plain = d->sim->Decrypt(std::to_string(c.user), c.device, type, p.ciphertext());
      if (!plain.ok()) {
        violation(fmt::format("{}: {} cannot decrypt its ciphertext: {}", where, p.device(), plain.error().Text()));
        continue;
      }
      auto unpadded = unpad(*plain);
      wire::DevicePlaintext dp;
      if (!unpadded || !dp.ParseFromString(*unpadded) || dp.version() != 1) {
        violation(fmt::format("{}: {} got a plaintext that is not a padded DevicePlaintext version 1", where, p.device()));
        continue;
      }
      // A copy for the sender's own device must name the chat as its destination, since its sender
      // is the account itself and does not tell which chat it belongs to. A message to anyone else
      // must not carry one.
      const bool own = d->user == c.user;
      if (own != dp.has_destination() || (own && dp.destination() != m.chat())) {
        violation(fmt::format("{}: {} got {} destination", where, p.device(),
                              own ? "a copy without the chat as" : "a message with a"));
      }
      if (!group && (!dp.has_application() || dp.application().version() != 1)) {
        violation(fmt::format("{}: {} got no application of version 1", where, p.device()));
      } else if (!group) {
        if (std::string why = checkApplication(dp.application().payload()); !why.empty()) {
          violation(fmt::format("{}: {} got {}", where, p.device(), why));
        }
      }
      // Taken in before GroupDecrypt below, because the first group message from a sender can only
      // be read with the key that comes along with it.
      if (group && dp.has_senderkeydistribution()) {
        (void)d->sim->ProcessSenderKeyDistribution(m.chat(), std::to_string(c.user), c.device, dp.senderkeydistribution());
      }
      std::string app = dp.application().payload();
      if (group) {
        // In a group the application is inside the shared ciphertext; the pairwise part brings the
        // sender key, so `app` is replaced by what the group message holds.
        auto g = d->sim->GroupDecrypt(m.chat(), std::to_string(c.user), c.device, m.groupciphertext());
        wire::DevicePlaintext gp;
        auto gu = g.ok() ? unpad(*g) : std::nullopt;
        if (!gu || !gp.ParseFromString(*gu)) {
          violation(fmt::format("{}: {} cannot decrypt the group ciphertext", where, p.device()));
          continue;
        }
        app = gp.application().payload();
      }
      if (sends_seen_.size() < kMaxSeen) {
        sends_seen_.push_back({m.messageid(), m.chat(), sender, p.device(), ts, dp.destination(), app});
      }
      continue;
    }
    // For a client's device nothing is decrypted: it gets its own pairwise ciphertext, plus the
    // shared one in a group, and reads them itself.
    Stanza push = make();
    auto* md = push.mutable_messagedelivery();
    md->set_messageid(m.messageid());
    md->set_chat(m.chat());
    md->set_sender(sender);
    md->set_servertimestampms(ts);
    *md->mutable_pairwise() = p;
    if (group) md->set_groupciphertext(m.groupciphertext());
    enqueue(*d, std::move(push));
  }
  // The message has been accepted and delivered by now; only the answer is held back, as if it
  // were lost on the way.
  if (stall_acks_) {
    ++c.stalled;
    return;
  }
  Stanza r = replyTo(id);
  r.mutable_messagesendresult()->set_servertimestampms(ts);
  (void)write(c, r);
}

// ---- what friends do ------------------------------------------------------------------

Result<ChatServer::Sent> ChatServer::Send(int64_t from, uint32_t device, const std::string& chat,
                                          const pb::MessageApplication& app) {
  // A simulated device writes to the account's client devices, which get the message through their
  // queues. `from` may be the account itself: its simulated device then plays the user writing
  // from another device, and `chat` names the other side. For a friend outside a group the chat is
  // the friend.
  std::lock_guard lk(mu_);
  auto it = devices_.find({from, device});
  if (it == devices_.end() || !it->second->sim) {
    return Error::Format("metasim chat: {} has no simulated device {}", from, device);
  }
  SimDevice& sim = *it->second->sim;
  const bool group = chat.ends_with("@g.msgr");
  if (group && !groups_.count(chat)) return Error::Format("metasim chat: no group {}", chat);
  const bool own = from == options_.account;
  if (!group && own && !parseJID(chat, false)) return Error::Format("metasim chat: chat {:?}", chat);
  Sent out;
  // A 19-digit number that counts up from 7 * 10^18, so each message has its own id and still fits
  // in a signed 64-bit integer.
  out.message_id = fmt::format("{}", 7000000000000000000LL + next_message_++);
  wire::DevicePlaintext plain;
  plain.set_version(1);
  plain.mutable_application()->set_payload(app.SerializeAsString());
  plain.mutable_application()->set_version(1);
  // What messageSend demands of a client's own copies holds here too: they name the chat they
  // belong to.
  if (own && !group) plain.set_destination(chat);
  std::string group_ciphertext, distribution;
  if (group) {
    // The sender key exists (and its distribution is known) before the
    // first group message.
    auto skd = sim.SenderKeyDistribution(chat);
    if (!skd.ok()) return skd.error();
    distribution = *skd;
    // Encrypted once; each device gets the same group ciphertext, and only the pairwise part
    // differs.
    auto g = sim.GroupEncrypt(chat, pad(plain.SerializeAsString()));
    if (!g.ok()) return g.error();
    group_ciphertext = *g;
  }
  // Without a client device nothing could be delivered, so this ends with an error before an id or
  // timestamp is recorded.
  bool any = false;
  for (DirDevice* d : accountDevices(options_.account)) any = any || !d->sim;
  if (!any) return Error::New("metasim chat: the account has no registered E2EE device to deliver to");
  if (senders_.size() < kMaxSeen) senders_[out.message_id] = from;
  int64_t& last = last_ts_[group ? chat : userJID(from)];
  out.server_timestamp_ms = std::max(nowMs(), last + 1);
  last = out.server_timestamp_ms;
  for (DirDevice* d : accountDevices(options_.account)) {
    if (d->sim) continue;  // the account's simulated device needs no copy
    const std::string target = deviceJID(d->user, d->number);
    Stanza push = make();
    auto* md = push.mutable_messagedelivery();
    md->set_messageid(out.message_id);
    // The chat as the receiving account sees it: the group, the other side for the account's own
    // message, or the friend who writes.
    md->set_chat(group ? chat : own ? chat : userJID(from));
    md->set_sender(sim.JID());
    md->set_servertimestampms(out.server_timestamp_ms);
    std::string pairwise_plain;
    if (group) {
      md->set_groupciphertext(group_ciphertext);
      // A target gets this sender's group key once, with the first message after the group is used
      // between the two. Later group messages have no pairwise part.
      if (!sender_keys_sent_.count({chat + "|" + sim.JID(), target})) {
        wire::DevicePlaintext dist;
        dist.set_version(1);
        dist.set_senderkeydistribution(distribution);
        pairwise_plain = dist.SerializeAsString();
        sender_keys_sent_.insert({chat + "|" + sim.JID(), target});
      }
    } else {
      pairwise_plain = plain.SerializeAsString();
    }
    if (!pairwise_plain.empty()) CORVANE_RETURN_IF_ERROR(encryptTo(sim, *d, pairwise_plain, *md->mutable_pairwise()));
    enqueue(*d, std::move(push));
    ++out.deliveries;
  }
  if (!group) {
    // Kept for retry receipts, as a sender keeps its recent sends.
    Recent& r = recent_[out.message_id];
    // Holds the unpadded plaintext, because a re-send is encrypted anew for another session. Group
    // messages are not kept, so a retry receipt for one finds nothing.
    r.from = from;
    r.device = device;
    r.chat = own ? chat : userJID(from);
    r.timestamp_ms = out.server_timestamp_ms;
    r.plaintext = plain.SerializeAsString();
    recent_order_.push_back(out.message_id);
    while (recent_order_.size() > kRecentSends) {
      auto old = recent_.find(recent_order_.front());
      // Wiped before it is freed; OPENSSL_cleanse is not optimised away as a plain fill could be.
      OPENSSL_cleanse(old->second.plaintext.data(), old->second.plaintext.size());
      recent_.erase(old);
      recent_order_.pop_front();
    }
  }
  return out;
}

// Encrypts for one device, setting up a session first when there is none. That takes a bundle, and
// perhaps a one-time key, from the target. The padding is drawn anew for each call. The caller
// holds mu_.
Error ChatServer::encryptTo(SimDevice& sim, DirDevice& d, const std::string& plaintext, wire::DeviceCiphertext& out) {
  const std::string user = std::to_string(d.user);
  if (!sim.HasSession(user, d.number)) {
    auto b = takeBundle(d, std::stoll(sim.User()));
    if (!b.ok()) return b.error();
    CORVANE_RETURN_IF_ERROR(sim.BuildSession(user, d.number, *b));
  }
  auto ct = sim.Encrypt(user, d.number, pad(plaintext));
  if (!ct.ok()) return ct.error();
  out.set_device(deviceJID(d.user, d.number));
  out.set_type(ct->first == SimCiphertextType::kPreKey ? wire::PKMSG : wire::MSG);
  out.set_ciphertext(ct->second);
  return Error();
}

// Answers a retry receipt: the friend's device drops its session, builds another from a new bundle
// and sends the same message again. handle has checked that `to` is a device JID, so it is used
// without a test here. The caller holds mu_.
void ChatServer::resend(Conn& c, const wire::ReceiptSend& r) {
  auto to = parseJID(r.to(), true);
  auto it = devices_.find({to->first, to->second});
  DirDevice* self = dirDevice(c.user, c.device);
  if (it == devices_.end() || !it->second->sim || !self) return;
  SimDevice& sim = *it->second->sim;
  for (const auto& id : r.messageids()) {
    auto m = recent_.find(id);
    // The message must come from the very device the receipt names; anything else is passed over
    // without a report.
    if (m == recent_.end() || m->second.from != to->first || m->second.device != to->second) continue;
    // Counted for each asking device, starting from 0. Two re-sends are made at most, so a device
    // that keeps failing does not loop.
    int& count = m->second.resent[self->number];
    if (count >= 2) continue;
    ++count;
    // A fresh session from a fresh bundle, the same message again.
    sim.DeleteSession(std::to_string(self->user), self->number);
    Stanza push = make();
    auto* md = push.mutable_messagedelivery();
    md->set_messageid(id);
    md->set_chat(m->second.chat);
    md->set_sender(sim.JID());
    // The id and the timestamp are those of the first sending, so the client can put the message
    // in its old place.
    md->set_servertimestampms(m->second.timestamp_ms);
    if (Error e = encryptTo(sim, *self, m->second.plaintext, *md->mutable_pairwise())) {
      violation(fmt::format("connection {}: re-send of {} failed: {}", c.index, id, e.Text()));
      continue;
    }
    enqueue(*self, std::move(push));
  }
}

Error ChatServer::Receipt(int64_t from, const std::vector<std::string>& ids, const std::string& type) {
  if (ids.empty() || ids.size() > kMaxAckIDs) return Error::New("metasim chat: a receipt names 1 to 256 messages");
  if (type != "delivery" && type != "read" && type != "played") {
    return Error::New("metasim chat: a receipt is delivery, read or played");
  }
  std::lock_guard lk(mu_);
  // A friend's device 1 speaks for the friend; it is also named as the sender device below.
  if (!devices_.count({from, 1})) return Error::Format("metasim chat: no friend {}", from);
  for (DirDevice* d : accountDevices(options_.account)) {
    if (d->sim) continue;
    Stanza push = make();
    auto* r = push.mutable_receiptdelivery();
    r->set_chat(userJID(from));
    r->set_sender(userJID(from));
    r->set_senderdevice(deviceJID(from, 1));
    for (const auto& m : ids) r->add_messageids(m);
    r->set_type(type);
    r->set_timestampms(nowMs());
    enqueue(*d, std::move(push));
  }
  return Error();
}

// Presence is written directly and not queued, so a device that is offline never gets it. With no
// device reached, the caller gets an error.
Error ChatServer::Presence(int64_t from, const std::string& state, const std::string& media) {
  if (state != "composing" && state != "paused") return Error::New("metasim chat: presence is composing or paused");
  if (media != "" && media != "audio") return Error::New("metasim chat: presence media is empty or audio");
  std::lock_guard lk(mu_);
  int sent = 0;
  for (DirDevice* d : accountDevices(options_.account)) {
    if (!d->conn || d->conn->ended) continue;
    Stanza s = make();
    auto* p = s.mutable_chatpresencedelivery();
    p->set_chat(userJID(from));
    p->set_sender(userJID(from));
    p->set_state(state);
    p->set_media(media);
    // write returns an empty Error on success, so the negation counts the devices reached.
    if (!write(*d->conn, s)) ++sent;
  }
  if (!sent) return Error::New("metasim chat: no device connected");
  return Error();
}

Error ChatServer::MakeGroup(const std::string& group, const std::vector<int64_t>& friends) {
  if (!group.ends_with("@g.msgr")) return Error::New("metasim chat: a group JID ends with @g.msgr");
  std::lock_guard lk(mu_);
  for (int64_t f : friends) {
    if (accountDevices(f).empty()) return Error::Format("metasim chat: no friend {}", f);
  }
  // Replaces the members of a group that already exists. The client's account is not listed, as
  // messageSend adds it itself.
  groups_[group] = friends;
  return Error();
}

int64_t ChatServer::SenderOf(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = senders_.find(id);
  // 0 stands for unknown, as user ids are positive. Ids of friends' messages and of the client's
  // own are both recorded, up to kMaxSeen.
  return it == senders_.end() ? 0 : it->second;
}

Result<std::string> ChatServer::PutMedia(std::string bytes) {
  std::lock_guard lk(mu_);
  // Bounds the number of objects and their total size before anything is stored.
  if (media_.size() >= kMaxMediaObjects || media_bytes_ + bytes.size() > kMaxMediaBytes) {
    return Error::New("metasim chat: the media store is full");
  }
  uint8_t raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string id;
  for (uint8_t b : raw) id += fmt::format("{:02x}", b);
  // The size has to be read before the next line moves the bytes away.
  media_bytes_ += bytes.size();
  media_[id] = std::move(bytes);
  return id;
}

bool ChatServer::ReplaceMedia(const std::string& object_id, std::string bytes) {
  std::lock_guard lk(mu_);
  auto it = media_.find(object_id);
  if (it == media_.end()) return false;
  // The old size is already part of the total, so taking it off first cannot go below zero.
  media_bytes_ = media_bytes_ - it->second.size() + bytes.size();
  it->second = std::move(bytes);
  return true;
}

// Answers a media upload: checks method, type, authorization, headers and hash in turn, then
// stores the body and issues a handle for messageSend. The target must start with "/e2ee/upload/",
// whose length is cut off without a test.
dgw::PlainHttpResponse ChatServer::ServeUpload(const dgw::PlainHttpRequest& r) {
  auto answer = [](int status, std::string text) {
    return dgw::PlainHttpResponse{status, {{"Content-Type", "text/plain"}}, std::move(text)};
  };
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
  const std::string type = path.substr(std::string_view("/e2ee/upload/").size());
  std::unique_lock lk(mu_);
  ++upload_requests_;
  // Releases mu_ before the violation is recorded, so here the callback runs without the lock.
  // Nothing guarded by mu_ may be used after it.
  auto bad = [&](int status, const std::string& what) {
    lk.unlock();
    violation("media upload: " + what);
    return answer(status, what);
  };
  if (r.method != "POST") return bad(405, fmt::format("method {}", r.method));
  if (type != "image" && type != "video" && type != "audio" && type != "document")
    return bad(404, fmt::format("upload type {:?}", type));
  // The auth: issued by a media connection to a device, not expired.
  const std::string authz = r.Get("Authorization");
  if (!authz.starts_with("Bearer ")) return bad(401, "no bearer authorization");
  auto auth = media_auth_.find(authz.substr(7));
  // Unknown and expired tokens get 401 without a violation, since a client can meet expiry in
  // normal use and has to ask for a new token.
  if (auth == media_auth_.end() || auth->second.expires_ms <= nowMs()) return answer(401, "media auth refused");
  // Copied now, while mu_ is held; the auth entry may be gone once the lock has been released
  // below.
  const std::string uploader = deviceJID(auth->second.user, auth->second.device);
  if (r.Get("Content-Type") != "application/octet-stream") return bad(400, "Content-Type is not application/octet-stream");
  if (r.Get("Origin") != options_.base_url) return bad(400, fmt::format("Origin {:?}", r.Get("Origin")));
  if (r.Get("User-Agent") != kRegistrationUserAgent) return bad(400, "User-Agent is not the fixed web identity");
  // The hash: exactly one query member, 32 bytes in URL-safe unpadded
  // Base64 (43 characters of the alphabet, the last one's low bits zero).
  static constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 32 bytes are 256 bits; 43 characters of 6 bits make 258, the shortest unpadded length that
  // holds them.
  if (!query.starts_with("hash=") || query.size() != 5 + 43) return bad(400, fmt::format("query {:?}", query));
  std::string want;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : std::string_view(query).substr(5)) {
    const size_t v = kURLAlphabet.find(ch);
    if (v == std::string_view::npos) return bad(400, fmt::format("query {:?}", query));
    // Older bits run out at the top of the 32-bit value; only the lowest `bits` bits are still
    // needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      want.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two bits are left over after 43 characters, and the mask is 3. They must be zero, or four
  // different strings would stand for one hash.
  if ((acc & ((1u << bits) - 1)) != 0) return bad(400, fmt::format("query {:?}", query));
  if (r.body.empty()) return bad(400, "an empty upload");
  if (r.body.size() > kMaxMediaObject) return bad(413, fmt::format("an upload of {} bytes", r.body.size()));
  uint8_t got[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size(), got);
  if (want != std::string_view(reinterpret_cast<const char*>(got), sizeof got))
    return bad(400, "the body does not match its hash");
  // PutMedia locks mu_ itself, so it must be free here; it is taken again further down for the
  // handle.
  lk.unlock();
  auto id = PutMedia(r.body);
  if (!id.ok()) return answer(507, id.error().Text());
  uint8_t raw[18];
  RAND_bytes(raw, sizeof raw);
  std::string handle = "mh-";
  // 256 is a multiple of 64, so the low six bits pick each character equally often.
  for (uint8_t b : raw) handle += kURLAlphabet[b & 63];
  lk.lock();
  // Keeps the uploading device with the handle; messageSend compares it with the sender.
  media_handles_[handle] = {*id, uploader};
  if (uploads_seen_.size() < kMaxSeen) uploads_seen_.push_back({type, *id, handle, uploader, r.body.size()});
  lk.unlock();
  // The id is hex digits and the handle comes from the Base64 alphabet, so neither needs JSON
  // escaping.
  std::string json = fmt::format(R"({{"direct_path":"/e2ee/m/{}","handle":"{}","object_id":"{}"}})", *id, handle, *id);
  return {200, {{"Content-Type", "application/json"}}, std::move(json)};
}

std::vector<ChatServer::MediaUploadSeen> ChatServer::UploadsSeen() const {
  std::lock_guard lk(mu_);
  return uploads_seen_;
}

int ChatServer::UploadRequests() const {
  std::lock_guard lk(mu_);
  return upload_requests_;
}

int ChatServer::MediaConnsIssued() const {
  std::lock_guard lk(mu_);
  return media_conns_;
}

void ChatServer::ExpireMediaAuth() {
  std::lock_guard lk(mu_);
  // The tokens stay in the table but count as expired, so the next upload gets 401 until the
  // client asks for a new media connection.
  for (auto& [auth, a] : media_auth_) a.expires_ms = 0;
}

std::optional<std::string> ChatServer::Media(const std::string& object_id) const {
  std::lock_guard lk(mu_);
  auto it = media_.find(object_id);
  if (it == media_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ChatServer::Status() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  // Shows the devices the directory has loaded so far; a registered device nothing has asked for
  // yet does not appear.
  for (const auto& [key, d] : devices_) {
    out.push_back(fmt::format("device {}{}: {} queued, {} pre-keys, {}", deviceJID(key.first, key.second),
                              d->sim ? " (simulated)" : "", d->queue.size(), d->sim ? 0 : d->pre_keys.size(),
                              d->removed ? "removed" : d->conn && !d->conn->ended ? "connected" : "not connected"));
  }
  if (out.empty()) out.push_back("no E2EE devices");
  return out;
}

// ---- faults ------------------------------------------------------------------------------

Error ChatServer::LogOut(uint32_t device) {
  // Removes a client device as if the user had logged it out elsewhere. Its next login is refused
  // with 401.
  std::lock_guard lk(mu_);
  DirDevice* d = dirDevice(options_.account, device);
  if (!d || d->sim) return Error::Format("metasim chat: no registered device {}", device);
  reg_.RemoveDevice(options_.account, static_cast<int>(device));
  // Set before noticeList, so that the removed device gets no notice and only the account's
  // remaining devices do.
  d->removed = true;
  if (d->conn && !d->conn->ended) fail(*d->conn, 401, "the device was removed");
  noticeList(options_.account);
  return Error();
}

void ChatServer::RefuseNextLogin(uint32_t code) {
  std::lock_guard lk(mu_);
  // Taken by the next login with a valid payload, whichever device makes it; several calls queue
  // up.
  refuse_logins_.push_back(code);
}

int ChatServer::StreamError(uint32_t code, const std::string& text) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& [key, d] : devices_) {
    if (d->conn && !d->conn->ended) {
      // fail marks the connection as ended, and its serving thread clears the directory entry when
      // it leaves its loop.
      fail(*d->conn, code, text.empty() ? fmt::format("stream error {}", code) : text);
      ++n;
    }
  }
  return n;
}

int ChatServer::Drop() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& [key, d] : devices_) {
    if (d->conn && !d->conn->ended) {
      d->conn->ended = true;
      // Cuts the socket without a stream error, as a broken network would. The queues stay, so
      // unacknowledged pushes go out again after the next login.
      d->conn->ws->Abort();
      ++n;
    }
  }
  return n;
}

void ChatServer::StallAcks(bool on) {
  std::lock_guard lk(mu_);
  // Affects answers to sends only. Switching it off does not answer those already held back; the
  // client has to repeat them.
  stall_acks_ = on;
}

void ChatServer::RefuseNextSend(uint32_t code, uint64_t retry_after_ms) {
  std::lock_guard lk(mu_);
  // The wait is passed to the client for codes 429 and 503 only.
  refuse_sends_.emplace_back(code, retry_after_ms);
}

// ---- observation -------------------------------------------------------------------------

int ChatServer::Connections() const { return loop_ ? loop_->Connections() : 0; }

// Waits for the device's total of logins since the server started, not for a connection open now:
// to see a reconnect after the first login, ask for 2. It locks mu_ for each look, so it must not
// be called with it held.
bool ChatServer::WaitLoggedIn(uint32_t device, int logins, core::Duration timeout) {
  const auto deadline = core::SteadyClock::now() + timeout;
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (logins_[device] >= logins) return true;
    }
    if (core::SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<ChatSendSeen> ChatServer::SendsSeen() const {
  std::lock_guard lk(mu_);
  // A copy, so the caller can go through it while further sends arrive. The list stops growing at
  // kMaxSeen, and so do those of receipts and presences.
  return sends_seen_;
}

std::vector<ChatReceiptSeen> ChatServer::ReceiptsSeen() const {
  std::lock_guard lk(mu_);
  return receipts_seen_;
}

std::vector<std::string> ChatServer::PresenceSeen() const {
  std::lock_guard lk(mu_);
  return presence_seen_;
}

}  // namespace corvane::metasim
