// Media diagnostics: probes that tell, in short class words, whether an
// image sent on the regular channel is accepted, delivered and readable
// back, and whether inbound images of a sender or E2EE peer can be fetched.
// The inbound probes work on rows captured in diagnostic mode.
#include <algorithm>
#include <charconv>
#include <thread>

#include "bridge/client.h"
#include "bridge/convert.h"

namespace corvane::bridge {

using core::Error;

namespace {

// One opaque black pixel: 1 x 1, 8-bit grey with alpha.
constexpr uint8_t kDiagnosticPNG[68] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x04, 0x00, 0x00, 0x00, 0xb5, 0x1c, 0x0c, 0x02, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0xf8, 0x0f, 0x00, 0x01, 0x02, 0x01,
    0x00, 0x42, 0xbe, 0xbc, 0x68, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
constexpr std::string_view kDiagnosticFilename = "messenger-media-diagnostic.png";
constexpr std::string_view kDiagnosticText = "Messenger media diagnostic";

// A decimal 64-bit integer, an optional sign included.
std::optional<int64_t> parseID(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so one plus is stripped here by hand.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12a" is refused, as are an empty string and a value that
  // does not fit 64 bits, for which from_chars reports an error code.
  if (s.empty() || s.starts_with('+') || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The user id of a JID: before the at sign, then before the first colon;
// only when non-empty and all decimal digits.
std::string jidUser(std::string_view jid) {
  // For "123:4@host" this gives "123:4" and the next line "123". Without an at sign or a colon,
  // find returns npos and substr keeps the whole text.
  std::string_view user = jid.substr(0, jid.find('@'));
  user = user.substr(0, user.find(':'));
  if (user.empty() || !std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  return std::string(user);
}

// Orders rows by timestamp and breaks ties by the larger message id, compared as text. Rows equal
// in both are not newer, so a scan keeps the one it met first.
template <typename Row>
bool newer(const Row& a, const Row& b) {
  if (a.timestampMs != b.timestampMs) return a.timestampMs > b.timestampMs;
  return a.messageId > b.messageId;
}

// Turns a blob row into an attachment that carries only its type and URLs. *keep is false for
// other attachment types, and the returned attachment is then empty and must be dropped. Images
// get a preview URL but no full one, so a probe of a captured image can report PREVIEW_ONLY at
// best, while a gif may also have a playable URL.
Attachment blobAttachment(const table::LSInsertBlobAttachment& blob, bool* keep) {
  Attachment a;
  *keep = true;
  auto first = [](std::initializer_list<const std::string*> v) {
    for (const std::string* s : v) {
      if (!s->empty()) return *s;
    }
    return std::string();
  };
  // May be empty. The attachment is kept even so, which lets the probe tell an image without a
  // locator from no image at all.
  const std::string preview = first({&blob.PreviewUrl, &blob.PreviewUrlLarge, &blob.PreviewUrlFallback});
  if (blob.AttachmentType == 2 || blob.AttachmentType == 8) {
    a.type = "image";
    a.previewUrl = preview;
  } else if (blob.AttachmentType == 3) {
    a.type = "gif";
    a.url = first({&blob.PlayableUrl, &blob.PlayableUrlFallback});
    a.previewUrl = preview;
  } else {
    *keep = false;
  }
  return a;
}

}  // namespace

// Rebuilds the sample list from one table. The rows are collected without the lock and then
// replace the previous list as a whole, so a table without images leaves the list empty.
void Client::captureDiagnosticInitialMedia(const table::LSTable& table) {
  table::WrappedMessages wrapped = table::WrapMessages(table);
  std::vector<diagnosticMediaRow> rows;
  auto capture = [&](const table::WrappedMessage& m) {
    if (!m.LSInsertMessage) return;
    diagnosticMediaRow row;
    for (const auto& blob : m.BlobAttachments) {
      bool keep = false;
      if (!blob) continue;
      Attachment a = blobAttachment(*blob, &keep);
      if (keep) row.attachments.push_back(std::move(a));
    }
    // Messages without an image or gif are not stored, so a sender who sent only text ends up as
    // NO_SAMPLE in the probe.
    if (row.attachments.empty()) return;
    row.threadId = m.LSInsertMessage->ThreadKey;
    row.senderId = m.LSInsertMessage->SenderId;
    row.messageId = m.LSInsertMessage->MessageId;
    row.timestampMs = m.LSInsertMessage->TimestampMs;
    rows.push_back(std::move(row));
  };
  for (const auto& [thread, group] : wrapped.Upserts) {
    if (!group) continue;
    for (const auto& m : group->Messages) {
      if (m) capture(*m);
    }
  }
  for (const auto& m : wrapped.Inserts) {
    if (m) capture(*m);
  }
  std::unique_lock lk(mu_);
  diagnostic_initial_media_ = std::move(rows);
}

// Appends one row for the first image of a message and drops the oldest rows beyond
// kDiagnosticE2EERows. Both JIDs are reduced to their numeric user part because the probe compares
// them with a plain user id; a JID without one is skipped.
void Client::captureDiagnosticE2EEMedia(const std::string& chatJid, const std::string& senderJid,
                                        const std::string& messageId, int64_t timestampMs,
                                        const std::vector<Attachment>& attachments) {
  if (!diagnostic_mode_) return;
  diagnosticE2EEMediaRow row;
  row.chatUserId = jidUser(chatJid);
  row.senderUserId = jidUser(senderJid);
  if (row.chatUserId.empty() || row.senderUserId.empty()) return;
  auto image = std::find_if(attachments.begin(), attachments.end(), [](const Attachment& a) { return a.type == "image"; });
  if (image == attachments.end()) return;
  row.messageId = messageId;
  row.timestampMs = timestampMs;
  row.attachment = *image;
  std::unique_lock lk(mu_);
  diagnostic_initial_e2ee_media_.push_back(std::move(row));
  while (diagnostic_initial_e2ee_media_.size() > kDiagnosticE2EERows) diagnostic_initial_e2ee_media_.pop_front();
}

// Returns the attachment class and the pointer class. The first image or gif with a locator is
// probed, its full URL preferred to its preview, and those without one are passed over: an image
// with no URLs followed by a gif with only a preview gives PREVIEW_ONLY. Downloads over the
// network, so it must not be called with mu_ held.
std::pair<std::string, std::string> Client::diagnosticAttachmentCapability(const std::vector<Attachment>& attachments) {
  bool any = false;
  std::string locator, pointer_class;
  for (const Attachment& a : attachments) {
    if (a.type != "image" && a.type != "gif") continue;
    any = true;
    if (!a.url.empty()) {
      locator = a.url;
      pointer_class = "URL";
    } else if (!a.previewUrl.empty()) {
      locator = a.previewUrl;
      pointer_class = "PREVIEW_ONLY";
    } else {
      continue;
    }
    // Reached only once a locator is found; the continue above keeps looking.
    break;
  }
  if (!any) return {"NO_ATTACHMENT", "NONE"};
  if (locator.empty()) return {"IMAGE_NO_LOCATOR", "NONE"};
  api::BoundedMediaPointer pointer;
  pointer.kind = "REGULAR";
  pointer.url = locator;
  api::BoundedMediaResult r = DownloadMediaBounded(api::kMediaClass5MiB, pointer);
  const std::string_view bytes(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  // The second check is stricter for WebP alone: mediaMimeClass accepts RIFF....WEBP, while
  // sniffImageContentType also wants "VP" after it. Every refusal of the download, whatever its
  // code, ends as LOCATOR_UNFETCHABLE.
  if (r.ok && !sniffImageContentType(bytes).empty()) return {"BOUNDED_IMAGE_BYTES", pointer_class};
  return {"LOCATOR_UNFETCHABLE", pointer_class};
}

// Sends a real message with the test image to the thread, then fetches it back. The result starts
// with the outcome of a failed upload, and each stage overwrites its own field as it succeeds or
// fails, so a failure is reported as class words in a normal result and not as an error.
core::Result<api::DiagnoseRegularMediaResult> Client::DiagnoseRegularMedia(int64_t threadId) {
  api::DiagnoseRegularMediaResult r{"REJECTED", "PRE_REMOTE_FAILURE", "NOT_RUN", "NONE"};
  auto upload = UploadMedia({threadId, std::string(kDiagnosticFilename), "image/png",
                             std::string(reinterpret_cast<const char*>(kDiagnosticPNG), sizeof kDiagnosticPNG),
                             false});
  if (!upload.ok() || upload->fbId == 0) return r;
  r.uploadClass = "ACCEPTED";
  auto sent = SendMedia({threadId, {upload->fbId}, std::string(kDiagnosticText), ""});
  // From here the message may have reached the thread even though the reply is incomplete, hence
  // POSSIBLE and not a claim that nothing was sent. The id and timestamp are required because the
  // readback below is built from them.
  if (!sent.ok() || !sent->confirmed || sent->messageId.empty() || sent->timestampMs <= 0) {
    r.effectClass = "POSSIBLE";
    return r;
  }
  r.effectClass = "ACKNOWLEDGED";
  socket::FetchMessagesTask task = fetchTask(threadId, sent->timestampMs, sent->messageId);
  auto table = web_->ExecuteTasks(Ctx(), {&task});
  if (!table.ok()) {
    r.readbackClass = "READBACK_FAILED";
    return r;
  }
  std::optional<Message> match;
  if (*table) {
    table::WrappedMessages wrapped = table::WrapMessages(**table);
    // Only the exact id counts, since the fetched table may hold other messages of the thread. The
    // first match wins, with upserts searched before inserts.
    auto consider = [&](const std::shared_ptr<table::WrappedMessage>& m) {
      if (match || !m || !m->LSInsertMessage || m->LSInsertMessage->MessageId != sent->messageId) return;
      match = convertWrappedMessage(*m, threads_);
    };
    for (const auto& [thread, group] : wrapped.Upserts) {
      if (!group) continue;
      for (const auto& m : group->Messages) consider(m);
    }
    for (const auto& m : wrapped.Inserts) consider(m);
  }
  if (!match) {
    r.readbackClass = "NOT_FOUND";
    return r;
  }
  auto [attachment_class, pointer_class] = diagnosticAttachmentCapability(match->attachments);
  r.pointerClass = pointer_class;
  if (attachment_class == "IMAGE_NO_LOCATOR") {
    r.readbackClass = "ID_EXACT_ATTACHMENT_NO_LOCATOR";
  } else if (attachment_class == "BOUNDED_IMAGE_BYTES") {
    r.readbackClass = "ID_EXACT_ATTACHMENT_FETCHABLE";
  } else if (attachment_class == "LOCATOR_UNFETCHABLE") {
    r.readbackClass = "ID_EXACT_ATTACHMENT_UNFETCHABLE";
  } else {
    r.readbackClass = "ID_EXACT_NO_ATTACHMENT";
  }
  return r;
}

core::Result<api::DiagnoseInboundMediaCapabilityResult> Client::DiagnoseInboundMediaCapability(
    int64_t threadId, const std::string& expectedSenderId) {
  // Zero and the account's own id are refused, because the probe is about images received from
  // someone else.
  const std::optional<int64_t> sender = parseID(expectedSenderId);
  if (!sender || *sender == 0 || *sender == FBID()) return Error::New("invalid expected sender id");
  api::DiagnoseInboundMediaCapabilityResult r{"NO_SAMPLE", "NONE"};
  std::vector<diagnosticMediaRow> rows;
  {
    std::shared_lock lk(mu_);
    // Copied so that the lock is released before the download; best below points into this copy
    // and stays valid whatever is captured meanwhile.
    rows = diagnostic_initial_media_;
  }
  const diagnosticMediaRow* best = nullptr;
  for (const auto& row : rows) {
    if (row.threadId != threadId || row.senderId != *sender || row.senderId == FBID()) continue;
    if (!best || newer(row, *best)) best = &row;
  }
  if (!best) return r;
  auto [inbound, pointer] = diagnosticAttachmentCapability(best->attachments);
  return api::DiagnoseInboundMediaCapabilityResult{inbound, pointer};
}

// Polls the captured rows until one from the peer appears or e2ee_probe_wait_ has passed. The rows
// are examined before the deadline is tested, so a wait of zero still gets one look.
core::Result<api::DiagnoseE2EEInboundMediaCapabilityResult> Client::DiagnoseE2EEInboundMediaCapability(
    const std::string& expectedPeerId) {
  const std::optional<int64_t> peer = parseID(expectedPeerId);
  if (!peer || *peer == 0 || *peer == FBID()) return Error::New("invalid expected peer id");
  auto e2ee = e2ee_.load();
  if (!e2ee || !e2ee->IsConnected()) return Error::New("E2EE not connected");
  const core::TimePoint deadline = core::SteadyClock::now() + e2ee_probe_wait_;
  const core::Context ctx = Ctx();
  for (;;) {
    std::optional<diagnosticE2EEMediaRow> best;
    {
      std::shared_lock lk(mu_);
      for (const auto& row : diagnostic_initial_e2ee_media_) {
        // Both ids must be the peer's: a message the account itself sent in that chat has the peer
        // as chat but not as sender.
        if (row.chatUserId != expectedPeerId || row.senderUserId != expectedPeerId) continue;
        // A copy, not a pointer: once the lock is released, a capture may push this row out of the
        // queue.
        if (!best || newer(row, *best)) best = row;
      }
    }
    if (best || core::SteadyClock::now() >= deadline) {
      if (!best) return api::DiagnoseE2EEInboundMediaCapabilityResult{"NO_SAMPLE"};
      const Attachment& a = best->attachment;
      if (a.directPath.empty() || a.mediaKey.empty() || a.mediaSha256.empty()) {
        return api::DiagnoseE2EEInboundMediaCapabilityResult{"IMAGE_NO_LOCATOR"};
      }
      // A declared size above the probe's bound, or a download the E2EE
      // client cannot make yet, leaves the locator unfetchable.
      return api::DiagnoseE2EEInboundMediaCapabilityResult{"LOCATOR_UNFETCHABLE"};
    }
    // Wait 100 ms, or until the client's context ends.
    std::mutex m;
    // The callback uses m, cv and ended, so reg is declared after them and destroyed before them.
    // The lock is taken only after registering, so a callback that runs at once can still lock m.
    std::condition_variable_any cv;
    bool ended = false;
    auto reg = ctx.OnDone([&] {
      std::lock_guard lk(m);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock lk(m);
    // The predicate covers an end that came before the wait began, as well as spurious wakeups.
    cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return ended; });
    // A context that ended is an error, not NO_SAMPLE, since the peer was not watched for the full
    // time.
    if (ended) return ctx.Err();
  }
}

}  // namespace corvane::bridge
