// The pieces of media downloads: which URLs may be fetched
// (validateMediaURL over the platform's trusted media domains), the media
// HTTP client that fetches them with a bounded read, the image format
// classifier, the exact Base64 decoder of E2EE pointers and the bounded
// in-memory file that receives E2EE downloads.
//
// Thread-safety: the functions are pure; MediaHTTPClient may be used from
// any thread at once; a boundedMemoryFile belongs to one probe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "core/context.h"
#include "core/json_record.h"
#include "core/result.h"
#include "corvane/httpclient/transport.h"
#include "corvane/types/platform.h"

namespace corvane::bridge {

// The four registrable domains whose hosts serve a platform's media: its
// main web domain, its Messenger web domain, its media CDN domain and its
// file-sharing domain. Empty for a platform without web endpoints.
std::vector<std::string> TrustedMediaDomains(types::Platform platform);

// A URL that may be fetched as media: https, no user information, port 443
// when one is given, and a host that is one of `trusted` or below one of
// them. Errors: "invalid media URL: %w", "media URL must be an HTTPS URL
// without user info", "media URL uses a disallowed port", "media host is
// not trusted: %s".
core::Result<boost::urls::url> validateMediaURL(std::string_view text, const std::vector<std::string>& trusted);

// "JPEG", "PNG", "GIF", "WEBP" by the leading bytes, or "".
std::string mediaMimeClass(std::string_view bytes);

// The image MIME type that the WHATWG MIME sniffing rules give for these
// bytes ("image/x-icon", "image/bmp", "image/gif", "image/webp",
// "image/png", "image/jpeg"), or "" when they sniff as something else. No
// other pattern of the rules matches a resource that starts like an image,
// so the image patterns alone decide whether the sniffed type is an image.
std::string sniffImageContentType(std::string_view bytes);

// Standard padded Base64 of exactly `n` bytes, in its one canonical form.
// Errors: "base64 value is empty", "base64 value must encode exactly %d
// bytes".
core::Result<core::Bytes> decodeExactBase64(std::string_view text, size_t n);

// An in-memory random-access file of at most `max` bytes.
class boundedMemoryFile {
 public:
  enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };
  struct Status {
    std::string name = "diagnostic-memory";
    int64_t size = 0;
    uint32_t mode = 0;
    int64_t mod_time = 0;
    bool is_dir = false;
  };
  // What a read gave: the count copied, and whether it ended at the end of
  // the data.
  struct ReadResult {
    size_t n = 0;
    bool eof = false;
  };

  explicit boundedMemoryFile(int64_t max) : max_(max) {}

  core::Result<ReadResult> ReadAt(char* buf, size_t len, int64_t offset) const;
  core::Result<size_t> WriteAt(const char* buf, size_t len, int64_t offset);
  core::Result<ReadResult> Read(char* buf, size_t len);
  core::Result<size_t> Write(const char* buf, size_t len);
  // The new offset. `whence` is an int so that any origin can be asked for.
  core::Result<int64_t> Seek(int64_t offset, int whence);
  core::Error Truncate(int64_t size);
  Status Stat() const;

  const core::Bytes& Bytes() const { return data_; }
  core::Bytes TakeBytes() { return std::move(data_); }

 private:
  core::Error grow(int64_t size);

  core::Bytes data_;
  int64_t offset_ = 0;
  int64_t max_ = 0;
};

// One bounded GET as MediaHTTPClient answers it.
struct MediaFetch {
  int status = 0;
  // The length the last response declared, when its body is not coded.
  std::optional<int64_t> declared;
  // At most limit + 1 bytes; empty when the declared length passed the
  // limit.
  std::string body;
};

// The media HTTP client: the client's HTTP settings (profile proxy; with an
// endpoint override its CA), no cookies, one overall bound per download
// (connection, redirects and body), at most 4 redirects (the fifth fails
// with "too many media redirects"), each redirect target validated again.
// With an override host, a validated URL is fetched from that host with
// the same path and query; validation always runs on the URL as given.
class MediaHTTPClient {
 public:
  struct Options {
    httpclient::HTTPSettings http;
    std::vector<std::string> trusted;
    std::string override_host;  // "host:port", or "" to fetch as given
    core::Duration timeout = std::chrono::seconds(30);
  };
  explicit MediaHTTPClient(Options options);

  const std::vector<std::string>& Trusted() const { return options_.trusted; }

  // GET of a validated URL with a read bounded at `limit` + 1 bytes. An
  // error means no usable answer (connection, time-out, a refused
  // redirect, a body cut short).
  core::Result<MediaFetch> Get(const core::Context& ctx, const boost::urls::url& url, size_t limit);

 private:
  std::string wireURL(const boost::urls::url& url) const;

  Options options_;
  std::unique_ptr<httpclient::Transport> transport_;
};

// newMediaHTTPClient: the media client of a client with these settings.
std::shared_ptr<MediaHTTPClient> newMediaHTTPClient(MediaHTTPClient::Options options);

}  // namespace corvane::bridge
