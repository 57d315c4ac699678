// E2EE sending: text through SendMessage's E2EE branch, reactions, edits,
// unsends and typing, and the one-to-one thread the regular channel must
// know before a text goes out.
#include "bridge/e2ee_send.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "bridge/client.h"
#include "corvane/methods/epoch_id.h"
#include "corvane/socket/tasks.h"

namespace corvane::bridge {

using core::Error;
namespace pb = e2ee::pb;

namespace {

// A text quoted as Go's %q writes it: escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8, the rest as it is.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
    // take the ASCII branch.
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The remaining control characters have no short escape: byte 0x01 becomes \x01 and DEL
          // becomes \x7f.
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, shortest form, no surrogates, at most U+10FFFF.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Leads above 0xF4 could only encode values past U+10FFFF. Continuation bytes and the overlong
    // leads 0xC0 and 0xC1 have already been given length 0.
    if (c > 0xF4) len = 0;
    // The lead's payload bits start the code point and each continuation byte adds six: C3 A9
    // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // The length test comes before the loop, so a sequence cut off at the end of the text is never
    // read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0, an overlong form, and ED A0
    // 80 to the surrogate U+D800.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      // Only the lead byte is consumed, and reading resumes at the next one. A truncated E2 82
      // thus comes out as \xe2\x82, and valid text after a bad byte is still recognised.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

// Go's ParseInt in base 10: an optional sign, then decimal digits.
core::Result<int64_t> parseUserNumber(std::string_view user) {
  std::string_view digits = user;
  // from_chars accepts a minus sign but no plus, so one plus is stripped here. The check below
  // refuses "+-5", which would otherwise pass as -5.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const bool negative = !digits.empty() && digits[0] == '-';
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Requiring ptr to reach the end refuses trailing text such as "12a". A number that is too large
  // still has all its digits consumed, so it gets past this test and is reported as out of range
  // below.
  if (digits.empty() || (negative && user[0] == '+') || ec == std::errc::invalid_argument || ptr != last) {
    return Error::Format("chat user {} is not a decimal number", goQuote(user));
  }
  if (ec == std::errc::result_out_of_range) {
    return Error::Format("chat user {} is out of the 64-bit range", goQuote(user));
  }
  return v;
}

}  // namespace

core::Result<e2ee::JID> parseJID(std::string_view text) {
  // Empty text is not an error but yields an empty JID. sendKeyed depends on this for edits and
  // unsends, which pass no sender.
  if (text.empty()) return e2ee::JID{};
  auto jid = e2ee::ParseJID(text);
  if (!jid.ok()) return jid.error();
  if (jid->user.empty()) {
    return Error::Format("jid {} has no user part \u2014 expected \"<id>@<server>\" (e.g. \"<fbid>@msgr\")",
                         goQuote(text));
  }
  return *jid;
}

// The timeout is recognised by its wording, compared in lower case, so a change to that text in
// the library would make sendE2EEMessage report such a send as failed.
bool isE2EESendResponseTimeout(const Error& err) {
  if (!err) return false;
  std::string text = err.Text();
  // Taking the character as unsigned char keeps tolower defined for bytes above 0x7F.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("timed out waiting for message send response") != std::string::npos;
}

pb::ConsumerApplication buildE2EETextMessage(const std::string& text) {
  pb::ConsumerApplication m;
  m.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return m;
}

// Without a message id there is no quote, even if a sender is given; callers then pass a null
// metadata pointer. The participant is added only when known.
std::optional<pb::MessageApplication::Metadata> buildE2EEReplyMetadata(const std::string& replyToId,
                                                                      const std::string& replyToSenderJid) {
  if (replyToId.empty()) return std::nullopt;
  pb::MessageApplication::Metadata md;
  auto* q = md.mutable_quotedmessage();
  q->set_stanzaid(replyToId);
  if (!replyToSenderJid.empty()) q->set_participant(replyToSenderJid);
  return md;
}

pb::ConsumerApplication buildE2EEReaction(const pb::WACommon::MessageKey& key, const std::string& emoji) {
  pb::ConsumerApplication m;
  auto* r = m.mutable_payload()->mutable_content()->mutable_reactionmessage();
  *r->mutable_key() = key;
  r->set_text(emoji);
  return m;
}

pb::ConsumerApplication buildE2EEEdit(const pb::WACommon::MessageKey& key, const std::string& newText,
                                      int64_t timestampMs) {
  pb::ConsumerApplication m;
  auto* e = m.mutable_payload()->mutable_content()->mutable_editmessage();
  *e->mutable_key() = key;
  e->mutable_message()->set_text(newText);
  e->set_timestampms(timestampMs);
  return m;
}

// A revoke goes under the payload's application data, whereas texts, reactions and edits go under
// its content.
pb::ConsumerApplication buildE2EERevoke(const pb::WACommon::MessageKey& key) {
  pb::ConsumerApplication m;
  *m.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key() = key;
  return m;
}

// Null covers both a missing client and one that is not connected. The pointer is loaded once, so
// the client tested is the one returned, and the caller's shared ownership keeps it alive during
// use.
std::shared_ptr<E2EEClient> Client::connectedE2EE() const {
  auto e2ee = e2ee_.load();
  if (!e2ee || !e2ee->IsConnected()) return nullptr;
  return e2ee;
}

// Only the client's presence is checked here, not its connection; an error from SendFBMessage is
// passed through unchanged.
core::Result<e2ee::client::SendResponse> Client::executeE2EESend(const core::Context& ctx, const e2ee::JID& to,
                                                                  const pb::ConsumerApplication& message,
                                                                  const pb::MessageApplication::Metadata* metadata,
                                                                  const e2ee::client::SendOptions& options) {
  auto e2ee = e2ee_.load();
  if (!e2ee) return Error::New("E2EE not connected");
  return e2ee->SendFBMessage(ctx, to, message, metadata, options);
}

// Asks the regular channel to create the thread for a one-to-one chat, then runs the follow-up
// tasks the server hands back. Chats on other servers and JIDs without a user need no thread and
// succeed at once. An error from either round is returned.
Error Client::ensureE2EEDMCtx(const core::Context& ctx, const e2ee::JID& chat) {
  if (chat.server != e2ee::kMessengerServer || chat.user.empty()) return Error();
  // The task takes the user as a 64-bit number, so a user part that is not decimal fails before
  // anything is sent.
  auto fbid = parseUserNumber(chat.user);
  if (!fbid.ok()) return fbid.error();
  socket::CreateWhatsAppThreadTask create;
  create.wa_jid = *fbid;
  create.offline_thread_key = methods::GenerateEpochID();
  create.thread_type = kE2EEThreadType;
  create.folder_type = 0;
  create.bump_timestamp_ms = clock_->UnixMillis();
  create.tam_thread_subtype = 0;
  auto table = web_->ExecuteTasks(ctx, {&create});
  if (!table.ok()) return table.error();
  // No table or no follow-up tasks means there is nothing left to finish.
  if (!*table || (*table)->LSIssueNewTask.empty()) return Error();
  // The server answers with tasks of its own that finish the thread; they
  // go back in one batch, in their order.
  std::vector<socket::IssueNewTask> issued;
  issued.reserve((*table)->LSIssueNewTask.size());
  for (const auto& row : (*table)->LSIssueNewTask) {
    if (row) issued.emplace_back(*row);
  }
  std::vector<socket::Task*> tasks;
  // Pointers are taken only once the vector is complete; adding to it afterwards could move the
  // tasks and leave these dangling.
  for (auto& t : issued) tasks.push_back(&t);
  auto again = web_->ExecuteTasks(ctx, tasks);
  return again.ok() ? Error() : again.error();
}

core::Result<api::SendMessageResult> Client::sendE2EEMessage(const api::SendMessageOptions& options) {
  if (!connectedE2EE()) return Error::New("E2EE not connected");
  auto chat = parseJID(options.e2eeChatJid);
  if (!chat.ok()) {
    logger_.Error().Str("err_class", "INVALID_E2EE_CHAT_JID").Msg("sendE2EEMessage: invalid E2EEChatJID");
    return chat.error();
  }
  auto session = activeSession();
  if (!session) return Error::New("client not connected");
  // Derived from the session's context, so the work stops when the session ends or the timeout
  // passes, whichever is first. Thread creation and send share the one deadline.
  auto [ctx, cancel] = core::Context::WithTimeout(session->ctx, e2ee_send_timeout_);
  // Releases the context on every return path below.
  struct CancelOnExit {
    core::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  if (Error err = ensureE2EEDMCtx(ctx, *chat)) {
    logger_.Error().Str("err_class", "E2EE_THREAD_UNAVAILABLE").Msg("sendE2EEMessage: ensureE2EEDMCtx failed");
    return err;
  }
  const pb::ConsumerApplication message = buildE2EETextMessage(options.text);
  const auto metadata = buildE2EEReplyMetadata(options.e2eeReplyToId, options.e2eeReplyToSenderJid);
  // The id is fixed before the send, so even an unconfirmed result can name the message that may
  // have gone out.
  auto otid = nextOTID(clock_->UnixNanos());
  if (!otid.ok()) return otid.error();
  const std::string id = std::to_string(*otid);
  if (!e2eeSendProvider) return Error::New("E2EE send provider unavailable");
  e2ee::client::SendOptions send_options;
  send_options.ID = id;
  auto sent = e2eeSendProvider(ctx, *chat, message, metadata ? &*metadata : nullptr, send_options);

  api::SendMessageResult r;
  r.messageId = id;
  if (sent.ok()) {
    logger_.Info().Str("messageId", id).Msg("sendE2EEMessage: acknowledged \u2014 confirmed");
    r.timestampMs = sent->ServerTimestampMs;
    r.confirmed = true;
    return r;
  }
  // Two failures become a successful but unconfirmed result, because the text may have reached the
  // server and a plain error would invite a duplicate send. Other failures are returned as errors.
  const Error& err = sent.error();
  if (isE2EESendResponseTimeout(err)) {
    logger_.Warn()
        .Str("messageId", id)
        .Msg("sendE2EEMessage: send response timed out (transmitted, unacknowledged) \u2014 unconfirmed");
  } else if (core::Is(err, core::DeadlineExceeded())) {
    logger_.Warn()
        .Str("messageId", id)
        .Msg("sendE2EEMessage: e2eeSendTimeout deadline exceeded before send completed \u2014 unconfirmed");
  } else {
    logger_.Error()
        .Str("err_class", "PROVIDER_SEND_FAILED")
        .Msg("sendE2EEMessage: the E2EE library's SendFBMessage failed");
    return err;
  }
  // No server time is available without an answer, so the local clock stands in.
  r.timestampMs = clock_->UnixMillis();
  r.confirmed = false;
  return r;
}

namespace {

// The id of a reaction, edit or unsend: the send time in nanoseconds.
e2ee::client::SendOptions idNow(const core::Clock& clock) {
  e2ee::client::SendOptions o;
  o.ID = std::to_string(clock.UnixNanos());
  return o;
}

}  // namespace

// Shared path of reactions, edits and unsends: build receives the key of the target message and
// wraps it in the right payload. Both JIDs are parsed before anything is sent.
Error Client::sendKeyed(const std::string& chatJid, const std::string& messageId, const std::string& senderJid,
                        const std::function<pb::ConsumerApplication(const pb::WACommon::MessageKey&)>& build) {
  auto e2ee = connectedE2EE();
  if (!e2ee) return Error::New("E2EE not connected");
  auto chat = parseJID(chatJid);
  if (!chat.ok()) return chat.error();
  auto sender = parseJID(senderJid);
  if (!sender.ok()) return sender.error();
  // An absent sender must stay unset rather than become an empty JID, so that BuildMessageKey can
  // tell the two apart.
  std::optional<e2ee::JID> from;
  if (!senderJid.empty()) from = *sender;
  const pb::ConsumerApplication message = build(e2ee->BuildMessageKey(*chat, from, messageId));
  auto sent = e2ee->SendFBMessage(Ctx(), *chat, message, nullptr, idNow(*clock_));
  return sent.ok() ? Error() : sent.error();
}

Error Client::SendE2EEReaction(const std::string& chatJid, const std::string& messageId, const std::string& senderJid,
                               const std::string& emoji) {
  return sendKeyed(chatJid, messageId, senderJid,
                   [&](const pb::WACommon::MessageKey& key) { return buildE2EEReaction(key, emoji); });
}

// The empty sender leaves the key without an explicit author; UnsendE2EEMessage does the same.
Error Client::EditE2EEMessage(const std::string& chatJid, const std::string& messageId, const std::string& newText) {
  return sendKeyed(chatJid, messageId, "", [&](const pb::WACommon::MessageKey& key) {
    return buildE2EEEdit(key, newText, clock_->UnixMillis());
  });
}

Error Client::UnsendE2EEMessage(const std::string& chatJid, const std::string& messageId) {
  return sendKeyed(chatJid, messageId, "", [](const pb::WACommon::MessageKey& key) { return buildE2EERevoke(key); });
}

Error Client::SendE2EETyping(const std::string& chatJid, bool isTyping) {
  auto e2ee = connectedE2EE();
  if (!e2ee) return Error::New("E2EE not connected");
  auto chat = parseJID(chatJid);
  if (!chat.ok()) return chat.error();
  // Uses the background context, so neither the session's context nor the send timeout bounds this
  // call.
  return e2ee->SendChatPresence(core::Context::Background(), isTyping ? "composing" : "paused", "", *chat);
}

}  // namespace corvane::bridge
