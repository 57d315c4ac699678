// Regular media sends: the bytes go to the Mercury upload first, then an
// ordinary message carries the attachment id the upload answered.
#include "bridge/media_send.h"

#include "bridge/client.h"

namespace corvane::bridge {

// Works on a lowercased copy because ends_with compares exactly: "Cat.PNG" gives image/png, while
// "cat.bmp", "cat" and an empty name fall through to image/jpeg.
std::string imageMimeType(std::string_view filename) {
  std::string name(filename);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of a non-ASCII name can be.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".webp")) return "image/webp";
  return "image/jpeg";
}

// Only a failed request is an error here; the id in the answer is handed on unchecked. The
// filename in the result is the request's, not one the server chose.
core::Result<UploadMediaResult> Client::UploadMedia(const UploadMediaRequest& request) {
  httpclient::MercuryUploadMedia media;
  media.Filename = request.filename;
  media.MimeType = request.mimeType;
  media.MediaData = request.data;
  media.IsVoiceClip = request.isVoiceClip;
  auto resp = web_->UploadMercuryMedia(Ctx(), request.threadId, media);
  if (!resp.ok()) return resp.error();
  return UploadMediaResult{resp->Payload.RealMetadata.GetFbId(), request.filename};
}

// Goes through SendMessage, so it shares the readiness wait and OTID of text sends. The media send
// type follows from a non-empty attachment list.
core::Result<api::SendMessageResult> Client::SendMedia(const MediaSendRequest& request) {
  api::SendMessageOptions options;
  options.threadId = request.threadId;
  options.text = request.text;
  options.attachmentFbIds = request.attachmentIds;
  options.replyToId = request.replyToId;
  return SendMessage(options);
}

// The upload must come first because the message refers to its id. A failed upload returns before
// any message is sent.
core::Result<api::SendMessageResult> Client::sendUploaded(int64_t threadId, const core::Bytes& data,
                                                         const std::string& filename, const std::string& mimeType,
                                                         const std::string& caption, const std::string& replyToId) {
  auto upload = UploadMedia({threadId, filename, mimeType, std::string(data.begin(), data.end()), false});
  if (!upload.ok()) return upload.error();
  return SendMedia({threadId, {upload->fbId}, caption, replyToId});
}

core::Result<api::SendMessageResult> Client::SendImage(const api::SendImageOptions& o) {
  return sendUploaded(o.threadId, o.data, o.filename, imageMimeType(o.filename), o.caption, o.replyToId);
}

core::Result<api::SendMessageResult> Client::SendFile(const api::SendFileOptions& o) {
  return sendUploaded(o.threadId, o.data, o.filename, o.mimeType, o.caption, o.replyToId);
}

}  // namespace corvane::bridge
