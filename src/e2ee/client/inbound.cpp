// The inbound worker of one connection: the server's pushes one at a time
// and in order, with the no-loss, no-double rule for deliveries (a
// delivery is acknowledged only after its event was handed over and its
// decryption committed; the commit happens only after the hand-over).
#include <chrono>
#include <optional>

#include <google/protobuf/unknown_field_set.h>

#include "e2ee/client/client.h"
#include "e2ee/client/payload.h"
#include "e2ee/signal/signal_store.h"

namespace corvane::e2ee::client {

namespace wire = pb::wire;

namespace {

constexpr auto kSlowPush = std::chrono::seconds(5);
constexpr auto kPingInterval = std::chrono::seconds(20);
constexpr auto kWatchTick = std::chrono::seconds(1);

// The hand-over was refused: abandon the batch (nothing committed).
const core::Error& errNotHandedOver() {
  static const core::Error& e = core::Error::Sentinel("event not handed over");
  return e;
}

// The names serve log lines and the slow-push watch. A kind without a case of its own is shown as
// "unknown".
std::string_view pushName(const wire::Stanza& st) {
  switch (st.body_case()) {
    case wire::Stanza::kMessageDelivery:
      return "messageDelivery";
    case wire::Stanza::kReceiptDelivery:
      return "receiptDelivery";
    case wire::Stanza::kDeviceListNotice:
      return "deviceListNotice";
    case wire::Stanza::kChatPresenceDelivery:
      return "chatPresenceDelivery";
    case wire::Stanza::kPreKeyLow:
      return "preKeyLow";
    case wire::Stanza::kOfflineComplete:
      return "offlineComplete";
    case wire::Stanza::kLoginResult:
      return "loginResult";
    default:
      return "unknown";
  }
}

std::string durationText(core::Duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Errors of libsignal that mean "this ciphertext cannot be decrypted" (as
// opposed to a store that could not run the operation).
bool isDecryptionFailure(const core::Error& e) {
  // A duplicate message is not among these: handleDelivery takes it as already done and
  // acknowledges it without an event or a retry receipt.
  return core::Is(e, signal::ErrNoSession()) || core::Is(e, signal::ErrInvalidMessage()) ||
         core::Is(e, signal::ErrMissingPreKey()) || core::Is(e, signal::ErrInvalidKey()) ||
         core::Is(e, signal::ErrUntrustedIdentity());
}

// The queueID of a push of a kind this client does not know: field 1
// (varint) of the unknown body, so that a queue never sticks on it.
std::optional<uint64_t> unknownPushQueueID(const wire::Stanza& st) {
  // Protobuf keeps fields it has no definition for, so the body of a newer push kind can still be
  // searched here. Each length-delimited field is tried as a message and the first one holding a
  // varint in field 1 wins. A body with the bytes 08 07, for example, is field 1 with value 7, so
  // queue ID 7 is returned.
  const google::protobuf::UnknownFieldSet& unknown = st.GetReflection()->GetUnknownFields(st);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const google::protobuf::UnknownField& f = unknown.field(i);
    if (f.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) continue;
    google::protobuf::UnknownFieldSet body;
    // A string or bytes field can fail to parse as a message. It is passed over and the search
    // goes on.
    if (!body.ParseFromString(f.length_delimited())) continue;
    for (int j = 0; j < body.field_count(); ++j)
      if (body.field(j).number() == 1 && body.field(j).type() == google::protobuf::UnknownField::TYPE_VARINT)
        return body.field(j).varint();
  }
  return std::nullopt;
}

}  // namespace

bool Client::handedOver(const std::string& k) {
  std::lock_guard lk(dedupe_mu_);
  return handed_over_.count(k) != 0;
}

// Remembers the key of a delivery whose event was handed over. The set answers lookups and the
// deque keeps the order of insertion, so both must hold the same keys. Once the limit is passed
// the oldest key goes: with a limit of 3, adding a, b, c and d drops a.
void Client::markHandedOver(std::string k) {
  std::lock_guard lk(dedupe_mu_);
  // A key already present keeps its place. Pushing it a second time would put it in the deque
  // twice, and evicting the first copy would then remove it from the set too early.
  if (!handed_over_.insert(k).second) return;
  handed_order_.push_back(std::move(k));
  while (handed_order_.size() > kHandedOverKeys) {
    handed_over_.erase(handed_order_.front());
    handed_order_.pop_front();
  }
}

// Pops pushes until the queue ends or the connection closes and finishes each one before taking
// the next, which is what keeps them in order. The kind and start time are put in `live` under its
// mutex so that pingLoop can report a push that is still running.
void Client::workerLoop(std::shared_ptr<Live> live, uint32_t login_pre_keys) {
  // The login told how many pre-keys the server still holds, so a low stock is refilled before the
  // first push is handled.
  if (login_pre_keys < kPreKeyRefillBelow) refillPreKeys(*live, login_pre_keys);
  Connection::PushQueue& q = live->conn->Pushes();
  while (auto st = q.Pop()) {
    if (live->conn->Closed()) break;  // what is left is redelivered
    const auto start = core::SteadyClock::now();
    {
      std::lock_guard lk(live->mu);
      live->handling = std::string(pushName(*st));
      live->handling_since = start;
      live->slow_logged = false;
    }
    handlePush(*live, *st);
    const auto took = core::SteadyClock::now() - start;
    {
      std::lock_guard lk(live->mu);
      // An empty name means that no push is running. Without this step pingLoop would go on
      // measuring a push that has already finished.
      live->handling.clear();
    }
    if (live->conn->Closed())
      log_->Warn("Closing handler queue loop in the middle of handling %s", WALogArgs(pushName(*st)));
    // This reports the total once the push is done, while pingLoop reports during the run. A push
    // that takes 7 s can therefore be logged twice.
    if (took > kSlowPush) log_->Warn("Node handling took %s for %s", WALogArgs(durationText(took), pushName(*st)));
  }
}

// Wakes once per tick to look for a slow push and sends a ping when 20 s have passed since the
// last one was due to start. A failed ping closes the connection with the error as its cause and
// ends the loop.
void Client::pingLoop(std::shared_ptr<Live> live) {
  const core::Context& ctx = live->conn->Ctx();
  auto next_ping = core::SteadyClock::now() + kPingInterval;
  while (!ctx.WaitFor(kWatchTick)) {
    // A push still being handled after 5 s is logged once, while it runs.
    {
      std::lock_guard lk(live->mu);
      const auto running = core::SteadyClock::now() - live->handling_since;
      if (!live->handling.empty() && !live->slow_logged && running > kSlowPush) {
        live->slow_logged = true;
        log_->Warn("Node handling is taking long for %s (started %s ago)",
                   WALogArgs(live->handling, durationText(running)));
      }
    }
    if (core::SteadyClock::now() < next_ping) continue;
    // The next time is set before the request is made, so the interval runs from the start of one
    // ping to the start of the next and does not grow by the time the answer takes.
    next_ping = core::SteadyClock::now() + kPingInterval;
    wire::Stanza ping;
    ping.mutable_ping();
    auto r = live->conn->Request(ctx, std::move(ping), "ping");
    if (!r.ok()) {
      live->conn->Close(core::Error::Wrap(r.error(), "keep-alive"));
      return;
    }
  }
}

// Tells the server that it may drop one queued item. A send that fails is just logged, so the item
// can arrive again and the handlers must cope with seeing it twice.
void Client::ack(Live& live, uint64_t queue_id) {
  wire::Stanza st;
  st.mutable_deliveryack()->add_queueids(queue_id);
  if (core::Error e = live.conn->Send(live.conn->Ctx(), std::move(st)))
    log_->Warn("Failed to acknowledge delivery %d: %v", WALogArgs(queue_id, e));
}

// Sends each push to its handler by kind. Kinds that carry a queue ID are acknowledged after their
// work is done, while presence, low pre-key and offline-complete pushes are handled here without
// any acknowledgement.
void Client::handlePush(Live& live, wire::Stanza& st) {
  switch (st.body_case()) {
    case wire::Stanza::kMessageDelivery:
      handleDelivery(live, st.messagedelivery());
      return;
    case wire::Stanza::kReceiptDelivery:
      handleReceipt(live, st.receiptdelivery());
      return;
    case wire::Stanza::kDeviceListNotice: {
      const auto& n = st.devicelistnotice();
      auto user = ParseJID(n.user());
      // The cached list is stale: the next send reads it again.
      if (user.ok()) forgetDeviceList(*user);
      if (user.ok()) emit(DeviceListChanged{user->UserJID()});
      else
        log_->Warn("Ignoring device list notice with invalid user: %v", WALogArgs(user.error()));
      // The notice is acknowledged even when its user does not parse, because a redelivery would
      // carry the same text and fail again.
      if (n.has_queueid()) ack(live, n.queueid());
      return;
    }
    case wire::Stanza::kChatPresenceDelivery: {
      const auto& p = st.chatpresencedelivery();
      auto chat = ParseJID(p.chat());
      auto sender = ParseJID(p.sender());
      if (!chat.ok() || !sender.ok() || (p.state() != "composing" && p.state() != "paused") ||
          (!p.media().empty() && p.media() != "audio")) {
        log_->Warn("Ignoring malformed chat presence", {});
        return;
      }
      emit(ChatPresence{*chat, sender->UserJID(), p.state(), p.media()});
      return;
    }
    case wire::Stanza::kPreKeyLow:
      refillPreKeys(live, st.prekeylow().count());
      return;
    case wire::Stanza::kOfflineComplete:
      emit(OfflineSyncCompleted{st.offlinecomplete().count(), st.offlinecomplete().dropped()});
      return;
    default:
      // A push with an ID expects an answer and gets an error with code 501. One without an ID may
      // sit in a queue, so its queue ID is looked up and acknowledged instead.
      if (st.has_id()) {
        // A request of a kind this client does not know.
        wire::Stanza answer;
        answer.set_replyto(st.id());
        answer.mutable_error()->set_code(501);
        answer.mutable_error()->set_text("unknown request");
        (void)live.conn->Send(live.conn->Ctx(), std::move(answer));
      }
      log_->Warn("Ignoring push of unknown kind %s", WALogArgs(pushName(st)));
      if (!st.has_id()) {
        if (auto q = unknownPushQueueID(st)) ack(live, *q);
      }
      return;
  }
}

void Client::handleReceipt(Live& live, const wire::ReceiptDelivery& r) {
  auto chat = ParseJID(r.chat());
  auto sender = ParseJID(r.sender());
  // The JIDs must both parse before they are dereferenced below, and a receipt must name 1 to 256
  // messages. A single invalid message ID rejects the whole receipt.
  bool ok = chat.ok() && sender.ok() && r.messageids_size() >= 1 && r.messageids_size() <= 256;
  for (const auto& id : r.messageids()) ok = ok && ValidMessageID(id);
  if (!ok) {
    log_->Warn("Ignoring malformed receipt", {});
  } else if (r.type() != "retry") {
    // The event uses an empty type for delivery receipts, so the wire text "delivery" is mapped to
    // that and other types pass through unchanged.
    Receipt ev{*chat, sender->UserJID(), {r.messageids().begin(), r.messageids().end()},
               r.type() == "delivery" ? std::string() : r.type(), r.timestampms()};
    emit(ev);
  } else {
    // Retry receipts are for the sender's re-send; never an event.
    handleRetryReceipt(live, r);
  }
  // All three outcomes end here, so a malformed receipt is also removed from the queue.
  if (r.has_queueid()) ack(live, r.queueid());
}

// Asks the sending device to send a message again after it could not be decrypted. The chat is the
// sender's user JID, but the receipt is addressed to the exact device, and it carries this
// device's registration ID. The request is asynchronous and its answer is dropped, so the worker
// does not wait for it.
void Client::sendRetryReceipt(Live& live, const JID& sender, const wire::MessageDelivery& d) {
  auto reg = store_->WithLiveDevice([](Device& dev) { return dev.registration_id; });
  wire::Stanza st;
  auto* rs = st.mutable_receiptsend();
  rs->set_chat(sender.UserJID().String());
  rs->add_messageids(d.messageid());
  rs->set_type("retry");
  rs->set_to(sender.String());
  rs->set_retrycount(1);
  rs->set_registrationid(reg);
  live.conn->RequestAsync(std::move(st), "receipt", [](core::Result<wire::Stanza>) {});
}

// Takes one delivery through checking, decryption, hand-over, commit and acknowledgement.
// Decryption and hand-over run inside one store batch, and the result of that batch decides what
// follows. An acknowledgement is sent when the delivery is finished or can never be used. A return
// without one leaves it queued on the server, to be tried again.
void Client::handleDelivery(Live& live, const wire::MessageDelivery& d) {
  if (!d.has_queueid()) {
    log_->Warn("Ignoring delivery without queue id", {});
    return;
  }
  auto checked = CheckDelivery(d);
  if (!checked.ok()) {
    // The sender may be the very part that is malformed. The event then carries a default JID, and
    // an invalid message ID is replaced by an empty string.
    JID sender;
    if (auto s = ParseJID(d.sender()); s.ok()) sender = *s;
    emit(UndecryptableMessage{sender, ValidMessageID(d.messageid()) ? d.messageid() : std::string(),
                              checked.error().Text()});
    // A delivery that fails these checks would fail them again, so it is taken off the queue.
    ack(live, d.queueid());
    return;
  }
  signal::SignalStore* ss = signalStore();
  if (!ss) return;  // not acknowledged: redelivered to a working store
  std::optional<JID> own = store_->WithLiveDevice([](Device& dev) { return dev.id; });
  if (!own) return;
  const CheckedDelivery& c = *checked;
  const std::string key = DeliveryKey(d);
  const bool from_own_account = c.sender.user == own->user;

  // What the batch found.
  std::string undecryptable;  // decrypted, but unusable: commit, raise, ack
  bool emitted = false;
  std::optional<MessengerMessage> msg;

  auto run = [&](signal::SignalBatch& b) -> core::Error {
    // The batch can be run a second time after an identity change was confirmed, so results of the
    // first run are cleared here.
    undecryptable.clear();
    emitted = false;
    msg.reset();
    std::optional<wire::DevicePlaintext> pairwise;
    JID chat = c.chat;
    if (c.pairwise_type) {
      auto pt = b.Decrypt(c.sender, static_cast<signal::MessageType>(*c.pairwise_type),
                          {reinterpret_cast<const uint8_t*>(d.pairwise().ciphertext().data()),
                           d.pairwise().ciphertext().size()});
      if (!pt.ok()) return pt.error();
      auto dp = DecodeDevicePlaintext(*pt);
      if (!dp.ok()) {
        // Returning success with this text set means that decryption worked but the content is
        // unusable. The batch then commits the advanced session state, and the event is raised
        // afterwards, outside the batch.
        undecryptable = dp.error().Text();
        return core::Error();
      }
      pairwise = std::move(*dp);
      // Without a group ciphertext this is a one-to-one message and its chat must be worked out. A
      // copy from one of the user's own devices names the chat in its destination, while for
      // another account the chat is the sender. A destination set by another account is refused,
      // since it would place the message in a chat of that account's choosing.
      if (!d.has_groupciphertext()) {
        if (from_own_account) {
          if (!pairwise->has_destination()) {
            undecryptable = "copy from an own device without destination";
            return core::Error();
          }
          auto dest = ParseJID(pairwise->destination());
          if (!dest.ok()) {
            undecryptable = "invalid destination";
            return core::Error();
          }
          chat = *dest;
        } else {
          if (pairwise->has_destination()) {
            undecryptable = "destination from another account";
            return core::Error();
          }
          chat = c.sender.UserJID();
        }
      }
      // This comes before the group decryption because one delivery may bring both the sender key
      // and the first message that needs it.
      if (pairwise->has_senderkeydistribution()) {
        if (chat.server != kGroupServer) {
          undecryptable = "sender key outside a group";
          return core::Error();
        }
        const std::string& skd = pairwise->senderkeydistribution();
        if (core::Error e = b.ProcessSenderKeyDistribution(
                chat.String(), c.sender, {reinterpret_cast<const uint8_t*>(skd.data()), skd.size()}))
          return e;
      }
    }
    // The content is taken from the group plaintext when there is one and otherwise from the
    // pairwise plaintext, which may have carried no more than a sender key.
    const wire::DevicePlaintext* app_source = pairwise ? &*pairwise : nullptr;
    std::optional<wire::DevicePlaintext> group;
    if (d.has_groupciphertext()) {
      auto pt = b.GroupDecrypt(chat.String(), c.sender,
                               {reinterpret_cast<const uint8_t*>(d.groupciphertext().data()),
                                d.groupciphertext().size()});
      if (!pt.ok()) return pt.error();
      auto dp = DecodeDevicePlaintext(*pt);
      if (!dp.ok()) {
        undecryptable = dp.error().Text();
        return core::Error();
      }
      group = std::move(*dp);
      app_source = &*group;
    }
    // A delivery that just distributes a sender key ends here. It is committed and acknowledged,
    // with no event and no delivery receipt.
    if (!app_source || !app_source->has_application()) return core::Error();  // nothing to show
    auto app = DecodeApplication(app_source->application());
    if (!app.ok()) {
      undecryptable = app.error().Text();
      return core::Error();
    }
    // No step after this one sets `undecryptable`, so a delivery yields either a message or that
    // text, never both.
    msg.emplace();
    msg->info = MessageInfo{chat, c.sender.UserJID(), c.sender, c.message_id, d.servertimestampms()};
    msg->application = std::move(app->application);
    msg->envelope = std::move(app->envelope);
    // This happens when an earlier try handed the event over but its commit failed. The redelivery
    // decrypts again and skips the event, yet `msg` stays set, so the delivery receipt is still
    // sent.
    if (handedOver(key)) return core::Error();  // handed over before; the commit catches up
    HandlerResult hr;
    emit(*msg, &hr);
    if (!hr.handedOver) return errNotHandedOver();
    // The key is marked inside the batch, before the commit, so that a failed commit still leaves
    // a trace of the hand-over.
    markHandedOver(key);
    emitted = true;
    return core::Error();
  };

  core::Error err = ss->Batch(live.conn->Ctx(), run);
  // The batch is repeated once, and only if confirmIdentity accepted the new key. Otherwise the
  // error stays as it is and is treated below as a failed decryption.
  if (err && core::Is(err, signal::ErrUntrustedIdentity())) {
    // Only the server's verified device list may confirm a changed key.
    if (confirmIdentity(c.sender)) err = ss->Batch(live.conn->Ctx(), run);
  }
  if (!err) {
    if (!undecryptable.empty()) emit(UndecryptableMessage{c.sender, c.message_id, undecryptable});
    ack(live, d.queueid());
    if (msg) {
      wire::Stanza st;
      auto* rs = st.mutable_receiptsend();
      rs->set_chat(msg->info.chat.String());
      rs->add_messageids(c.message_id);
      rs->set_type("delivery");
      // In a group the chat alone does not say whose message is meant, so the receipt also names
      // its author.
      if (msg->info.chat.server == kGroupServer) rs->set_sender(c.sender.UserJID().String());
      live.conn->RequestAsync(std::move(st), "receipt", [](core::Result<wire::Stanza>) {});
    }
    (void)emitted;
    return;
  }
  if (core::Is(err, errNotHandedOver())) return;  // stays queued on the server
  if (core::Is(err, signal::ErrDuplicateMessage())) {
    ack(live, d.queueid());  // handed over and committed before
    return;
  }
  if (isDecryptionFailure(err)) {
    emit(UndecryptableMessage{c.sender, c.message_id, err.Text()});
    ack(live, d.queueid());
    // The failed ciphertext is acknowledged and will not come back, so getting the content depends
    // on the sender encrypting it anew.
    sendRetryReceipt(live, c.sender, d);
    return;
  }
  // The store could not run or commit: not acknowledged, redelivered.
  log_->Warn("Failed to commit delivery from %s: %v", WALogArgs(c.sender.String(), err));
}

// Tops the server's stock up to the upload maximum: if the maximum were 100 and the server held 8,
// it would ask for 92. A failure is logged and not retried here.
void Client::refillPreKeys(Live& live, uint32_t server_count) {
  if (server_count >= kPreKeyRefillBelow) return;
  auto r = UploadPreKeys(live.conn->Ctx(), kPreKeyUploadMax - server_count);
  if (!r.ok()) log_->Warn("Failed to upload pre-keys: %v", WALogArgs(r.error()));
}

core::Result<uint32_t> Client::UploadPreKeys(const core::Context& ctx, uint32_t count) {
  if (count == 0 || count > kPreKeyUploadMax) return core::Error::Format("pre-key upload of {} keys", count);
  // A second caller gets an error at once instead of waiting, so two uploads never run side by
  // side. The lock is held until the server has answered and also guards prekeys_exhausted_.
  std::unique_lock lk(prekey_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return core::Error::New("pre-key upload already under way");
  if (prekeys_exhausted_) return core::Error::New("pre-key ids exhausted");
  const uint64_t next = store_->NextPreKeyID();
  // The last ID of the batch is next + count - 1. With 5 keys starting 4 below the maximum, the
  // last ID equals the maximum and passes, while 6 keys do not. The sum is done in 64 bits, and
  // once the limit is hit later calls fail early.
  if (next + count - 1 > signal::kMaxPreKeyID) {
    prekeys_exhausted_ = true;
    log_->Error("Pre-key ids exhausted at %d; no more refills", WALogArgs(next));
    return core::Error::New("pre-key ids exhausted");
  }
  // Generated and committed before anything is sent: an uploaded key is
  // always in the store.
  auto keys = store_->GetOrGenPreKeys(ctx, count);
  if (!keys.ok()) return keys.error();
  wire::Stanza st;
  auto* up = st.mutable_prekeyupload();
  for (const PreKey& k : *keys) {
    auto* pk = up->add_prekeys();
    pk->set_keyid(k.key_id);
    pk->set_publickey(std::string(k.key_pair.pub.begin(), k.key_pair.pub.end()));
  }
  auto r = Request(ctx, std::move(st), "pre-key upload");
  if (!r.ok()) return r.error();
  return r->prekeycount().count();
}

}  // namespace corvane::e2ee::client
