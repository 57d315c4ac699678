/*
 * Decides which media URLs may be fetched, fetches them with redirects followed by hand, and
 * recognises image formats by their leading bytes. A regular download passes its URL through
 * validateMediaURL, then MediaHTTPClient::Get, which puts every redirect target through the same
 * check, and last mediaMimeClass. An E2EE download uses decodeExactBase64 for its key and hashes
 * and boundedMemoryFile as the target of the plaintext. That file has a single position shared by
 * Read, Write and Seek, and its methods take no lock, so one download must own it.
 */
#include "bridge/media_download.h"

#include <boost/url/parse.hpp>

#include "core/base64.h"
#include "corvane/tunnel/proxy_url.h"
#include "corvane/useragent/useragent.h"

namespace corvane::bridge {

using core::Error;

// Other platforms get an empty list, with which validateMediaURL refuses every host.
std::vector<std::string> TrustedMediaDomains(types::Platform platform) {
  if (platform.IsMessenger() || platform == types::Platform::Facebook) {
    return {"facebook.com", "messenger.com", "fbcdn.net", "fbsbx.com"};
  }
  return {};
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Returns the URL to request, or an error saying which rule it broke. Only the copy of the host
// used for comparison is lowercased and stripped of a final dot; the returned URL keeps its host
// as written.
core::Result<boost::urls::url> validateMediaURL(std::string_view text, const std::vector<std::string>& trusted) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Error::Wrap(Error::New(parsed.error().message()), "invalid media URL");
  boost::urls::url u(*parsed);
  // A URI reference may be relative. Its scheme is then empty and it is refused here, so redirect
  // targets must be resolved before they come in.
  if (lower(u.scheme()) != "https" || u.has_userinfo() || u.host().empty()) {
    return Error::New("media URL must be an HTTPS URL without user info");
  }
  if (u.has_port() && !u.port().empty() && u.port() != "443") return Error::New("media URL uses a disallowed port");
  std::string host = u.host();
  if (host.ends_with('.')) host.pop_back();
  host = lower(host);
  // A host that could not be dialled as written (percent-escapes, IP
  // literals in brackets) is not one of ours, whatever its suffix says.
  bool ok = tunnel::IsValidHost(host);
  if (ok) {
    ok = false;
    for (const std::string& d : trusted) {
      // The added dot makes the match end at a label boundary: "x.fbcdn.net" passes for
      // "fbcdn.net", "notfbcdn.net" does not.
      if (host == d || endsWith(host, "." + d)) ok = true;
    }
  }
  if (!ok) return Error::Format("media host is not trusted: {}", host);
  u.set_scheme("https");
  u.remove_fragment();  // never sent
  return u;
}

// Looks at the signature only, so a truncated image still gets its class. For WEBP, bytes 4 to 7
// hold the RIFF length and are skipped. An empty result makes the bounded downloads refuse the
// body.
std::string mediaMimeClass(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "JPEG";
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "PNG";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "GIF";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "WEBP";
  return "";
}

std::string sniffImageContentType(std::string_view b) {
  struct Pattern {
    std::string_view bytes;
    std::string_view mask;  // empty: every byte must match
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // The sv suffix matters: it keeps the zero bytes inside a pattern, where a plain C string would
  // end at the first one.
  static constexpr Pattern kPatterns[] = {
      {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
      {"BM"sv, ""sv, "image/bmp"sv},
      {"GIF87a"sv, ""sv, "image/gif"sv},
      {"GIF89a"sv, ""sv, "image/gif"sv},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"sv},
      {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
  };
  for (const Pattern& p : kPatterns) {
    if (b.size() < p.bytes.size()) continue;
    bool match = true;
    for (size_t i = 0; i < p.bytes.size() && match; ++i) {
      const auto m = p.mask.empty() ? uint8_t{0xFF} : static_cast<uint8_t>(p.mask[i]);
      // Where the mask is zero the pattern byte must be zero too, or the entry could never match.
      // The casts keep a signed char from comparing as negative.
      match = (static_cast<uint8_t>(b[i]) & m) == static_cast<uint8_t>(p.bytes[i]);
    }
    if (match) return std::string(p.type);
  }
  return "";
}

// Encoding the result again and comparing it with the input admits only the canonical spelling.
// For 32 bytes that is 44 characters with one "=" at the end; text with stray bits in its last
// character would not survive the round trip.
core::Result<core::Bytes> decodeExactBase64(std::string_view text, size_t n) {
  if (text.empty()) return Error::New("base64 value is empty");
  auto decoded = core::Base64Decode(text);
  if (!decoded.ok() || decoded->size() != n || core::Base64Encode(*decoded) != text) {
    return Error::Format("base64 value must encode exactly {} bytes", n);
  }
  return std::move(*decoded);
}

// ---- boundedMemoryFile ----------------------------------------------------

namespace {
// Allocated once and never freed, so the reference stays valid even during static destruction.
const Error& errNegativeOffset() {
  static const Error* e = new Error(Error::New("negative diagnostic media offset"));
  return *e;
}
}  // namespace

// Enlarges with zero bytes and never shrinks. It is also the size check for Truncate.
Error boundedMemoryFile::grow(int64_t size) {
  if (size < 0 || size > max_) return Error::New("diagnostic media exceeds byte limit");
  if (size > static_cast<int64_t>(data_.size())) data_.resize(static_cast<size_t>(size), 0);
  return Error();
}

// Leaves the position alone. A short read returns its bytes and eof together: with 10 bytes
// stored, reading 4 at offset 8 gives n = 2 and eof, while reading 2 there gives n = 2 without
// eof.
core::Result<boundedMemoryFile::ReadResult> boundedMemoryFile::ReadAt(char* buf, size_t len, int64_t offset) const {
  if (offset < 0) return errNegativeOffset();
  ReadResult r;
  if (offset < static_cast<int64_t>(data_.size())) {
    r.n = std::min(len, data_.size() - static_cast<size_t>(offset));
    std::copy_n(data_.data() + offset, r.n, buf);
  }
  r.eof = r.n < len;
  return r;
}

core::Result<size_t> boundedMemoryFile::WriteAt(const char* buf, size_t len, int64_t offset) {
  if (offset < 0) return errNegativeOffset();
  // The length is tested first so that the subtraction cannot go below zero, and the sum passed to
  // grow cannot overflow. With a bound of 10, 4 bytes fit up to offset 6. A write that does not
  // fit stores nothing.
  if (len > static_cast<size_t>(max_) || offset > max_ - static_cast<int64_t>(len)) {
    return Error::New("diagnostic media exceeds byte limit");
  }
  if (Error e = grow(offset + static_cast<int64_t>(len))) return e;
  std::copy_n(reinterpret_cast<const uint8_t*>(buf), len, data_.data() + offset);
  return len;
}

core::Result<boundedMemoryFile::ReadResult> boundedMemoryFile::Read(char* buf, size_t len) {
  auto r = ReadAt(buf, len, offset_);
  if (r.ok()) offset_ += static_cast<int64_t>(r->n);
  return r;
}

// The position moves only on success, so a refused write can be followed by another at the same
// place.
core::Result<size_t> boundedMemoryFile::Write(const char* buf, size_t len) {
  auto r = WriteAt(buf, len, offset_);
  if (r.ok()) offset_ += static_cast<int64_t>(*r);
  return r;
}

// The position may lie past the end of the data, up to the bound. Seeking does not grow the file;
// a later write there fills the gap with zeros.
core::Result<int64_t> boundedMemoryFile::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case static_cast<int>(Whence::kStart):
      base = 0;
      break;
    case static_cast<int>(Whence::kCurrent):
      base = offset_;
      break;
    case static_cast<int>(Whence::kEnd):
      base = static_cast<int64_t>(data_.size());
      break;
    default:
      return Error::New("invalid diagnostic media seek");
  }
  // base and max are within [0, max]; an offset outside [-max, max] cannot
  // land inside, and the sum then cannot overflow.
  if (offset < -max_ || offset > max_ || base + offset < 0 || base + offset > max_) {
    return Error::New("diagnostic media seek exceeds byte limit");
  }
  offset_ = base + offset;
  return offset_;
}

Error boundedMemoryFile::Truncate(int64_t size) {
  // Checks the size and does any enlarging, so the resize below only ever shrinks.
  if (Error e = grow(size)) return e;
  data_.resize(static_cast<size_t>(size));
  if (offset_ > size) offset_ = size;
  return Error();
}

boundedMemoryFile::Status boundedMemoryFile::Stat() const {
  Status s;
  s.size = static_cast<int64_t>(data_.size());
  return s;
}

// ---- MediaHTTPClient ------------------------------------------------------

namespace {

constexpr int kMaxMediaRequests = 5;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The transport is built from options_, as the parameter has already been moved from. This needs
// options_ to be declared before transport_.
MediaHTTPClient::MediaHTTPClient(Options options)
    : options_(std::move(options)), transport_(std::make_unique<httpclient::Transport>(options_.http)) {}

std::shared_ptr<MediaHTTPClient> newMediaHTTPClient(MediaHTTPClient::Options options) {
  return std::make_shared<MediaHTTPClient>(std::move(options));
}

std::string MediaHTTPClient::wireURL(const boost::urls::url& url) const {
  if (options_.override_host.empty()) return std::string(url.buffer());
  std::string out = "https://" + options_.override_host;
  out += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  return out;
}

// The first URL is not checked here, so the caller must have passed it through validateMediaURL.
// One deadline covers the whole redirect chain, not each request. A status outside 2xx is returned
// as a normal result for the caller to judge.
core::Result<MediaFetch> MediaHTTPClient::Get(const core::Context& ctx, const boost::urls::url& url, size_t limit) {
  const core::TimePoint deadline = core::SteadyClock::now() + options_.timeout;
  boost::urls::url current = url;
  for (int requests = 0;; ++requests) {
    httpclient::Request req;
    req.url = wireURL(current);
    req.headers.Set("user-agent", useragent::UserAgent());
    req.headers.Set("accept", "*/*");
    req.headers.Set("accept-encoding", "gzip");
    req.body_limit = limit;
    auto ex = transport_->RoundTrip(ctx, req, deadline);
    if (!ex.ok()) return ex.error();
    const httpclient::Response& res = ex->response;
    const std::string location = res.Header.Get("location");
    // A redirect status without a location falls through and is returned like any other response.
    if (isRedirect(res.StatusCode) && !location.empty()) {
      // The count includes the first request: at the fifth response requests is 4, so at most four
      // redirects are followed.
      if (requests + 1 >= kMaxMediaRequests) return Error::New("too many media redirects");
      auto ref = boost::urls::parse_uri_reference(location);
      if (!ref) return Error::Wrap(Error::New(ref.error().message()), "invalid media URL");
      boost::urls::url next;
      // Resolving comes before the check, so a relative "/b" is judged with the host it inherits
      // from the current URL.
      if (auto r = boost::urls::resolve(current, *ref, next); !r) {
        return Error::Wrap(Error::New(r.error().message()), "invalid media URL");
      }
      next.remove_fragment();
      auto valid = validateMediaURL(next.buffer(), options_.trusted);
      if (!valid.ok()) return valid.error();
      current = std::move(*valid);
      continue;
    }
    // Tested only for the final response; a redirect is followed even if its own body could not be
    // read.
    if (ex->body_err) return ex->body_err;
    MediaFetch out;
    out.status = res.StatusCode;
    out.declared = httpclient::DeclaredContentLength(res);
    out.body = std::move(ex->body);
    return out;
  }
}

}  // namespace corvane::bridge
