// Parameter and result records of the media host methods: downloads
// (downloadMedia, downloadMediaBounded), regular image and file sends
// (sendImage, sendFile) and the three media diagnostics.
//
// Members are listed once, in the order they are written; kOmitEmpty ones
// are left out of output when empty. Byte strings are padded Base64.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json_record.h"

namespace corvane::bridge::api {

using core::Bytes;
using core::JsonField;
using core::kOmitEmpty;

// The size classes of a bounded download.
inline constexpr int64_t kMediaClass5MiB = 5 * 1024 * 1024;
inline constexpr int64_t kMediaClass10MiB = 10 * 1024 * 1024;
inline constexpr int64_t kMediaClass100MiB = 100 * 1024 * 1024;

// What a bounded download fetches: a regular CDN URL ("REGULAR") or an
// E2EE media pointer ("E2EE").
struct BoundedMediaPointer {
  std::string kind;
  std::string url;
  std::string directPath;
  std::string mediaKey;
  std::string mediaSha256;
  std::string mediaEncSha256;
  std::string mimeType;  // not used by the download
  std::optional<int64_t> fileSize;
  static constexpr auto JsonFields() {
    using P = BoundedMediaPointer;
    return std::make_tuple(JsonField("kind", &P::kind), JsonField("url", &P::url),
                           JsonField("directPath", &P::directPath), JsonField("mediaKey", &P::mediaKey),
                           JsonField("mediaSha256", &P::mediaSha256), JsonField("mediaEncSha256", &P::mediaEncSha256),
                           JsonField("mimeType", &P::mimeType), JsonField("fileSize", &P::fileSize, kOmitEmpty));
  }
};

// The outcome of a bounded download; never a failure. `declaredBytes` is
// always written (null when no length was declared).
struct BoundedMediaResult {
  bool ok = false;
  std::string code;  // "UNSUPPORTED", "TRANSPORT", "OVERSIZE"; empty on success
  std::optional<int64_t> declaredBytes;
  int64_t observedBytes = 0;
  std::string mimeClass;  // "JPEG", "PNG", "GIF", "WEBP"
  Bytes data;
  static constexpr auto JsonFields() {
    using R = BoundedMediaResult;
    return std::make_tuple(JsonField("ok", &R::ok), JsonField("code", &R::code, kOmitEmpty),
                           JsonField("declaredBytes", &R::declaredBytes), JsonField("observedBytes", &R::observedBytes),
                           JsonField("mimeClass", &R::mimeClass, kOmitEmpty), JsonField("data", &R::data, kOmitEmpty));
  }
};

struct DownloadMediaParams {
  std::string url;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("url", &DownloadMediaParams::url)); }
};

struct DownloadMediaResult {
  Bytes data;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("data", &DownloadMediaResult::data)); }
};

struct DownloadMediaBoundedParams {
  BoundedMediaPointer pointer;
  int64_t maxBytes = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("pointer", &DownloadMediaBoundedParams::pointer),
                           JsonField("maxBytes", &DownloadMediaBoundedParams::maxBytes));
  }
};

// What downloadE2EEMedia fetches: an E2EE media pointer as an inbound
// attachment carries it (keys and hashes in padded Base64).
struct DownloadE2EEMediaOptions {
  std::string directPath;
  std::string mediaKey;
  std::string mediaSha256;
  std::string mediaEncSha256;
  std::string mediaType;  // "image", "video", "audio", "voice", "sticker", anything else: document
  std::string mimeType;
  std::optional<int64_t> fileSize;  // not used
  static constexpr auto JsonFields() {
    using O = DownloadE2EEMediaOptions;
    return std::make_tuple(JsonField("directPath", &O::directPath), JsonField("mediaKey", &O::mediaKey),
                           JsonField("mediaSha256", &O::mediaSha256), JsonField("mediaEncSha256", &O::mediaEncSha256),
                           JsonField("mediaType", &O::mediaType), JsonField("mimeType", &O::mimeType),
                           JsonField("fileSize", &O::fileSize, kOmitEmpty));
  }
};

struct DownloadE2EEMediaResult {
  Bytes data;
  std::string mimeType;
  int64_t fileSize = 0;
  static constexpr auto JsonFields() {
    using R = DownloadE2EEMediaResult;
    return std::make_tuple(JsonField("data", &R::data), JsonField("mimeType", &R::mimeType),
                           JsonField("fileSize", &R::fileSize));
  }
};

struct SendImageOptions {
  int64_t threadId = 0;
  Bytes data;
  std::string filename;
  std::string caption;
  std::string replyToId;
  static constexpr auto JsonFields() {
    using O = SendImageOptions;
    return std::make_tuple(JsonField("threadId", &O::threadId), JsonField("data", &O::data),
                           JsonField("filename", &O::filename), JsonField("caption", &O::caption),
                           JsonField("replyToId", &O::replyToId, kOmitEmpty));
  }
};

struct SendFileOptions {
  int64_t threadId = 0;
  Bytes data;
  std::string filename;
  std::string mimeType;
  std::string caption;
  std::string replyToId;
  static constexpr auto JsonFields() {
    using O = SendFileOptions;
    return std::make_tuple(JsonField("threadId", &O::threadId), JsonField("data", &O::data),
                           JsonField("filename", &O::filename), JsonField("mimeType", &O::mimeType),
                           JsonField("caption", &O::caption), JsonField("replyToId", &O::replyToId, kOmitEmpty));
  }
};

struct DiagnoseRegularMediaOptions {
  int64_t threadId = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("threadId", &DiagnoseRegularMediaOptions::threadId));
  }
};

struct DiagnoseRegularMediaResult {
  std::string uploadClass;
  std::string effectClass;
  std::string readbackClass;
  std::string pointerClass;
  static constexpr auto JsonFields() {
    using R = DiagnoseRegularMediaResult;
    return std::make_tuple(JsonField("uploadClass", &R::uploadClass), JsonField("effectClass", &R::effectClass),
                           JsonField("readbackClass", &R::readbackClass),
                           JsonField("pointerClass", &R::pointerClass));
  }
};

struct DiagnoseInboundMediaCapabilityOptions {
  int64_t threadId = 0;
  std::string expectedSenderId;
  static constexpr auto JsonFields() {
    using O = DiagnoseInboundMediaCapabilityOptions;
    return std::make_tuple(JsonField("threadId", &O::threadId), JsonField("expectedSenderId", &O::expectedSenderId));
  }
};

struct DiagnoseInboundMediaCapabilityResult {
  std::string inboundClass;
  std::string pointerClass;
  static constexpr auto JsonFields() {
    using R = DiagnoseInboundMediaCapabilityResult;
    return std::make_tuple(JsonField("inboundClass", &R::inboundClass), JsonField("pointerClass", &R::pointerClass));
  }
};

struct DiagnoseE2EEInboundMediaCapabilityOptions {
  std::string expectedPeerId;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("expectedPeerId", &DiagnoseE2EEInboundMediaCapabilityOptions::expectedPeerId));
  }
};

struct DiagnoseE2EEInboundMediaCapabilityResult {
  std::string inboundClass;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("inboundClass", &DiagnoseE2EEInboundMediaCapabilityResult::inboundClass));
  }
};

}  // namespace corvane::bridge::api
