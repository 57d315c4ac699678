// Sending media on the E2EE channel: the pieces that do not need the
// client.
//
// An upload's pointer becomes a WAMediaTransport; the per-kind transport
// (image, video, audio, document, sticker) wraps it, serialised into a
// SubProtocol of version 1, inside the consumer message. The client's
// operations (SendE2EEImage and its four plain siblings) are defined in
// e2ee_media_send.cpp; see client.h.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/api/e2ee.h"
#include "core/result.h"
#include "e2ee/client/media.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/wa_media_transport.pb.h"

namespace corvane::bridge {

// The largest image an image send takes, and the range of its sides.
inline constexpr size_t kMaxE2EEImageBytes = 5 * 1024 * 1024;
inline constexpr int64_t kMaxE2EEImageSide = 10000;

// Defaults of the plain media sends.
inline constexpr const char* kDefaultVideoMime = "video/mp4";
inline constexpr const char* kDefaultAudioMime = "audio/ogg; codecs=opus";
inline constexpr const char* kDefaultDocumentMime = "application/octet-stream";
inline constexpr const char* kDefaultStickerMime = "image/webp";
inline constexpr int64_t kDefaultVideoSide = 400;
inline constexpr int64_t kDefaultStickerSide = 512;

// The media pointer of an upload. `thumbnail` (images, videos, stickers)
// carries only the width and height, never thumbnail bytes.
struct MediaTransportFields {
  const e2ee::client::UploadResponse* upload = nullptr;
  uint64_t fileLength = 0;
  std::string mimeType;
  int64_t mediaKeyTimestamp = 0;  // Unix seconds
  std::optional<std::pair<int64_t, int64_t>> thumbnail;  // width, height
};
e2ee::pb::WAMediaTransport::WAMediaTransport buildWAMediaTransport(const MediaTransportFields& f);

// The consumer messages of the five kinds, each with its transport
// serialised into a SubProtocol; a serialisation error is returned.
core::Result<e2ee::pb::ConsumerApplication> buildE2EEImageMessage(
    const e2ee::pb::WAMediaTransport::WAMediaTransport& t, int64_t width, int64_t height, const std::string& caption);
core::Result<e2ee::pb::ConsumerApplication> buildE2EEVideoMessage(
    const e2ee::pb::WAMediaTransport::WAMediaTransport& t, int64_t width, int64_t height, int64_t seconds,
    const std::string& caption);
core::Result<e2ee::pb::ConsumerApplication> buildE2EEAudioMessage(
    const e2ee::pb::WAMediaTransport::WAMediaTransport& t, int64_t seconds, bool ptt);
core::Result<e2ee::pb::ConsumerApplication> buildE2EEDocumentMessage(
    const e2ee::pb::WAMediaTransport::WAMediaTransport& t, const std::string& fileName);
core::Result<e2ee::pb::ConsumerApplication> buildE2EEStickerMessage(
    const e2ee::pb::WAMediaTransport::WAMediaTransport& t, int64_t width, int64_t height);

// An upload answer an image send can point at: a direct path and three
// 32-byte values.
bool validImageUpload(const e2ee::client::UploadResponse& upload);

// One video, audio, document or sticker send: the bytes are uploaded as
// they are, `build` makes the consumer message around the pointer.
struct plainE2EEMedia {
  std::string chatJid;
  const core::Bytes* data = nullptr;
  e2ee::mediacrypto::MediaType type = e2ee::mediacrypto::MediaType::kDocument;
  std::string mimeType;
  std::optional<std::pair<int64_t, int64_t>> thumbnail;  // width, height
  std::string replyToId;
  std::string replyToSenderJid;
  std::function<core::Result<e2ee::pb::ConsumerApplication>(const e2ee::pb::WAMediaTransport::WAMediaTransport&)>
      build;
};

// The result of an image send that ended at `errorCode`.
api::OutboundMediaSendResult imageSendResult(const char* kind, std::string attemptId, const char* errorCode);

}  // namespace corvane::bridge
