/*
 * Turns a decrypted MessengerMessage, whose application is a variant, into the host's message,
 * reaction, edit and revoke values. The kind tests look for one member of the consumer
 * application, and the matching extractors repeat the test, so asking for the wrong kind gives an
 * empty value. extractE2EEMessage covers the rest: it fills identity and text first, then lets the
 * content add captions, mentions and attachments. Media attachments go through decodeTransport,
 * which unwraps the nested transport bytes. No state is kept between calls.
 */
#include "bridge/e2ee_extract.h"

#include <cmath>

#include "bridge/convert.h"
#include "e2ee/proto/subprotocol.h"
#include "e2ee/proto/wa_media_transport.pb.h"

namespace corvane::bridge {

namespace {

namespace mt = pb::WAMediaTransport;

// Null when the variant holds another application. The pointer refers into `msg` and must not
// outlive it, as with the two content helpers below.
const pb::ConsumerApplication* consumer(const MessengerMessage& msg) {
  return std::get_if<pb::ConsumerApplication>(&msg.application);
}

// The content of a consumer application message, or null.
const pb::ConsumerApplication::Content* consumerContent(const MessengerMessage& msg) {
  const auto* c = consumer(msg);
  // Protobuf getters return a default instance for an unset member, so presence is tested at each
  // level. A payload without content gives null here even when it carries application data, as a
  // revoke does.
  if (!c || !c->has_payload() || !c->payload().has_content()) return nullptr;
  return &c->payload().content();
}

const pb::Armadillo::Content* armadilloContent(const MessengerMessage& msg) {
  const auto* a = std::get_if<pb::Armadillo>(&msg.application);
  if (!a || !a->has_payload() || !a->payload().has_content()) return nullptr;
  return &a->payload().content();
}

// The number before the first "@" of a JID text; 0 when there is none or
// it does not read.
int64_t numberBeforeAt(std::string_view jid) {
  // "1234@x" gives 1234; "1234" and "@x" give 0. Callers therefore treat 0 as "no user".
  size_t at = jid.find('@');
  if (at == std::string_view::npos || at == 0) return 0;
  int64_t n = 0;
  return parseInt64(jid.substr(0, at), n) ? n : 0;
}

// JSON has no form for infinities and NaN; a peer's such coordinate would
// make the whole event unwritable.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

// The link target of the first call-to-action that has one: a non-empty
// actionURL (unwrapped from the link shim) before its nativeURL.
std::string firstCTAURL(const pb::WAArmadilloXMA::ExtendedContentMessage& m) {
  // The first entry with either URL decides. With a native URL A in the first entry and an action
  // URL B in the second this returns A, whereas extractArmadilloLinkAttachment looks for action
  // URLs through the whole list first and returns B.
  for (const auto& cta : m.ctas()) {
    if (!cta.actionurl().empty()) {
      std::string u = extractURLFromLPHP(cta.actionurl());
      // When unwrapping yields nothing, the action URL is kept as sent so that the link is not
      // lost.
      return u.empty() ? cta.actionurl() : u;
    }
    if (!cta.nativeurl().empty()) return cta.nativeurl();
  }
  return {};
}

// The media pointer of a transport's inner WAMediaTransport.
void applyMediaTransport(const mt::TransportIntegral& integral, Attachment& a) {
  if (!integral.has_transport()) return;
  const mt::WAMediaTransport& t = integral.transport();
  // The two parts are independent: a transport may describe the file without giving keys, or the
  // reverse, and the fields of an absent part keep their defaults.
  if (t.has_ancillary()) {
    a.mimeType = t.ancillary().mimetype();
    a.fileSize = static_cast<int64_t>(t.ancillary().filelength());
  }
  if (t.has_integral()) {
    const auto& in = t.integral();
    a.mediaKey = core::Bytes(in.mediakey().begin(), in.mediakey().end());
    a.mediaSha256 = core::Bytes(in.filesha256().begin(), in.filesha256().end());
    a.mediaEncSha256 = core::Bytes(in.fileencsha256().begin(), in.fileencsha256().end());
    a.directPath = in.directpath();
  }
}

// Decodes `sp` as the transport T; on success `dims` takes what the
// transport's ancillary part offers and the media pointer is applied.
template <typename T, typename Dims>
void decodeTransport(const pb::WACommon::SubProtocol& sp, Attachment& a, Dims dims) {
  // Both levels have an ancillary and an integral part. The outer ancillary, specific to T, goes
  // to `dims`; the outer integral wraps the WAMediaTransport from which MIME type, size, keys,
  // hashes and path are taken.
  auto t = e2ee::proto::DecodeSubProtocolAs<T>(sp);
  if (!t.ok()) return;
  if (t->has_ancillary()) dims(t->ancillary(), a);
  if (t->has_integral()) applyMediaTransport(t->integral(), a);
}

void captionInto(const pb::WACommon::MessageText& caption, E2EEMessage& out) {
  // Overwrites the text. For media nothing is lost, since extractE2EEText reads only plain and
  // extended text and left it empty.
  out.text = caption.text();
  if (caption.mentionedjid_size() > 0) out.mentions = extractE2EEMentions(caption);
}

void applyExtendedText(const pb::ConsumerApplication::ExtendedTextMessage& m, E2EEMessage& out) {
  // The order text, matched text, canonical URL is also that of extractE2EEText, which has filled
  // out.text before this runs; a change to one needs the same change in the other.
  if (!m.text().text().empty()) out.text = m.text().text();
  if (m.text().mentionedjid_size() > 0) out.mentions = extractE2EEMentions(m.text());
  if (out.text.empty()) out.text = m.matchedtext();
  if (out.text.empty()) out.text = m.canonicalurl();
  // Without either URL there is no link card, and the message stays text with its mentions.
  if (m.canonicalurl().empty() && m.matchedtext().empty()) return;
  Attachment a;
  a.type = "link";
  // The card prefers the canonical URL while the text fallback prefers the matched text, so the
  // two can differ within one message.
  a.url = !m.canonicalurl().empty() ? m.canonicalurl() : m.matchedtext();
  a.fileName = m.title();
  a.description = m.description();
  if (m.has_thumbnail()) {
    // Decoded here rather than through decodeTransport: only the thumbnail's size is wanted, and
    // its keys and path must not become the link's own media pointer.
    auto thumb = e2ee::proto::DecodeSubProtocolAs<mt::ImageTransport>(m.thumbnail());
    if (thumb.ok() && thumb->has_ancillary()) {
      a.width = thumb->ancillary().width();
      a.height = thumb->ancillary().height();
    }
  }
  out.attachments.push_back(std::move(a));
}

void applyConsumerContent(const pb::ConsumerApplication::Content& c, E2EEMessage& out) {
  using C = pb::ConsumerApplication::Content;
  switch (c.content_case()) {
    case C::kImageMessage:
      out.attachments.push_back(extractE2EEImageAttachment(c.imagemessage()));
      if (c.imagemessage().has_caption()) captionInto(c.imagemessage().caption(), out);
      break;
    case C::kVideoMessage:
      out.attachments.push_back(extractE2EEVideoAttachment(c.videomessage()));
      if (c.videomessage().has_caption()) captionInto(c.videomessage().caption(), out);
      break;
    case C::kAudioMessage:
      out.attachments.push_back(extractE2EEAudioAttachment(c.audiomessage()));
      break;
    case C::kDocumentMessage:
      out.attachments.push_back(extractE2EEDocumentAttachment(c.documentmessage()));
      break;
    case C::kStickerMessage:
      out.attachments.push_back(extractE2EEStickerAttachment(c.stickermessage()));
      break;
    case C::kLocationMessage: {
      const auto& loc = c.locationmessage();
      Attachment a;
      a.type = "location";
      a.latitude = finiteOrZero(loc.location().degreeslatitude());
      a.longitude = finiteOrZero(loc.location().degreeslongitude());
      a.fileName = loc.address();
      out.attachments.push_back(std::move(a));
      break;
    }
    case C::kMessageText:
      // The text itself was already set by extractE2EEText, so only the mentions are added.
      if (c.messagetext().mentionedjid_size() > 0) out.mentions = extractE2EEMentions(c.messagetext());
      break;
    case C::kExtendedTextMessage:
      applyExtendedText(c.extendedtextmessage(), out);
      break;
    // Other content adds nothing, but the message is still returned with its identity fields.
    default:
      break;
  }
}

}  // namespace

int64_t e2eeUserNumber(const e2ee::JID& jid) {
  int64_t n = 0;
  return parseInt64(jid.user, n) ? n : 0;
}

std::optional<E2EEMessage> extractE2EEMessage(const MessengerMessage& msg, int64_t senderID) {
  E2EEMessage out;
  out.id = msg.info.id;
  // A chat whose user part is not a number gets thread 0; chatJid still identifies it.
  out.threadId = e2eeUserNumber(msg.info.chat);
  out.chatJid = msg.info.chat.String();
  out.senderJid = msg.info.sender.String();
  out.senderId = senderID;
  // Must come before applyConsumerContent, where a caption replaces this text and
  // applyExtendedText falls back only while it is empty.
  out.text = extractE2EEText(msg);
  out.timestampMs = msg.info.timestampMs;
  out.replyTo = extractE2EEReplyTo(msg);

  if (const auto* c = consumerContent(msg)) {
    applyConsumerContent(*c, out);
  } else if (const auto* a = armadilloContent(msg)) {
    using C = pb::Armadillo::Content;
    if (a->content_case() == C::kExtendedContentMessage) {
      const auto& ext = a->extendedcontentmessage();
      // The one case that gives no message at all; handleE2EEEvent then emits only the raw event.
      if (static_cast<int>(ext.targettype()) == kLocationSharingTargetType) return std::nullopt;
      // A card without a usable link still goes out, just without an attachment.
      if (auto link = extractArmadilloLinkAttachment(ext)) out.attachments.push_back(std::move(*link));
    } else if (a->content_case() == C::kExtendedMessageContentWithSear &&
               !a->extendedmessagecontentwithsear().nativeurl().empty()) {
      // extractE2EEText returns the same URL, so the host sees it both as text and as a link.
      Attachment link;
      link.type = "link";
      link.url = a->extendedmessagecontentwithsear().nativeurl();
      out.attachments.push_back(std::move(link));
    }
  }
  return out;
}

std::string extractE2EEText(const MessengerMessage& msg) {
  if (const auto* c = consumerContent(msg)) {
    using C = pb::ConsumerApplication::Content;
    if (c->content_case() == C::kMessageText) return c->messagetext().text();
    if (c->content_case() == C::kExtendedTextMessage) {
      const auto& m = c->extendedtextmessage();
      if (!m.text().text().empty()) return m.text().text();
      if (!m.matchedtext().empty()) return m.matchedtext();
      return m.canonicalurl();
    }
    // Media and other consumer content have no text at this stage; captions are added by
    // applyConsumerContent.
    return {};
  }
  if (const auto* a = armadilloContent(msg)) {
    using C = pb::Armadillo::Content;
    if (a->content_case() == C::kExtendedContentMessage) {
      const auto& m = a->extendedcontentmessage();
      // Falls from the message text to the title and then to a link, so a bare card still shows
      // something.
      if (!m.messagetext().empty()) return m.messagetext();
      if (!m.titletext().empty()) return m.titletext();
      return firstCTAURL(m);
    }
    if (a->content_case() == C::kExtendedMessageContentWithSear) return a->extendedmessagecontentwithsear().nativeurl();
  }
  return {};
}

std::vector<Mention> extractE2EEMentions(const pb::WACommon::MessageText& text) {
  std::vector<Mention> out;
  for (const std::string& jid : text.mentionedjid()) {
    const int64_t user = numberBeforeAt(jid);
    if (user == 0) continue;
    // For the JID "77@x" the needle is "@77@x"; in "hi @77@x" it gives offset 3 and length 5. Both
    // count bytes of the UTF-8 text, not characters.
    const std::string needle = "@" + jid;
    const size_t pos = text.text().find(needle);
    Mention m;
    m.userId = user;
    // A mention whose needle is not in the text is kept with offset -1, so the host still learns
    // who was meant. The search starts at the beginning each time, so a JID listed twice gets the
    // same offset twice.
    m.offset = pos == std::string::npos ? -1 : static_cast<int64_t>(pos);
    m.length = static_cast<int64_t>(needle.size());
    m.type = "user";
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<ReplyTo> extractE2EEReplyTo(const MessengerMessage& msg) {
  if (!msg.envelope.has_metadata() || !msg.envelope.metadata().has_quotedmessage()) return std::nullopt;
  const auto& q = msg.envelope.metadata().quotedmessage();
  ReplyTo r;
  r.messageId = q.stanzaid();
  // A participant without a readable number gives sender 0; the reply is still reported with its
  // message ID.
  r.senderId = numberBeforeAt(q.participant());
  return r;
}

bool isE2EEReactionMessage(const MessengerMessage& msg) {
  const auto* c = consumerContent(msg);
  // Presence decides, not content: a reaction with empty text is still a reaction and is passed on
  // as such.
  return c && c->has_reactionmessage();
}

std::string extractE2EEReaction(const MessengerMessage& msg) {
  // The test comes first because it guarantees that consumerContent is not null when dereferenced.
  return isE2EEReactionMessage(msg) ? consumerContent(msg)->reactionmessage().text() : std::string();
}

std::string extractE2EEReactionMessageID(const MessengerMessage& msg) {
  return isE2EEReactionMessage(msg) ? consumerContent(msg)->reactionmessage().key().id() : std::string();
}

bool isE2EEEditMessage(const MessengerMessage& msg) {
  const auto* c = consumerContent(msg);
  return c && c->has_editmessage();
}

E2EEEditInfo extractE2EEEditInfo(const MessengerMessage& msg) {
  if (!isE2EEEditMessage(msg)) return {};
  const auto& e = consumerContent(msg)->editmessage();
  // Positional: the order must match the member order of E2EEEditInfo, since both are strings and
  // a swap would compile.
  return {e.key().id(), e.message().text()};
}

bool isE2EERevokeMessage(const MessengerMessage& msg) {
  // A revoke lies in the payload's application data, not its content, so this starts from
  // consumer; consumerContent could return null for it.
  const auto* c = consumer(msg);
  return c && c->has_payload() && c->payload().has_applicationdata() && c->payload().applicationdata().has_revoke();
}

std::string extractE2EERevokedMessageID(const MessengerMessage& msg) {
  if (!isE2EERevokeMessage(msg)) return {};
  // Empty when the key has no ID, in which case handleE2EEEvent emits no unsend event.
  return consumer(msg)->payload().applicationdata().revoke().key().id();
}

Attachment extractE2EEImageAttachment(const pb::ConsumerApplication::ImageMessage& m) {
  Attachment a;
  a.type = "image";
  decodeTransport<mt::ImageTransport>(m.image(), a, [](const auto& anc, Attachment& out) {
    out.width = anc.width();
    out.height = anc.height();
  });
  return a;
}

Attachment extractE2EEVideoAttachment(const pb::ConsumerApplication::VideoMessage& m) {
  Attachment a;
  a.type = "video";
  decodeTransport<mt::VideoTransport>(m.video(), a, [](const auto& anc, Attachment& out) {
    out.width = anc.width();
    out.height = anc.height();
    out.duration = anc.seconds();
  });
  return a;
}

Attachment extractE2EEAudioAttachment(const pb::ConsumerApplication::AudioMessage& m) {
  Attachment a;
  // The ptt flag alone separates the two types; both decode the same transport.
  a.type = m.ptt() ? "voice" : "audio";
  decodeTransport<mt::AudioTransport>(m.audio(), a,
                                      [](const auto& anc, Attachment& out) { out.duration = anc.seconds(); });
  return a;
}

Attachment extractE2EEDocumentAttachment(const pb::ConsumerApplication::DocumentMessage& m) {
  Attachment a;
  a.type = "file";
  a.fileName = m.filename();
  // Nothing is taken from the document's own ancillary part; size and MIME type still arrive
  // through applyMediaTransport.
  decodeTransport<mt::DocumentTransport>(m.document(), a, [](const auto&, Attachment&) {});
  return a;
}

Attachment extractE2EEStickerAttachment(const pb::ConsumerApplication::StickerMessage& m) {
  Attachment a;
  a.type = "sticker";
  decodeTransport<mt::StickerTransport>(m.sticker(), a, [](const auto& anc, Attachment& out) {
    out.width = anc.width();
    out.height = anc.height();
  });
  return a;
}

std::optional<Attachment> extractArmadilloLinkAttachment(const pb::WAArmadilloXMA::ExtendedContentMessage& m) {
  std::string url;
  // First pass: the first non-empty action URL anywhere in the list wins, unwrapped where
  // possible. Native URLs are considered only when no entry has one.
  for (const auto& cta : m.ctas()) {
    if (cta.actionurl().empty()) continue;
    url = extractURLFromLPHP(cta.actionurl());
    if (url.empty()) url = cta.actionurl();
    break;
  }
  if (url.empty()) {
    for (const auto& cta : m.ctas()) {
      if (!cta.nativeurl().empty()) {
        url = cta.nativeurl();
        break;
      }
    }
  }
  if (url.empty()) return std::nullopt;
  Attachment a;
  a.type = "link";
  a.url = std::move(url);
  a.fileName = m.titletext();
  a.description = m.subtitletext();
  // The header title only stands in for a missing title; when both are present it is not used.
  if (m.titletext().empty() && !m.headertitle().empty()) a.fileName = m.headertitle();
  if (!m.overlaytitle().empty()) a.sourceText = m.overlaytitle();
  return a;
}

}  // namespace corvane::bridge
