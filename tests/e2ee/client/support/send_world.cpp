/*
 * Plays the other devices for send tests by installing a handler on TestChatServer. Device-list
 * and bundle queries are answered from the added parties; each messageSend is checked against
 * their current devices, decrypted with their own signal stores and recorded. A script decides,
 * one entry per send, whether it is accepted, refused or left unanswered. The handler runs on the
 * server's connection threads and holds mu_ throughout, as do the setters and observers called by
 * the test.
 */
#include "e2ee/client/support/send_world.h"

#include "e2ee/proto/icdc.pb.h"

namespace corvane::e2ee::testing {

namespace wire = pb::wire;

namespace {
const core::Context kBg = core::Context::Background();
std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
}  // namespace

// Gives the device its JID and commits it before the signal store opens on it. The signal store is
// built over *store, so the two belong together. A failed commit aborts, as a constructor has no
// error to return.
Party::Party(JID j) : jid(std::move(j)) {
  store = std::move(newFreshInMemoryDeviceStore(SystemRandom()).value());
  store->WithLiveDevice([&](Device& d) { d.id = jid; });
  if (store->CommitLiveDevice(kBg)) std::abort();
  ss = std::move(signal::SignalStore::New(*store).value());
  identity = store->LiveDeviceCopy().identity_key;
}

SendWorld::SendWorld(TestChatServer& server, JID self, Key32 self_key)
    : server_(server), self_(std::move(self)), self_key_(self_key) {
  // The handler keeps a raw `this` and replaces any earlier one; this object must outlive the
  // server's use of it.
  server_.SetHandler([this](const wire::Stanza& in, wire::Stanza& out) { return handle(in, out); });
}

// Borrows the pointer, so the party must live until it is removed. Order matters: the first party
// added for a user signs that user's list.
void SendWorld::Add(Party* p) {
  std::lock_guard lk(mu_);
  parties_.push_back(p);
}
void SendWorld::Remove(const JID& device) {
  std::lock_guard lk(mu_);
  std::erase_if(parties_, [&](Party* p) { return p->jid == device; });
}
// Appends to what is left of the script; once it runs out, sends are accepted.
void SendWorld::Script(std::vector<Next> next) {
  std::lock_guard lk(mu_);
  script_.insert(script_.end(), next.begin(), next.end());
}
void SendWorld::SetDecrypt(bool on) {
  std::lock_guard lk(mu_);
  decrypt_ = on;
}
std::vector<Received> SendWorld::Got() const {
  std::lock_guard lk(mu_);
  return got_;
}
std::vector<wire::MessageSend> SendWorld::Sends() const {
  std::lock_guard lk(mu_);
  return sends_;
}
size_t SendWorld::SendCount() const {
  std::lock_guard lk(mu_);
  return send_count_;
}
std::vector<wire::ChatPresence> SendWorld::Presence() const {
  std::lock_guard lk(mu_);
  return presence_;
}
int SendWorld::ListQueries() const {
  std::lock_guard lk(mu_);
  return list_queries_;
}
int SendWorld::BundleQueries() const {
  std::lock_guard lk(mu_);
  return bundle_queries_;
}
// Failed decryptions, bad padding and bad re-sends are collected here without refusing the send,
// so a test has to look at them itself.
std::vector<std::string> SendWorld::Faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}
bool SendWorld::Dropping() const {
  std::lock_guard lk(mu_);
  return drop_;
}

// The account's list: every device's key, signed by the first.
wire::UserDevices SendWorld::ListOf(const JID& user) const {
  pb::ICDCIdentityList list;
  // One counter serves all users and rises on each call, so the two lists in a 409 answer carry
  // different numbers, such as 7 and 8.
  list.set_seq(++seq_);
  wire::UserDevices ud;
  ud.set_user(user.String());
  const KeyPair* signer = nullptr;
  for (Party* p : parties_) {
    if (p->jid.UserJID() != user) continue;
    if (!signer) signer = &p->identity;
    list.add_devices(str(p->identity.pub));
    auto* d = ud.add_devices();
    d->set_devicenumber(p->jid.device);
    d->set_identitykey(str(p->identity.pub));
  }
  // No party, no private key to sign with: the result has no devices. This also holds for the
  // client's own account while it has no other device.
  if (!signer) return ud;
  if (user == self_.UserJID()) {
    // The client's own device is on its account's list too.
    list.add_devices(str(self_key_));
    auto* d = ud.add_devices();
    d->set_devicenumber(self_.device);
    d->set_identitykey(str(self_key_));
  }
  // The signer is the first matching party, and its key was the first one added.
  list.set_signingdeviceindex(0);
  pb::SignedICDCIdentityList sl;
  sl.set_details(list.SerializeAsString());
  // Signs the serialized bytes stored in details, so a verifier must check those and not a
  // re-encoding.
  auto sig = SignXEdDSA(signer->priv,
                        {reinterpret_cast<const uint8_t*>(sl.details().data()), sl.details().size()});
  sl.set_signature(str(*sig));
  ud.set_signedlist(sl.SerializeAsString());
  return ud;
}

Party* SendWorld::find(const std::string& device) {
  for (Party* p : parties_)
    if (p->jid.String() == device) return p;
  return nullptr;
}

bool SendWorld::handle(const wire::Stanza& in, wire::Stanza& out) {
  std::lock_guard lk(mu_);
  switch (in.body_case()) {
    case wire::Stanza::kDeviceListQuery:
      ++list_queries_;
      for (const auto& u : in.devicelistquery().users()) {
        auto ud = ListOf(*ParseJID(u));
        if (ud.devices_size()) *out.mutable_devicelists()->add_users() = ud;
      }
      // Sets the body even when no user was known; with an empty `out` the server would send
      // nothing.
      out.mutable_devicelists();
      return true;
    case wire::Stanza::kBundleQuery:
      ++bundle_queries_;
      out.mutable_bundles();
      for (const auto& d : in.bundlequery().devices()) {
        Party* p = find(d);
        // Devices that are not known are left out of the answer.
        if (!p) continue;
        auto b = p->ss->LocalBundle(kBg, p->jid.device);
        auto* wb = out.mutable_bundles()->add_bundles();
        wb->set_device(d);
        wb->set_registrationid(b->registration_id);
        wb->set_identitykey(str(b->identity_key));
        wb->mutable_signedprekey()->set_keyid(b->signed_pre_key_id);
        wb->mutable_signedprekey()->set_publickey(str(b->signed_pre_key_pub));
        wb->mutable_signedprekey()->set_signature(str(b->signed_pre_key_signature));
        wb->mutable_prekey()->set_keyid(*b->pre_key_id);
        wb->mutable_prekey()->set_publickey(str(b->pre_key_pub));
      }
      return true;
    case wire::Stanza::kChatPresence:
      // `out` stays empty, so presence gets no reply.
      presence_.push_back(in.chatpresence());
      return true;
    case wire::Stanza::kMessageSend:
      return messageSend(in, out);
    default:
      return false;
  }
}

bool SendWorld::messageSend(const wire::Stanza& in, wire::Stanza& out) {
  const wire::MessageSend& m = in.messagesend();
  ++send_count_;
  if (sends_.size() < 10000) sends_.push_back(m);
  Next next = Next::kAccept;
  if (!script_.empty()) {
    // Consumed before any check: a kBusy entry is spent even if this send is answered with 409 for
    // its participants.
    next = script_.front();
    script_.pop_front();
  }
  // Participants: exactly the current devices of the chat's user and our
  // other ones (else 409 with the lists), as the server checks.
  const JID chat = *ParseJID(m.chat());
  std::set<std::string> want, named;
  // The sending device itself is not expected unless it was added as a party.
  for (Party* p : parties_)
    if (p->jid.UserJID() == chat || p->jid.UserJID() == self_.UserJID()) want.insert(p->jid.String());
  for (const auto& p : m.participants()) named.insert(p.device());
  // A bad re-send is noted as a fault and processing goes on; kStale has no effect on re-sends.
  if (m.has_resendfor()) {
    // A re-send goes to the one device that asked, under an accepted id.
    if (named != std::set<std::string>{m.resendfor()} || !accepted_.count(m.messageid()))
      faults_.push_back("bad re-send of " + m.messageid());
  } else if (named != want || next == Next::kStale) {
    out.mutable_error()->set_code(409);
    out.mutable_error()->set_text("stale device list");
    *out.mutable_error()->add_devicelists() = ListOf(chat);
    *out.mutable_error()->add_devicelists() = ListOf(self_.UserJID());
    return true;
  }
  // These refusals return before decryption, so no ratchet moves and the same ciphertext can still
  // be decrypted when sent again.
  if (next == Next::kBusy || next == Next::kUnavailable) {
    out.mutable_error()->set_code(next == Next::kBusy ? 429 : 503);
    out.mutable_error()->set_text("slow down");
    out.mutable_error()->set_retryafterms(5);
    return true;
  }
  if (next == Next::kRefuse) {
    out.mutable_error()->set_code(403);
    out.mutable_error()->set_text("not allowed");
    return true;
  }
  for (const auto& p : m.participants()) {
    if (!decrypt_) break;
    Party* party = find(p.device());
    const auto type = p.type() == wire::PKMSG ? signal::MessageType::kPreKeyMessage : signal::MessageType::kMessage;
    auto pt = party->ss->Decrypt(kBg, self_, type,
                                 {reinterpret_cast<const uint8_t*>(p.ciphertext().data()), p.ciphertext().size()});
    if (!pt.ok()) {
      faults_.push_back(p.device() + ": " + pt.error().Text());
      continue;
    }
    // Padding: N bytes of value N, 1..16, checked here independently.
    const uint8_t n = pt->back();
    bool padded = n >= 1 && n <= 16 && n <= pt->size();
    // If n exceeds the size, the start index wraps, but padded is then false and the loop does not
    // run. For 16 bytes ending in 03 03 03, indexes 13 to 15 are checked and the first 13 bytes
    // are parsed.
    for (size_t i = pt->size() - n; padded && i < pt->size(); ++i) padded = (*pt)[i] == n;
    Received r{m.messageid(), m.chat(), party->jid, p.type(), p.ciphertext(), {}};
    if (!padded || !r.plain.ParseFromArray(pt->data(), static_cast<int>(pt->size() - n))) {
      faults_.push_back(p.device() + ": not a padded DevicePlaintext");
      continue;
    }
    got_.push_back(std::move(r));
  }
  // The parties have received the message, yet the client gets no answer and the id is not marked
  // accepted.
  if (next == Next::kStall) return true;
  if (next == Next::kDrop) {
    // Only raises the flag that Dropping() reports; cutting the connection is left to the test.
    drop_ = true;
    return true;
  }
  accepted_.insert(m.messageid());
  // Counts refused sends too, so times rise strictly but may skip: the third send gets
  // 1'700'000'000'003.
  out.mutable_messagesendresult()->set_servertimestampms(1'700'000'000'000 + static_cast<int64_t>(send_count_));
  return true;
}

}  // namespace corvane::e2ee::testing
