// Media of the E2EE client: the media connection, encrypted upload and
// verified download (docs/e2ee-protocol.md section 13).
//
// The library never speaks HTTP itself: the embedding program gives it a
// MediaTransfer (the bridge's runs the web client's HTTPS transport with
// the profile proxy and trust), as it gives it a MessageDialer for the
// chat websocket. The library decides every URL, header and bound; the
// transfer only carries one exchange and reports its status and body.
//
// The media connection (mediaConnQuery) is asked for on the chat
// connection and kept for half its ttl; its hosts must equal or lie below
// the configured media domain. The host of every upload and download comes
// from it, never from a message: a direct path names an object only.
//
// Downloads stream the encrypted body through the verified decryption
// (e2ee/mediacrypto): nothing written to the caller's buffer or file may be
// used unless the call succeeds, and on failure the output is wiped and
// emptied. Every integrity failure is the one error
// mediacrypto::ErrIntegrity.
//
// Thread-safety: MediaTransfer and MediaFile implementations are used by
// one call at a time per object unless they say otherwise; the Client's
// media methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/context.h"
#include "core/result.h"
#include "e2ee/mediacrypto/media_crypto.h"

namespace corvane::e2ee::client {

// What an upload gives back: the pointer a message carries.
struct UploadResponse {
  std::string DirectPath, Handle, ObjectID;
  core::Bytes MediaKey, FileSHA256, FileEncSHA256;  // 32 bytes each
  uint64_t FileLength = 0;
};

// The pointer of a download: what a WAMediaTransport's integral part holds.
struct MediaPointer {
  std::string DirectPath;
  core::Bytes MediaKey, FileSHA256, FileEncSHA256;  // 32 bytes each
};

// --- the media host seam ------------------------------------------------------

using MediaHeaders = std::vector<std::pair<std::string, std::string>>;

struct MediaRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // https://host/path?query
  MediaHeaders headers;
  std::span<const uint8_t> body;  // the caller keeps it alive
  // The answer's body is never longer than this; a longer one ends the
  // exchange with an error (a declared longer length before any byte).
  uint64_t max_body = 0;
};

// Receives one answer: Head once, before any byte, then the body in order.
// An error from either ends the exchange with that error.
class MediaAnswer {
 public:
  virtual ~MediaAnswer() = default;
  virtual core::Error Head(int status, std::optional<int64_t> declared_length) = 0;
  virtual core::Error Body(std::span<const uint8_t> piece) = 0;
};

class MediaTransfer {
 public:
  virtual ~MediaTransfer() = default;
  // One exchange: no redirect followed, no cookie sent, bounded by `ctx`.
  // An error means no usable answer (or the answer's own error).
  virtual core::Error Do(const core::Context& ctx, const MediaRequest& req, MediaAnswer& answer) = 0;
};

// Where uploads and downloads go: hosts the media connection names must be
// `domain` or lie below it ("host" or "host:port"; with an endpoint
// override the domain is the override host).
struct MediaHostConfig {
  std::string domain;
};

// --- a random-access file for downloads ----------------------------------------

// The caller's file. The download truncates it to nothing, writes the
// plaintext at increasing offsets, checks its size and seeks it back to the
// start on success; on failure it overwrites what it wrote with zeros and
// truncates it to nothing.
class MediaFile {
 public:
  enum Whence { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };
  virtual ~MediaFile() = default;
  // Writes all of `data` at `offset`; returns the count written.
  virtual core::Result<size_t> WriteAt(std::span<const uint8_t> data, int64_t offset) = 0;
  virtual core::Error Truncate(int64_t size) = 0;
  virtual core::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // The current size.
  virtual core::Result<int64_t> Size() = 0;
};

// --- bounds and texts ------------------------------------------------------------

inline constexpr uint64_t kMaxMediaObject = 104857600;
inline constexpr size_t kMaxUploadAnswer = 4096;
inline constexpr size_t kMaxMediaHandle = 256;
inline constexpr size_t kMinMediaAuth = 16;
inline constexpr size_t kMaxMediaAuth = 512;
inline constexpr size_t kMaxMediaHosts = 4;
inline constexpr uint32_t kMinMediaTTL = 60;
inline constexpr uint32_t kMaxMediaTTL = 3600;

// "invalid direct path"
const core::Error& ErrInvalidDirectPath();
// "no usable media host"
const core::Error& ErrNoMediaHost();
// "no media transfer configured"
const core::Error& ErrNoMediaTransfer();

// The direct-path rule: "/e2ee/m/" and 32 lower-case hex digits.
bool ValidDirectPath(std::string_view path);
// The upload path's type word: "image" (stickers too), "video", "audio",
// "document" (link thumbnails upload as "image").
std::string_view UploadTypeName(mediacrypto::MediaType type);
// Whether `host` ("name" or "name:port") equals `domain` or lies below it,
// compared case-insensitively without a trailing dot.
bool MediaHostAllowed(std::string_view host, std::string_view domain);

}  // namespace corvane::e2ee::client
