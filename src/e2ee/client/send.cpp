// Sending: Messenger messages to every device of a chat's user and of our
// own account, chat presence, message keys, and the re-send a retry
// receipt asks for. The wire and the retry rules are docs/e2ee-protocol.md
// sections 7, 8.3 to 8.5 and 10.
//
// A send encrypts everything in ONE store transaction and only then writes
// the stanza: a ciphertext whose ratchet step is not committed must never
// reach the wire. After the first byte of a stanza may have left, the send
// is never repeated unless the server said it did not accept it (409, 429,
// 503), and then always under the caller's id.
#include <algorithm>
#include <chrono>
#include <set>

#include "e2ee/client/client.h"
#include "e2ee/client/directory.h"
#include "e2ee/client/payload.h"
#include "e2ee/message_key.h"
#include "e2ee/proto/subprotocol.h"
#include "e2ee/secure_wipe.h"
#include "e2ee/signal/signal_store.h"

namespace corvane::e2ee::client {

namespace wire = pb::wire;

namespace {

// Stale and busy answers are counted apart, so one SendFBMessage call writes its stanza at most
// five times: the first attempt, two after 409 and two after 429 or 503.
constexpr int kStaleRetries = 2;
constexpr int kBusyRetries = 2;
// Bounds two things in handleRetryReceipt: the retry count a receipt may claim, and the re-sends
// one device can obtain for one remembered message.
constexpr int kMaxResends = 2;
constexpr size_t kRecentSends = 256;
constexpr auto kRecentFor = std::chrono::minutes(10);
constexpr size_t kMaxParticipants = 64;
// The request name passed to the connection. unacknowledged looks for a text containing these same
// words, so keep the two in step.
constexpr std::string_view kSendName = "message send";

// The first store pass found targets without a session: fetch their
// bundles and run the transaction again (nothing was committed).
const core::Error& errNeedBundles() {
  static const core::Error& e = core::Error::Sentinel("sessions missing");
  return e;
}

std::string bytesText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::span<const uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What the caller may do about an error that ended a send after its
// stanza may have left: only the acknowledgement is missing.
core::Error unacknowledged(const core::Error& e) {
  // An error that already has the text is passed through, so callers see the phrase once and can
  // match on it whether or not it was added here.
  if (e.Text().find("timed out waiting for message send response") != std::string::npos) return e;
  return core::Error::Wrap(e, "timed out waiting for message send response");
}

// Marks failures at a point where no byte of the message stanza has left, in contrast to
// unacknowledged, where the server may already have the message.
core::Error notTransmitted(const core::Error& e) { return core::Error::Wrap(e, "message send not transmitted"); }

bool copyKey(const std::string& in, Key32& out) {
  // The length comes from the wire, so it is compared before copying; on a mismatch the output
  // stays as it was.
  if (in.size() != out.size()) return false;
  std::copy(in.begin(), in.end(), out.begin());
  return true;
}

}  // namespace

// One device a message goes to, with the identity key its verified list
// names.
struct Client::Target {
  JID device;
  Key32 identity{};
  // The identity takes part in equality on purpose: after a 409, a device that kept its JID but
  // changed its key compares as different and is encrypted to again.
  bool operator==(const Target& o) const { return device == o.device && identity == o.identity; }
};

// A recent send, kept for retry receipts: in memory only, wiped when it
// leaves.
struct Client::RecentSend {
  std::string id;
  JID chat;
  // Kept without destination because that is the form other users' devices get; handleRetryReceipt
  // adds the destination back for a device of our own account.
  std::string plain;  // the serialised DevicePlaintext without destination
  std::map<JID, int> participants;  // device -> re-sends so far
  core::TimePoint at;
  // Declaring a destructor suppresses the implicit move constructor, so std::move on a RecentSend
  // copies the plaintext. Each copy wipes its own string when it is destroyed.
  ~RecentSend() { SecureWipe(plain); }
};

// ---- device lists ---------------------------------------------------------

void Client::forgetDeviceList(const std::optional<JID>& user) {
  // Drops cached lists only. The sequence numbers in accepted_seq_ stay, so a list fetched
  // afterwards is still verified against the highest one accepted before.
  std::lock_guard lk(lists_mu_);
  if (user)
    device_lists_.erase(user->UserJID());
  else
    device_lists_.clear();
}

core::Error Client::acceptDeviceList(const wire::UserDevices& ud) {
  // Verification runs between two short holds of dedupe_mu_, not under it. The sequence is empty
  // for a user with no accepted list yet, or when the name does not parse, and VerifyDeviceList
  // gets it in that form.
  std::optional<int32_t> seq;
  if (auto user = ParseJID(ud.user()); user.ok()) {
    std::lock_guard lk(dedupe_mu_);
    auto it = accepted_seq_.find(user->UserJID().String());
    if (it != accepted_seq_.end()) seq = it->second;
  }
  auto list = VerifyDeviceList(ud, seq);
  if (!list.ok()) return list.error();
  {
    std::lock_guard lk(dedupe_mu_);
    int32_t& s = accepted_seq_[list->user.String()];
    // Another thread may have accepted a newer list while this one was being verified. If the
    // stored number has risen to 7 and this list has 6, the maximum keeps 7, so the mark never
    // moves back.
    s = std::max(s, list->seq);
  }
  std::lock_guard lk(lists_mu_);
  device_lists_[list->user] = list->devices;
  return core::Error();
}

core::Result<std::map<JID, std::map<uint16_t, Key32>>> Client::deviceLists(const core::Context& ctx,
                                                                           Connection& conn,
                                                                           const std::vector<JID>& users) {
  // Cached lists are copied out and the misses go into a single query, sent with lists_mu_
  // released so that other threads are not held up by the network. A user the answer leaves out is
  // simply absent from the result, so callers must look before they use an entry.
  std::map<JID, std::map<uint16_t, Key32>> out;
  wire::Stanza q;
  {
    std::lock_guard lk(lists_mu_);
    for (const JID& u : users) {
      auto it = device_lists_.find(u);
      if (it != device_lists_.end())
        out[u] = it->second;
      else
        q.mutable_devicelistquery()->add_users(u.String());
    }
  }
  if (q.has_devicelistquery()) {
    auto r = conn.Request(ctx, std::move(q), "device list");
    if (!r.ok()) return r.error();
    if (r->has_error())
      return core::Error::Format("device list refused: {} {}", r->error().code(), r->error().text().substr(0, 256));
    for (const auto& ud : r->devicelists().users()) {
      auto user = ParseJID(ud.user());
      // Lists for users that were not asked about are skipped, whereas a requested list that fails
      // verification ends the whole call.
      if (!user.ok() || std::find(users.begin(), users.end(), *user) == users.end()) continue;
      if (core::Error e = acceptDeviceList(ud)) return e;
    }
    // acceptDeviceList stored the new lists in the cache, so the result is read back from there;
    // this also picks up lists another thread stored meanwhile.
    std::lock_guard lk(lists_mu_);
    for (const JID& u : users)
      if (auto it = device_lists_.find(u); it != device_lists_.end()) out[u] = it->second;
  }
  return out;
}

// ---- the store transaction --------------------------------------------------

core::Result<Client::Ciphertexts> Client::encryptTo(const core::Context& ctx, Connection& conn,
                                                    const std::vector<Target>& targets, const std::string& plain,
                                                    const std::string& own_plain, const JID& own,
                                                    bool reset_sessions) {
  // Encrypts for the targets in one store transaction and returns a type and ciphertext per
  // device. The first pass doubles as a probe: with sessions for three of five devices it aborts,
  // fetch asks for the other two bundles, and the second pass encrypts for all five. The network
  // request thus happens outside the transaction.
  signal::SignalStore* ss = signalStore();
  if (!ss) return core::Error::New("signal store unavailable");
  std::shared_ptr<RandomSource> random;
  {
    std::lock_guard lk(mu_);
    random = random_;
  }
  // One padding byte per target, matched by index with targets and drawn before the transaction. A
  // second pass reuses them, which is harmless because the aborted first pass produced no
  // ciphertext.
  std::vector<uint8_t> pads(targets.size());
  if (core::Error e = random->Read(pads)) return e;

  // Shared by the two lambdas below: run fills missing, fetch turns it into bundles, and the next
  // run consumes those.
  std::map<JID, signal::PreKeyBundle> bundles;
  std::vector<JID> missing;
  // One bundle query for every device in `missing`.
  auto fetch = [&]() -> core::Error {
    wire::Stanza q;
    for (const JID& d : missing) q.mutable_bundlequery()->add_devices(d.String());
    auto a = conn.Request(ctx, std::move(q), "bundle");
    if (!a.ok()) return notTransmitted(a.error());
    if (a->has_error())
      return notTransmitted(
          core::Error::Format("bundle refused: {} {}", a->error().code(), a->error().text().substr(0, 256)));
    for (const auto& wb : a->bundles().bundles()) {
      auto dev = ParseJID(wb.device());
      if (!dev.ok()) continue;
      // An answer may name devices nobody asked for; only targets count, and their entry also
      // supplies the identity key to compare with.
      auto t = std::find_if(targets.begin(), targets.end(), [&](const Target& x) { return x.device == *dev; });
      if (t == targets.end()) continue;
      signal::PreKeyBundle pb;
      pb.registration_id = wb.registrationid();
      pb.device_id = dev->device;
      pb.signed_pre_key_id = wb.signedprekey().keyid();
      bool ok = copyKey(wb.identitykey(), pb.identity_key) &&
                copyKey(wb.signedprekey().publickey(), pb.signed_pre_key_pub) &&
                wb.signedprekey().signature().size() == pb.signed_pre_key_signature.size();
      if (ok)
        std::copy(wb.signedprekey().signature().begin(), wb.signedprekey().signature().end(),
                  pb.signed_pre_key_signature.begin());
      // The one-time pre-key is optional, and a bundle without it is still usable. One that is
      // present with a wrong length rejects the bundle.
      if (ok && wb.has_prekey()) {
        pb.pre_key_id = wb.prekey().keyid();
        ok = copyKey(wb.prekey().publickey(), pb.pre_key_pub);
      }
      // A bundle is used only for the key its verified device list names.
      if (!ok || pb.identity_key != t->identity) {
        log_->Warn("Ignoring bundle of %s that does not match its device list", WALogArgs(dev->String()));
        continue;
      }
      bundles[*dev] = pb;
    }
    // Skipped or absent bundles surface here: a single device without a usable one fails the whole
    // fetch, so a message is not encrypted for just part of its targets.
    for (const JID& d : missing)
      if (!bundles.count(d)) return core::Error::Format("no pre-key bundle for {}", d.String());
    return core::Error();
  };
  auto run = [&](signal::SignalBatch& b) -> core::Result<Ciphertexts> {
    // The batch may run this twice, so the list left by the previous pass has to go first.
    missing.clear();
    for (const Target& t : targets) {
      // Only the verified list confirms a changed identity (section 7.1).
      auto changed = b.AcceptIdentityChange({t.device, t.identity});
      if (!changed.ok()) return changed.error();
      if (reset_sessions) {
        if (core::Error e = b.DeleteSession(t.device)) return e;
      }
      if (b.HasSession(t.device)) continue;
      auto it = bundles.find(t.device);
      if (it == bundles.end()) {
        // Keeps going after the first gap so that one query can cover every missing device.
        missing.push_back(t.device);
        continue;
      }
      if (core::Error e = b.ProcessBundle(t.device, it->second)) return e;
    }
    // Returning an error aborts the batch, which also undoes session changes made earlier in this
    // pass. Encryption starts only once every target has a session.
    if (!missing.empty()) return errNeedBundles();
    Ciphertexts out;
    for (size_t i = 0; i < targets.size(); ++i) {
      const JID& d = targets[i].device;
      // Devices of our own account get the variant that carries the destination; they are
      // recognised by the user part alone.
      const std::string& p = d.user == own.user ? own_plain : plain;
      Bytes padded = Pad(spanOf(p), pads[i]);
      auto ct = b.Encrypt(d, padded);
      // Wiped before the result is checked, so the padded plaintext is cleared on the failure path
      // too.
      SecureWipe(padded);
      if (!ct.ok()) return ct.error();
      const int type = ct->type == signal::MessageType::kPreKeyMessage ? wire::PKMSG : wire::MSG;
      out[d] = {type, bytesText(ct->data)};
    }
    return out;
  };
  bool fetched = false;
  // With a reset, run deletes every session, so every target will need a bundle. Fetching them up
  // front lets the first pass succeed, and a failed fetch leaves the old sessions in place.
  if (reset_sessions) {
    for (const Target& t : targets) missing.push_back(t.device);
    if (core::Error e = fetch()) return e;
    fetched = true;
  }
  for (;;) {
    // Aborted passes commit nothing, so a pass that finds sessions missing
    // costs no host round trip.
    auto r = ss->Batch(ctx, run);
    // At most one fetch is made per call: once fetched is set, whatever the pass returns goes to
    // the caller, a repeated shortage included.
    if (r.ok() || !core::Is(r.error(), errNeedBundles()) || fetched) return r;
    if (core::Error e = fetch()) return e;
    fetched = true;
  }
}

// ---- recent sends -------------------------------------------------------------

void Client::rememberSend(RecentSend sent) {
  // Entries are pushed at the back, so the front is the first to go when there are more than 256
  // or it is over ten minutes old. Eviction happens only here, on a new send. Shared ownership
  // lets a retry in progress keep its entry, whose wipe then waits for the last holder.
  auto entry = std::make_shared<RecentSend>(std::move(sent));
  std::lock_guard lk(recent_mu_);
  recent_.push_back(std::move(entry));
  const auto oldest = core::SteadyClock::now() - kRecentFor;
  while (!recent_.empty() && (recent_.size() > kRecentSends || recent_.front()->at < oldest)) recent_.pop_front();
}

// ---- the send -------------------------------------------------------------------

core::Result<SendResponse> Client::SendFBMessage(const core::Context& ctx, const JID& to,
                                                 const pb::ConsumerApplication& message,
                                                 const pb::MessageApplication::Metadata* metadata,
                                                 const SendOptions& options) {
  // Builds the plaintext once, encrypts it for the current device lists, then loops over sending
  // and the server's answer. The ciphertexts outlive a round: a busy answer resends them
  // unchanged, a stale one replaces only those whose device or key is new.
  if (core::Error e = ctx.Err()) return e;
  if (!ValidMessageID(options.ID)) return core::Error::New("invalid message id");
  if (to.user.empty() || to.server != kMessengerServer)
    return core::Error::Format("cannot send to {}: only one-to-one Messenger chats", to.String());
  const JID chat = to.UserJID();

  // The plaintext: MessageApplication(ConsumerApplication), the exact
  // inverse of what a receiver decodes (section 8.1).
  pb::MessageApplication app;
  auto consumer = proto::EncodeSubProtocol(message);
  if (!consumer.ok()) return consumer.error();
  *app.mutable_payload()->mutable_consumerapplication() = std::move(*consumer);
  if (metadata) *app.mutable_metadata() = *metadata;
  // The same limit DecodeApplication applies on receipt, checked before anything is encrypted or
  // sent.
  if (app.ByteSizeLong() > kMaxApplication) return core::Error::New("message too large");
  auto sp = proto::EncodeSubProtocol(app);
  if (!sp.ok()) return sp.error();
  wire::DevicePlaintext dp;
  dp.set_version(1);
  *dp.mutable_application() = std::move(*sp);
  // Serialised twice, and the order matters: the recipient's copy is taken before the destination
  // is set, our own devices' copy after it, so that they learn which chat the message belongs to.
  std::string plain = dp.SerializeAsString();
  dp.set_destination(chat.String());
  std::string own_plain = dp.SerializeAsString();
  // Declared after both strings, so it is destroyed before them and clears them on every return
  // path below.
  struct Wipe {
    std::string& a;
    std::string& b;
    ~Wipe() {
      SecureWipe(a);
      SecureWipe(b);
    }
  } wipe{plain, own_plain};

  const std::optional<JID> own = store_->WithLiveDevice([](Device& d) { return d.id; });
  if (!own) return core::Error::New("device is not registered");
  auto conn = current();
  if (!conn || conn->Closed()) return notTransmitted(ErrNotConnected());

  // Targets: every device of the recipient, every other device of ours.
  auto targetsNow = [&]() -> core::Result<std::vector<Target>> {
    // When the chat is our own account both names are the same map key, so its devices are listed
    // once. With two recipient devices and three of ours, this one included, the result is four
    // targets.
    auto lists = deviceLists(ctx, *conn, {chat, own->UserJID()});
    if (!lists.ok()) return lists.error();
    auto rl = lists->find(chat);
    if (rl == lists->end() || rl->second.empty()) return core::Error::New("recipient has no E2EE devices");
    std::vector<Target> out;
    for (const auto& [user, devices] : *lists)
      for (const auto& [n, key] : devices) {
        JID d{user.user, 0, n, user.server};
        if (d == *own) continue;
        out.push_back({d, key});
      }
    // A note to our own account with no other device of ours has nobody to go to.
    if (out.empty()) return core::Error::New("recipient has no E2EE devices");
    if (out.size() > kMaxParticipants) return core::Error::New("too many devices");
    return out;
  };
  auto targets = targetsNow();
  // A context that has ended often shows up as some other failure, so its own error takes
  // precedence.
  if (!targets.ok()) return ctx.Err() ? ctx.Err() : targets.error();
  auto cts = encryptTo(ctx, *conn, *targets, plain, own_plain, *own);
  if (!cts.ok()) return ctx.Err() ? ctx.Err() : cts.error();

  int stale = 0, busy = 0;
  for (;;) {
    // Rebuilt each round because Request consumes the stanza; the ciphertexts are copied in, which
    // leaves cts intact for another attempt.
    wire::Stanza st;
    auto* ms = st.mutable_messagesend();
    ms->set_messageid(options.ID);
    ms->set_chat(chat.String());
    for (const auto& [dev, ct] : *cts) {
      auto* p = ms->add_participants();
      p->set_device(dev.String());
      p->set_type(static_cast<wire::CiphertextType>(ct.first));
      p->set_ciphertext(ct.second);
    }
    if (!options.MediaHandle.empty()) ms->set_mediahandle(options.MediaHandle);

    // Decides how a failure is reported: still false means the caller can treat the message as not
    // sent, true means only the answer is missing and the message may have arrived.
    bool written = false;
    auto r = conn->Request(ctx, std::move(st), kSendName, &written);
    if (!r.ok()) {
      if (core::Error e = ctx.Err()) return e;
      if (!written) return notTransmitted(r.error());
      return unacknowledged(r.error());
    }
    if (!r->has_error()) {
      // Remembered only after the server accepted the message, with a re-send count of zero for
      // each device that got a ciphertext. A retry receipt from any other device finds no entry.
      RecentSend sent;
      sent.id = options.ID;
      sent.chat = chat;
      sent.plain = plain;
      sent.at = core::SteadyClock::now();
      for (const auto& [dev, ct] : *cts) sent.participants[dev] = 0;
      rememberSend(std::move(sent));
      return SendResponse{r->messagesendresult().servertimestampms(), options.ID};
    }
    const wire::Error& err = r->error();
    const std::string text = err.text().substr(0, 256);
    if (err.code() == 409) {
      // Stale devices: nothing was delivered. Same id, new lists; the
      // ciphertexts of unchanged devices are reused (their ratchet step is
      // already committed).
      if (stale++ >= kStaleRetries) return core::Error::New("device list changed during send");
      // Both lists are dropped before those in the answer are taken in; the other way round would
      // discard them. targetsNow then queries only for what is still missing.
      forgetDeviceList(chat);
      forgetDeviceList(own->UserJID());
      for (const auto& ud : err.devicelists())
        if (core::Error e = acceptDeviceList(ud)) return e;
      auto next = targetsNow();
      if (!next.ok()) return ctx.Err() ? ctx.Err() : next.error();
      Ciphertexts kept;
      std::vector<Target> fresh;
      for (const Target& t : *next) {
        // If the old targets were A, B and C and the new ones are A, B with another key, and D,
        // then A keeps its ciphertext, B and D are encrypted now and C falls away.
        auto old = std::find(targets->begin(), targets->end(), t);
        if (old != targets->end() && cts->count(t.device))
          kept[t.device] = std::move((*cts)[t.device]);
        else
          fresh.push_back(t);
      }
      if (!fresh.empty()) {
        auto more = encryptTo(ctx, *conn, fresh, plain, own_plain, *own);
        if (!more.ok()) return ctx.Err() ? ctx.Err() : more.error();
        for (auto& [d, ct] : *more) kept[d] = std::move(ct);
      }
      *cts = std::move(kept);
      // Must change together with cts, since a further 409 compares the next lists against this
      // set.
      targets = std::move(next);
      continue;
    }
    if (err.code() == 429 || err.code() == 503) {
      if (busy++ >= kBusyRetries) return core::Error::Format("message send refused: {} {}", err.code(), text);
      // The server chooses the pause, but it is capped at kRequestTimeout. The wait ends early
      // with the context's error if that is done first.
      const auto wait = std::min<core::Duration>(std::chrono::milliseconds(err.retryafterms()), kRequestTimeout);
      if (ctx.WaitFor(wait)) return ctx.Err();
      continue;
    }
    return core::Error::Format("message send refused: {} {}", err.code(), text);
  }
}

// ---- retry receipts ------------------------------------------------------------------

void Client::handleRetryReceipt(Live& live, const wire::ReceiptDelivery& r) {
  // Re-encrypts a remembered message for the one device that could not read it. Nothing is
  // returned: a receipt that matches no remembered send is dropped quietly, failures are logged,
  // and the loop moves on to the next id.
  auto device = ParseJID(r.senderdevice());
  if (!device.ok() || r.retrycount() < 1 || r.retrycount() > kMaxResends) return;
  const std::optional<JID> own = store_->WithLiveDevice([](Device& d) { return d.id; });
  if (!own) return;
  for (const auto& id : r.messageids()) {
    std::shared_ptr<RecentSend> sent;
    {
      std::lock_guard lk(recent_mu_);
      // No early exit, so if an id was used more than once the most recent send wins. The age is
      // tested again below because old entries stay until the next send evicts them.
      for (auto& s : recent_)
        if (s->id == id) sent = s;
      if (!sent || core::SteadyClock::now() - sent->at > kRecentFor) continue;
      auto p = sent->participants.find(*device);
      if (p == sent->participants.end() || p->second >= kMaxResends) continue;
      // Counted under the lock and before any network work, so simultaneous receipts cannot exceed
      // the limit; an attempt that fails later still uses one up.
      ++p->second;
    }
    const core::Context& ctx = live.conn->Ctx();
    auto lists = deviceLists(ctx, *live.conn, {device->UserJID()});
    if (!lists.ok()) {
      log_->Warn("Failed to re-send %s: %v", WALogArgs(id, lists.error()));
      continue;
    }
    // An unknown user yields an empty map here, so a device that has since left the list is passed
    // over by the lookup below.
    const auto& devices = (*lists)[device->UserJID()];
    auto key = devices.find(device->device);
    if (key == devices.end()) continue;
    std::string plain, own_plain;
    {
      std::lock_guard lk(recent_mu_);
      plain = sent->plain;
    }
    wire::DevicePlaintext dp;
    // For another user's device own_plain stays empty, and encryptTo does not pick it.
    if (device->user == own->user && dp.ParseFromString(plain)) {
      dp.set_destination(sent->chat.String());
      own_plain = dp.SerializeAsString();
    }
    // A fresh session from a fresh bundle: the device could not use the old one.
    auto cts = encryptTo(ctx, *live.conn, {Target{*device, key->second}}, plain, own_plain, *own, true);
    SecureWipe(plain);
    SecureWipe(own_plain);
    if (!cts.ok()) {
      log_->Warn("Failed to re-send %s: %v", WALogArgs(id, cts.error()));
      continue;
    }
    wire::Stanza st;
    auto* ms = st.mutable_messagesend();
    ms->set_messageid(id);
    ms->set_chat(sent->chat.String());
    // Names the single device this stanza is for; the id and chat are those of the original
    // message.
    ms->set_resendfor(device->String());
    for (const auto& [dev, ct] : *cts) {
      auto* p = ms->add_participants();
      p->set_device(dev.String());
      p->set_type(static_cast<wire::CiphertextType>(ct.first));
      p->set_ciphertext(ct.second);
    }
    // The answer is not awaited and only a refusal is logged. The id is captured by value because
    // the loop variable is gone by the time the callback runs.
    live.conn->RequestAsync(std::move(st), kSendName, [this, id](core::Result<wire::Stanza> a) {
      if (!a.ok() || a->has_error()) log_->Warn("Re-send of %s was not accepted", WALogArgs(id));
    });
  }
}

// ---- presence and keys -----------------------------------------------------------------

core::Error Client::SendChatPresence(const core::Context& ctx, std::string_view state, std::string_view media,
                                     const JID& chat) {
  // Arguments are checked before the connection is looked up. An empty media is valid and is sent
  // as an empty field. Send is used instead of Request, so success does not mean the server
  // answered.
  if (state != "composing" && state != "paused") return core::Error::Format("invalid chat presence state {:?}", state);
  if (!media.empty() && media != "audio") return core::Error::Format("invalid chat presence media {:?}", media);
  if (chat.user.empty()) return core::Error::New("chat presence needs a chat");
  auto conn = current();
  if (!conn || conn->Closed()) return ErrNotConnected();
  wire::Stanza st;
  auto* p = st.mutable_chatpresence();
  p->set_chat(chat.String());
  p->set_state(std::string(state));
  p->set_media(std::string(media));
  return conn->Send(ctx, std::move(st));
}

pb::WACommon::MessageKey Client::BuildMessageKey(const JID& chat, const std::optional<JID>& sender,
                                                 std::string_view id) const {
  // Without a registered device, an empty JID stands in for our own user, so a key is still built.
  const std::optional<JID> own = store_->WithLiveDevice([](Device& d) { return d.id; });
  return e2ee::BuildMessageKey(chat, sender, id, own ? own->UserJID() : JID{});
}

}  // namespace corvane::e2ee::client
