// E2EE media sending: images on the checked path (every outcome a result
// kind), videos, audio, documents and stickers on the plain path.
#include "bridge/e2ee_media_send.h"

#include "bridge/client.h"
#include "bridge/e2ee_image_sniff.h"
#include "bridge/e2ee_send.h"
#include "bridge/media_download.h"
#include "e2ee/proto/subprotocol.h"

namespace corvane::bridge {

using core::Error;
namespace pb = e2ee::pb;
using pb::WAMediaTransport::WAMediaTransport;
using e2ee::mediacrypto::MediaType;

// The class comes from the bytes alone. No declared MIME type is consulted, so SendE2EEImage works
// with the type it sniffed, whatever the caller takes the data to be.
SniffedImage sniffOutboundE2EEImage(std::string_view bytes) { return sniffImageOfClass(mediaMimeClass(bytes), bytes); }

namespace {

// Built from the iterator range, so zero bytes inside keys and hashes are kept.
std::string asString(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Serialises a per-kind transport into the content member `sp`.
template <typename Transport>
Error wrapTransport(const Transport& transport, pb::WACommon::SubProtocol* sp) {
  // An empty Error means success, which lets the builders test the call inside an if. On failure
  // the content member is left as it was.
  auto encoded = e2ee::proto::EncodeSubProtocol(transport);
  if (!encoded.ok()) return encoded.error();
  *sp = std::move(*encoded);
  return Error();
}

}  // namespace

// f.upload must point at an upload answer for the length of the call; its values are copied, so
// the result does not refer to it afterwards. The integral part takes what locates, decrypts and
// verifies the file, the ancillary part what describes it.
WAMediaTransport buildWAMediaTransport(const MediaTransportFields& f) {
  WAMediaTransport t;
  auto* integral = t.mutable_integral();
  integral->set_filesha256(asString(f.upload->FileSHA256));
  integral->set_mediakey(asString(f.upload->MediaKey));
  integral->set_fileencsha256(asString(f.upload->FileEncSHA256));
  integral->set_directpath(f.upload->DirectPath);
  integral->set_mediakeytimestamp(f.mediaKeyTimestamp);
  auto* ancillary = t.mutable_ancillary();
  ancillary->set_filelength(f.fileLength);
  ancillary->set_mimetype(f.mimeType);
  ancillary->set_objectid(f.upload->ObjectID);
  // Audio and documents carry no thumbnail; the submessage then stays absent rather than being
  // written with zero sides.
  if (f.thumbnail) {
    auto* thumb = ancillary->mutable_thumbnail();
    thumb->set_thumbnailwidth(static_cast<uint32_t>(f.thumbnail->first));
    thumb->set_thumbnailheight(static_cast<uint32_t>(f.thumbnail->second));
  }
  return t;
}

// The pointer and the sides go into the image transport first, and wrapTransport then serialises
// it. The message holds encoded bytes from there on, so a field set on the transport after that
// call would not be sent. The other four builders keep the same order.
core::Result<pb::ConsumerApplication> buildE2EEImageMessage(const WAMediaTransport& t, int64_t width, int64_t height,
                                                            const std::string& caption) {
  pb::WAMediaTransport::ImageTransport image;
  *image.mutable_integral()->mutable_transport() = t;
  image.mutable_ancillary()->set_height(static_cast<uint32_t>(height));
  image.mutable_ancillary()->set_width(static_cast<uint32_t>(width));
  pb::ConsumerApplication m;
  auto* msg = m.mutable_payload()->mutable_content()->mutable_imagemessage();
  if (Error err = wrapTransport(image, msg->mutable_image())) return err;
  // An empty caption leaves the caption submessage absent.
  if (!caption.empty()) msg->mutable_caption()->set_text(caption);
  return m;
}

core::Result<pb::ConsumerApplication> buildE2EEVideoMessage(const WAMediaTransport& t, int64_t width, int64_t height,
                                                            int64_t seconds, const std::string& caption) {
  pb::WAMediaTransport::VideoTransport video;
  *video.mutable_integral()->mutable_transport() = t;
  auto* a = video.mutable_ancillary();
  a->set_height(static_cast<uint32_t>(height));
  a->set_width(static_cast<uint32_t>(width));
  a->set_seconds(static_cast<uint32_t>(seconds));
  a->set_gifplayback(false);
  pb::ConsumerApplication m;
  auto* msg = m.mutable_payload()->mutable_content()->mutable_videomessage();
  if (Error err = wrapTransport(video, msg->mutable_video())) return err;
  if (!caption.empty()) msg->mutable_caption()->set_text(caption);
  return m;
}

// The seconds belong to the serialised transport, but ptt is a field of the consumer message
// itself and can therefore be set after wrapping.
core::Result<pb::ConsumerApplication> buildE2EEAudioMessage(const WAMediaTransport& t, int64_t seconds, bool ptt) {
  pb::WAMediaTransport::AudioTransport audio;
  *audio.mutable_integral()->mutable_transport() = t;
  audio.mutable_ancillary()->set_seconds(static_cast<uint32_t>(seconds));
  pb::ConsumerApplication m;
  auto* msg = m.mutable_payload()->mutable_content()->mutable_audiomessage();
  if (Error err = wrapTransport(audio, msg->mutable_audio())) return err;
  msg->set_ptt(ptt);  // written also when false
  return m;
}

core::Result<pb::ConsumerApplication> buildE2EEDocumentMessage(const WAMediaTransport& t,
                                                               const std::string& fileName) {
  pb::WAMediaTransport::DocumentTransport document;
  *document.mutable_integral()->mutable_transport() = t;
  // Calling the mutable accessor is what marks the submessage present; without it the encoding
  // would leave the field out.
  document.mutable_ancillary();  // present, empty
  pb::ConsumerApplication m;
  auto* msg = m.mutable_payload()->mutable_content()->mutable_documentmessage();
  if (Error err = wrapTransport(document, msg->mutable_document())) return err;
  msg->set_filename(fileName);  // written also when empty
  return m;
}

core::Result<pb::ConsumerApplication> buildE2EEStickerMessage(const WAMediaTransport& t, int64_t width,
                                                              int64_t height) {
  pb::WAMediaTransport::StickerTransport sticker;
  *sticker.mutable_integral()->mutable_transport() = t;
  sticker.mutable_ancillary()->set_height(static_cast<uint32_t>(height));
  sticker.mutable_ancillary()->set_width(static_cast<uint32_t>(width));
  pb::ConsumerApplication m;
  auto* msg = m.mutable_payload()->mutable_content()->mutable_stickermessage();
  if (Error err = wrapTransport(sticker, msg->mutable_sticker())) return err;
  return m;
}

// SHA-256 digests are 32 bytes long and the media key must have the same length, so a 31-byte key
// or a missing digest fails the check. The upload's handle and object id are not looked at.
bool validImageUpload(const e2ee::client::UploadResponse& u) {
  return !u.DirectPath.empty() && u.MediaKey.size() == 32 && u.FileSHA256.size() == 32 &&
         u.FileEncSHA256.size() == 32;
}

// The locator stays unset; SendE2EEImage fills it only on its success path.
api::OutboundMediaSendResult imageSendResult(const char* kind, std::string attemptId, const char* errorCode) {
  api::OutboundMediaSendResult r;
  r.kind = kind;
  r.attemptId = std::move(attemptId);
  r.errorCode = errorCode;
  return r;
}

// The result kind tells the caller what a retry means. Bad input is permanent, as the same input
// would fail again; a failure before the send call is transient, as no message has gone out; an
// error from the send call itself leaves the remote effect unknown. Checks on the input's bytes
// come first, so a refused image costs no network traffic.
api::OutboundMediaSendResult Client::SendE2EEImage(const api::SendE2EEImageOptions& o) {
  using api::kNoRemoteSendPermanent, api::kNoRemoteSendTransient, api::kRemoteEffectUnknown;
  auto result = [&](const char* kind, const char* code) { return imageSendResult(kind, o.attemptId, code); };
  if (o.attemptId.empty()) return imageSendResult(kNoRemoteSendPermanent, "", "INVALID_ATTEMPT");
  if (o.data.empty()) return result(kNoRemoteSendPermanent, "EMPTY_MEDIA");
  // The limit is inclusive: 5,242,880 bytes pass and one more is refused.
  if (o.data.size() > kMaxE2EEImageBytes) return result(kNoRemoteSendPermanent, "MEDIA_OVERSIZE");
  logger_.Info()
      .Int("captionLen", static_cast<int64_t>(o.caption.size()))
      .Int("dataLen", static_cast<int64_t>(o.data.size()))
      .Msg("sendE2EEImage received");
  // A view onto the caller's buffer, not a copy; it is used only while the options are alive.
  const std::string_view bytes(reinterpret_cast<const char*>(o.data.data()), o.data.size());
  const SniffedImage image = sniffOutboundE2EEImage(bytes);
  if (!image.recognised) return result(kNoRemoteSendPermanent, "UNSUPPORTED_MEDIA");
  // Both ends are allowed: a 10000 by 1 image passes, while a side of 0 or 10001 is refused.
  auto inRange = [](int64_t side) { return side >= 1 && side <= kMaxE2EEImageSide; };
  if (!inRange(image.width) || !inRange(image.height)) return result(kNoRemoteSendPermanent, "INVALID_DIMENSIONS");

  // Both are held in locals for the rest of the send, so each later step works with the same
  // client and session.
  auto e2ee = connectedE2EE();
  auto session = activeSession();
  if (!e2ee || !session) return result(kNoRemoteSendTransient, "E2EE_OFFLINE");
  auto chat = parseJID(o.chatJid);
  if (!chat.ok()) return result(kNoRemoteSendPermanent, "INVALID_RECIPIENT");

  // One deadline for the thread, the upload and the send.
  auto [ctx, cancel] = core::Context::WithTimeout(session->ctx, e2ee_send_timeout_);
  struct CancelOnExit {
    core::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // A non-empty Error tests as true. The thread is settled before the upload, so a failure here
  // does not waste one.
  if (ensureE2EEDMCtx(ctx, *chat)) return result(kNoRemoteSendTransient, "E2EE_CONTEXT_UNAVAILABLE");
  auto upload = e2ee->Upload(ctx, o.data, MediaType::kImage);
  if (!upload.ok()) return result(kNoRemoteSendTransient, "MEDIA_UPLOAD_FAILED");
  // Checked before the message is built, because a recipient could not fetch or decrypt media
  // behind an incomplete pointer.
  if (!validImageUpload(*upload)) return result(kNoRemoteSendTransient, "MEDIA_UPLOAD_INVALID");

  MediaTransportFields fields;
  // Points into the local upload result, which outlives both fields and the transport built from
  // them.
  fields.upload = &*upload;
  fields.fileLength = o.data.size();
  fields.mimeType = image.mimeType;
  // Integer division drops the fraction: 1,700,000,000,999,999,999 ns becomes 1,700,000,000 s.
  fields.mediaKeyTimestamp = clock_->UnixNanos() / 1'000'000'000;
  fields.thumbnail = std::make_pair(image.width, image.height);
  auto message = buildE2EEImageMessage(buildWAMediaTransport(fields), image.width, image.height, o.caption);
  if (!message.ok()) return result(kNoRemoteSendTransient, "MEDIA_ENCODE_FAILED");

  auto otid = nextOTID(clock_->UnixNanos());
  // The provider is tested before it is called, so this outcome can still promise that nothing was
  // sent.
  if (!otid.ok() || !e2eeSendProvider) return result(kNoRemoteSendTransient, "SEND_UNAVAILABLE");
  e2ee::client::SendOptions send_options;
  send_options.ID = std::to_string(*otid);
  send_options.MediaHandle = upload->Handle;
  auto sent = e2eeSendProvider(ctx, *chat, *message, nullptr, send_options);
  // Any error ends here, timeouts included: the message may already have left, and reporting a
  // transient failure could make the caller send it twice.
  if (!sent.ok()) return result(kRemoteEffectUnknown, "SEND_UNACKNOWLEDGED");

  api::OutboundMediaSendResult r;
  r.kind = api::kSentWithMedia;
  r.attemptId = o.attemptId;
  r.attachmentDelivered = true;
  api::OutboundMediaLocator& loc = r.locator.emplace();
  loc.directPath = upload->DirectPath;
  loc.mediaKey = upload->MediaKey;
  loc.mediaSha256 = upload->FileSHA256;
  loc.mediaEncSha256 = upload->FileEncSHA256;
  // A GIF is uploaded as kImage like the rest; only the locator tells it apart.
  loc.mediaType = image.mimeType == "image/gif" ? "GIF" : "IMAGE";
  loc.width = image.width;
  loc.height = image.height;
  return r;
}

// Unlike SendE2EEImage, this path returns plain errors, puts no limit on size or sides, sets no
// deadline of its own and does not call ensureE2EEDMCtx. m.data and m.build must both be set, and
// m.data must stay alive until the call returns.
core::Result<api::SendMessageResult> Client::sendPlainE2EEMedia(const plainE2EEMedia& m) {
  auto e2ee = connectedE2EE();
  if (!e2ee) return Error::New("E2EE not connected");
  auto chat = parseJID(m.chatJid);
  if (!chat.ok()) return chat.error();
  const core::Context ctx = Ctx();
  auto upload = e2ee->Upload(ctx, *m.data, m.type);
  if (!upload.ok()) return upload.error();
  MediaTransportFields fields;
  fields.upload = &*upload;
  fields.fileLength = m.data->size();
  fields.mimeType = m.mimeType;
  fields.mediaKeyTimestamp = clock_->UnixNanos() / 1'000'000'000;
  fields.thumbnail = m.thumbnail;
  // The message can only be built now, since it embeds the key, path and hashes that the upload
  // returned.
  auto message = m.build(buildWAMediaTransport(fields));
  if (!message.ok()) return message.error();
  const auto metadata = buildE2EEReplyMetadata(m.replyToId, m.replyToSenderJid);
  e2ee::client::SendOptions send_options;
  send_options.ID = std::to_string(clock_->UnixNanos());
  send_options.MediaHandle = upload->Handle;
  // The metadata pointer refers to the local optional above, or is null when the send is not a
  // reply.
  auto sent = e2ee->SendFBMessage(ctx, *chat, *message, metadata ? &*metadata : nullptr, send_options);
  if (!sent.ok()) return sent.error();
  api::SendMessageResult r;
  r.messageId = send_options.ID;
  r.timestampMs = sent->ServerTimestampMs;
  r.confirmed = false;  // a plain media send never claims delivery
  return r;
}

namespace {

std::string orDefault(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }
// Only zero counts as not given: 0 becomes the fallback, 640 stays 640.
int64_t sideOrDefault(int64_t v, int64_t fallback) { return v == 0 ? fallback : v; }

}  // namespace

core::Result<api::SendMessageResult> Client::SendE2EEVideo(const api::SendE2EEVideoOptions& o) {
  // Each side is defaulted separately, so 0 by 720 becomes 400 by 720. The thumbnail and the video
  // message share these values.
  const int64_t w = sideOrDefault(o.width, kDefaultVideoSide), h = sideOrDefault(o.height, kDefaultVideoSide);
  plainE2EEMedia m{o.chatJid, &o.data, MediaType::kVideo, orDefault(o.mimeType, kDefaultVideoMime),
                   std::make_pair(w, h), o.replyToId, o.replyToSenderJid, nullptr};
  // The lambda captures locals and options by reference, which holds because sendPlainE2EEMedia
  // calls it before returning. The audio, document and sticker sends rely on the same.
  m.build = [&](const WAMediaTransport& t) { return buildE2EEVideoMessage(t, w, h, o.duration, o.caption); };
  return sendPlainE2EEMedia(m);
}

core::Result<api::SendMessageResult> Client::SendE2EEAudio(const api::SendE2EEAudioOptions& o) {
  plainE2EEMedia m{o.chatJid, &o.data, MediaType::kAudio, orDefault(o.mimeType, kDefaultAudioMime),
                   std::nullopt, o.replyToId, o.replyToSenderJid, nullptr};
  m.build = [&](const WAMediaTransport& t) { return buildE2EEAudioMessage(t, o.duration, o.ptt); };
  return sendPlainE2EEMedia(m);
}

core::Result<api::SendMessageResult> Client::SendE2EEDocument(const api::SendE2EEDocumentOptions& o) {
  plainE2EEMedia m{o.chatJid, &o.data, MediaType::kDocument, orDefault(o.mimeType, kDefaultDocumentMime),
                   std::nullopt, o.replyToId, o.replyToSenderJid, nullptr};
  m.build = [&](const WAMediaTransport& t) { return buildE2EEDocumentMessage(t, o.filename); };
  return sendPlainE2EEMedia(m);
}

core::Result<api::SendMessageResult> Client::SendE2EESticker(const api::SendE2EEStickerOptions& o) {
  // As for videos, the defaulted sides go into both the thumbnail and the sticker message.
  const int64_t w = sideOrDefault(o.width, kDefaultStickerSide), h = sideOrDefault(o.height, kDefaultStickerSide);
  // Stickers are uploaded and keyed as images.
  plainE2EEMedia m{o.chatJid, &o.data, MediaType::kImage, orDefault(o.mimeType, kDefaultStickerMime),
                   std::make_pair(w, h), o.replyToId, o.replyToSenderJid, nullptr};
  m.build = [&](const WAMediaTransport& t) { return buildE2EEStickerMessage(t, w, h); };
  return sendPlainE2EEMedia(m);
}

}  // namespace corvane::bridge
