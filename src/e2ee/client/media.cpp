/*
 * Encrypts and uploads media, and downloads and decrypts it, over a transfer object supplied from
 * outside. Both directions first ask mediaConn for a host and an auth, which it caches and accepts
 * only for hosts within the configured domain. An upload encrypts in memory, posts the result and
 * checks the JSON answer. A download streams through DecryptingAnswer into a MediaOutput and
 * discards what was written if any step fails. The transfer, host settings and cached connection
 * are guarded by media_mu_.
 */
#include "e2ee/client/media.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/json.h"
#include "e2ee/client/client.h"
#include "e2ee/secure_wipe.h"

namespace corvane::e2ee::client {

namespace wire = pb::wire;
using core::Error;
using mediacrypto::MediaType;

// The object is created on first use and never freed, so the reference stays valid even while
// other statics are being destroyed. The two functions below work the same way.
const Error& ErrInvalidDirectPath() {
  static const Error* e = new Error(Error::New("invalid direct path"));
  return *e;
}

const Error& ErrNoMediaHost() {
  static const Error* e = new Error(Error::New("no usable media host"));
  return *e;
}

const Error& ErrNoMediaTransfer() {
  static const Error* e = new Error(Error::New("no media transfer configured"));
  return *e;
}

namespace {

constexpr std::string_view kDirectPrefix = "/e2ee/m/";
constexpr size_t kObjectIDLen = 32;

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A registered name (letters, digits, hyphens in dot-separated labels) with
// an optional decimal port: what may stand between "https://" and a path.
bool dialableHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // At most 5 digits are allowed before std::stoul runs, so the value is 99999 at most and
    // cannot overflow. The range check then refuses 65536 and above.
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    if (std::stoul(std::string(port)) > 65535) return false;
    host = host.substr(0, colon);
  }
  size_t label = 0;
  // The loop goes one step past the last character so that the final label is checked like the
  // others. `label` counts the characters since the last dot.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // An empty label is tested first, which keeps the index i - 1 valid when the host starts
      // with a dot. Each label has 1 to 63 characters and neither starts nor ends with a hyphen.
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    ++label;
  }
  return true;
}

// Brings hosts and domains to one form for comparison: lower case, without a final dot.
std::string normalHost(std::string_view h) {
  std::string s(h);
  if (!s.empty() && s.back() == '.') s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// These characters need no escaping in a URL or a header. An empty text passes here, so the caller
// checks the length itself.
bool urlSafeAuth(std::string_view auth) {
  return std::all_of(auth.begin(), auth.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
  });
}

// The largest upload file whose plaintext fits in `max_plaintext` bytes:
// PKCS#7 adds 1 to 16 bytes, the MAC 10.
uint64_t encBound(uint64_t max_plaintext) {
  // Rounds down to a whole block, then adds one block for the padding and the MAC. For 100 bytes
  // that is 96 + 16 + 10 = 122. For 96 bytes it is also 122, because a full block of padding is
  // added when the length is already even.
  return max_plaintext - max_plaintext % mediacrypto::kBlockSize + mediacrypto::kBlockSize + mediacrypto::kMacSize;
}

// Collects a small answer (the upload's JSON).
class SmallAnswer final : public MediaAnswer {
 public:
  explicit SmallAnswer(size_t max) : max_(max) {}
  Error Head(int status, std::optional<int64_t> declared) override {
    status_ = status;
    // A declared length that is too large stops the transfer before any body arrives. The limit is
    // checked again in Body, because the length may be missing or wrong.
    if (status == 200 && declared && *declared > static_cast<int64_t>(max_))
      return Error::Format("invalid media upload answer: longer than {} bytes", max_);
    return Error();
  }
  Error Body(std::span<const uint8_t> piece) override {
    if (status_ != 200) return Error();  // an error page: only the status counts
    if (body_.size() + piece.size() > max_)
      return Error::Format("invalid media upload answer: longer than {} bytes", max_);
    body_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return Error();
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  size_t max_;
  int status_ = 0;
  std::string body_;
};

// Streams a download through the verified decryption into `out`.
class DecryptingAnswer final : public MediaAnswer {
 public:
  DecryptingAnswer(mediacrypto::MediaDecryptor dec, mediacrypto::MediaOutput& out, uint64_t max_enc)
      : dec_(std::move(dec)), out_(out), max_enc_(max_enc) {}
  // When Update fails, decrypted bytes may still be in the buffer because flush was not reached,
  // so they are wiped here.
  ~DecryptingAnswer() override { SecureWipe(buf_); }

  Error Head(int status, std::optional<int64_t> declared) override {
    // Another status is an error right away, so the body of an error page never reaches the
    // decryptor.
    if (status != 200) return Error::Format("media download failed: status {}", status);
    if (declared && (*declared < 0 || static_cast<uint64_t>(*declared) > max_enc_)) return mediacrypto::ErrTooLarge();
    headed_ = true;
    return Error();
  }
  Error Body(std::span<const uint8_t> piece) override {
    if (!headed_) return Error::New("media download: body before head");
    // The encrypted bytes are counted as they come and compared with the limit before decryption,
    // whatever length was declared.
    received_ += piece.size();
    if (received_ > max_enc_) return mediacrypto::ErrTooLarge();
    if (Error e = dec_.Update(piece, buf_)) return e;
    return flush();
  }
  // Must be called once the transfer has succeeded. It gives the decryptor its final step and
  // writes out what that step releases, so a download without it is not complete.
  Error Finish() {
    if (!headed_) return Error::New("media download: no answer");
    if (Error e = dec_.Final(buf_)) return e;
    return flush();
  }

 private:
  Error flush() {
    if (buf_.empty()) return Error();
    // The buffer is wiped and emptied even when the write failed, so plaintext stays in memory no
    // longer than one piece needs.
    Error e = out_.Write(buf_);
    SecureWipe(buf_);
    buf_.clear();
    return e;
  }

  mediacrypto::MediaDecryptor dec_;
  mediacrypto::MediaOutput& out_;
  const uint64_t max_enc_;
  uint64_t received_ = 0;
  bool headed_ = false;
  core::Bytes buf_;
};

// MediaOutput over the caller's random-access file.
class FileMediaOutput final : public mediacrypto::MediaOutput {
 public:
  explicit FileMediaOutput(MediaFile& f) : f_(f) {}
  // Empties the file and moves its position to the start. It has to run before the first Write,
  // because the offsets used there count from zero.
  Error Start() {
    if (Error e = f_.Truncate(0)) return e;
    auto s = f_.Seek(0, MediaFile::kSeekStart);
    return s.ok() ? Error() : s.error();
  }
  Error Write(std::span<const uint8_t> chunk) override {
    auto n = f_.WriteAt(chunk, static_cast<int64_t>(written_));
    if (!n.ok()) return n.error();
    if (*n != chunk.size()) return Error::New("short write to the media file");
    // The offset moves on after a full write only, so written() is the total of the chunks that
    // were stored completely.
    written_ += chunk.size();
    return Error();
  }
  // Overwrites the written part with zeros before cutting the file to length 0. With 150000 bytes
  // written the steps are 65536, 65536 and 18928. If a zero write fails the file is still
  // truncated, and that first error is the one returned.
  Error Discard() override {
    static const uint8_t zeros[64 * 1024] = {};
    Error first;
    for (uint64_t at = 0; at < written_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, written_ - at));
      auto w = f_.WriteAt({zeros, n}, static_cast<int64_t>(at));
      if (!w.ok()) {
        first = w.error();
        break;
      }
      at += n;
    }
    written_ = 0;
    Error t = f_.Truncate(0);
    return first ? first : t;
  }
  uint64_t written() const { return written_; }

 private:
  MediaFile& f_;
  uint64_t written_ = 0;
};

Error invalidAnswer(std::string_view why) {
  return Error::Format("invalid media upload answer: {}", why);
}

struct UploadAnswerFields {
  std::string direct_path, handle, object_id;
};

// Reads the three needed members in any order and skips others, so the server may add new ones. A
// needed member that is missing, repeated or not a string makes the whole answer invalid.
core::Result<UploadAnswerFields> parseUploadAnswer(std::string_view body) {
  core::JsonReader r(body);
  if (Error e = r.BeginObject()) return invalidAnswer("not a JSON object");
  UploadAnswerFields f;
  bool seen[3] = {false, false, false};
  std::string name;
  for (;;) {
    auto more = r.NextMember(name);
    if (!more.ok()) return invalidAnswer("not a JSON object");
    if (!*more) break;
    int idx = name == "direct_path" ? 0 : name == "handle" ? 1 : name == "object_id" ? 2 : -1;
    if (idx < 0) {
      // The value of an unknown member has to be read even though it is not used, or the reader
      // would not reach the next name.
      if (!r.ReadRaw().ok()) return invalidAnswer("not a JSON object");
      continue;
    }
    if (seen[idx]) return invalidAnswer(fmt::format("{} given twice", name));
    seen[idx] = true;
    if (r.Peek() != core::JsonKind::kString) return invalidAnswer(fmt::format("{} is not a string", name));
    auto v = r.ReadString();
    if (!v.ok()) return invalidAnswer("not a JSON object");
    (idx == 0 ? f.direct_path : idx == 1 ? f.handle : f.object_id) = std::move(*v);
  }
  if (!r.AtEnd()) return invalidAnswer("not a JSON object");
  if (!seen[0] || !seen[1] || !seen[2]) return invalidAnswer("a member is missing");
  if (!ValidDirectPath(f.direct_path)) return invalidAnswer("bad direct_path");
  // The direct path was checked just before, so it is long enough for the substr call. Its last 32
  // characters must equal object_id, which ties the two members to the same object.
  if (f.object_id.size() != kObjectIDLen || !lowerHex(f.object_id) ||
      f.direct_path.substr(kDirectPrefix.size()) != f.object_id)
    return invalidAnswer("object_id does not match the direct path");
  // The handle must be non-empty printable ASCII, space included, within the length limit.
  if (f.handle.empty() || f.handle.size() > kMaxMediaHandle ||
      !std::all_of(f.handle.begin(), f.handle.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
    return invalidAnswer("bad handle");
  return f;
}

}  // namespace

// The length is compared first, and exactly: 8 characters of prefix and 32 of lower-case hex make
// 40. Nothing can follow the ID, neither a query nor a further path segment.
bool ValidDirectPath(std::string_view path) {
  return path.size() == kDirectPrefix.size() + kObjectIDLen && path.starts_with(kDirectPrefix) &&
         lowerHex(path.substr(kDirectPrefix.size()));
}

std::string_view UploadTypeName(MediaType type) {
  switch (type) {
    case MediaType::kVideo: return "video";
    case MediaType::kAudio: return "audio";
    case MediaType::kDocument: return "document";
    // Stickers and link thumbnails are uploaded under the image name. The type still goes
    // unchanged into the encryption.
    case MediaType::kImage:
    case MediaType::kSticker:
    case MediaType::kLinkThumbnail: return "image";
  }
  return "document";
}

bool MediaHostAllowed(std::string_view host, std::string_view domain) {
  if (!dialableHost(host) || domain.empty()) return false;
  const std::string h = normalHost(host), d = normalHost(domain);
  // The host must equal the domain or end in it right after a dot. For the domain media.test,
  // cdn.media.test passes and mymedia.test does not. A port is part of the comparison, so a host
  // with a port matches only a domain given with the same port.
  return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
}

void Client::SetMediaTransfer(std::shared_ptr<MediaTransfer> transfer) {
  std::lock_guard lk(media_mu_);
  media_transfer_ = std::move(transfer);
}

void Client::SetMediaHost(MediaHostConfig config) {
  std::lock_guard lk(media_mu_);
  media_host_ = std::move(config);
  // The cached hosts were filtered by the old domain, so they are dropped and the next use asks
  // the server again.
  media_conn_.reset();
}

// Returns the cached connection while it is fresh and otherwise asks the server for a new one.
// With `refresh` the cache is passed over even if its time has not run out. The two mutexes are
// taken one after the other, never nested, and neither is held during the request.
core::Result<Client::MediaConn> Client::mediaConn(const core::Context& ctx, bool refresh) {
  std::shared_ptr<core::Clock> clock;
  {
    std::lock_guard lk(mu_);
    clock = clock_;
  }
  std::string domain;
  {
    std::lock_guard lk(media_mu_);
    if (!refresh && media_conn_ && clock->UnixNanos() < media_conn_->fresh_until_ns) return *media_conn_;
    domain = media_host_.domain;
  }
  wire::Stanza q;
  q.mutable_mediaconnquery();
  auto r = Request(ctx, std::move(q), "media connection");
  if (!r.ok()) return r.error();
  if (!r->has_mediaconn()) return Error::New("media connection answer without mediaConn");
  const wire::MediaConn& m = r->mediaconn();
  if (m.auth().size() < kMinMediaAuth || m.auth().size() > kMaxMediaAuth || !urlSafeAuth(m.auth()))
    return Error::New("media connection: bad auth");
  if (m.ttlseconds() < kMinMediaTTL || m.ttlseconds() > kMaxMediaTTL) return Error::New("media connection: bad ttl");
  if (m.hosts_size() < 1 || m.hosts_size() > static_cast<int>(kMaxMediaHosts))
    return Error::New("media connection: bad host count");
  MediaConn mc;
  mc.auth = m.auth();
  // Hosts outside the domain are dropped without an error as long as one remains. The server's
  // order is kept, and callers use the first.
  for (const auto& h : m.hosts()) {
    if (MediaHostAllowed(h, domain)) mc.hosts.push_back(normalHost(h));
  }
  if (mc.hosts.empty()) return ErrNoMediaHost();
  // Kept for half its life, so that an upload never starts on an auth about
  // to expire.
  mc.fresh_until_ns = clock->UnixNanos() + int64_t{m.ttlseconds()} * 500'000'000;
  std::lock_guard lk(media_mu_);
  media_conn_ = mc;
  return mc;
}

// Encrypts the plaintext under a new random key, posts it and returns what a recipient needs to
// fetch and decrypt it. The encryption is done once, ahead of the loop, so a second attempt sends
// the same bytes with the same hash.
core::Result<UploadResponse> Client::Upload(const core::Context& ctx, std::span<const uint8_t> plaintext,
                                            MediaType type) {
  std::shared_ptr<MediaTransfer> transfer;
  {
    std::lock_guard lk(media_mu_);
    transfer = media_transfer_;
  }
  if (!transfer) return ErrNoMediaTransfer();
  std::shared_ptr<RandomSource> random;
  MessengerConfig config;
  {
    std::lock_guard lk(mu_);
    random = random_;
    config = config_;
  }
  UploadResponse out;
  out.MediaKey.resize(mediacrypto::kMediaKeySize);
  if (Error e = random->Read(out.MediaKey)) return Error::Wrap(e, "media key");
  auto enc = mediacrypto::EncryptMedia(plaintext, out.MediaKey, type);
  if (!enc.ok()) return enc.error();
  // The limit applies to the encrypted size, which is larger than the plaintext, and is checked
  // before anything is sent.
  if (enc->data.size() > kMaxMediaObject) return mediacrypto::ErrTooLarge();
  out.FileSHA256.assign(enc->hashes.file_sha256.begin(), enc->hashes.file_sha256.end());
  out.FileEncSHA256.assign(enc->hashes.file_enc_sha256.begin(), enc->hashes.file_enc_sha256.end());
  out.FileLength = enc->hashes.file_length;
  const std::string hash = core::Base64URLEncode(out.FileEncSHA256);

  // A 401 means the auth expired or was revoked: one fresh media
  // connection, one more attempt.
  for (int attempt = 0;; ++attempt) {
    auto mc = mediaConn(ctx, attempt > 0);
    if (!mc.ok()) return mc.error();
    MediaRequest req;
    req.method = "POST";
    req.url = fmt::format("https://{}/e2ee/upload/{}?hash={}", mc->hosts.front(), UploadTypeName(type), hash);
    req.headers = {{"Authorization", "Bearer " + mc->auth},
                   {"Content-Type", "application/octet-stream"},
                   {"Origin", config.BaseURL},
                   {"User-Agent", config.UserAgent}};
    req.body = enc->data;
    req.max_body = kMaxUploadAnswer;
    SmallAnswer answer(kMaxUploadAnswer);
    if (Error e = transfer->Do(ctx, req, answer)) return Error::Wrap(e, "media upload");
    // Only the first 401 leads to another round, and the next call of mediaConn then skips the
    // cache. A second 401 falls through to the status error, so the loop ends after two attempts
    // at most. A transfer error is returned at once.
    if (answer.status() == 401 && attempt == 0) continue;
    if (answer.status() != 200) return Error::Format("media upload failed: status {}", answer.status());
    auto f = parseUploadAnswer(answer.body());
    if (!f.ok()) return f.error();
    out.DirectPath = std::move(f->direct_path);
    out.Handle = std::move(f->handle);
    out.ObjectID = std::move(f->object_id);
    return out;
  }
}

// Shared by both public downloads, which differ in where `out` puts the bytes. The pointer is
// checked before any network use, and its path and hash sizes must be exact. After a failed
// transfer or final step the output is discarded, since pieces were written before the end was
// reached.
Error Client::download(const core::Context& ctx, const MediaPointer& pointer, MediaType type, uint64_t max_bytes,
                       mediacrypto::MediaOutput& out) {
  if (!ValidDirectPath(pointer.DirectPath)) return ErrInvalidDirectPath();
  if (pointer.FileSHA256.size() != 32 || pointer.FileEncSHA256.size() != 32)
    return Error::New("media pointer hashes must be 32 bytes");
  std::shared_ptr<MediaTransfer> transfer;
  {
    std::lock_guard lk(media_mu_);
    transfer = media_transfer_;
  }
  if (!transfer) return ErrNoMediaTransfer();
  // The cap comes first, so the size computed by encBound further down starts from a bounded
  // number and cannot overflow.
  max_bytes = std::min(max_bytes, kMaxMediaObject);
  mediacrypto::Hash32 sha{}, enc_sha{};
  std::copy(pointer.FileSHA256.begin(), pointer.FileSHA256.end(), sha.begin());
  std::copy(pointer.FileEncSHA256.begin(), pointer.FileEncSHA256.end(), enc_sha.begin());
  auto dec = mediacrypto::MediaDecryptor::New(pointer.MediaKey, type, sha, enc_sha, max_bytes);
  if (!dec.ok()) return dec.error();
  auto mc = mediaConn(ctx, false);
  if (!mc.ok()) return mc.error();
  MediaRequest req;
  req.method = "GET";
  // The path starts with a slash and was validated above, so it can be joined to the host
  // directly. Only the host of the media connection is used, as this request sets no headers.
  req.url = "https://" + mc->hosts.front() + pointer.DirectPath;
  req.max_body = std::min(encBound(max_bytes), kMaxMediaObject);
  DecryptingAnswer answer(std::move(*dec), out, req.max_body);
  Error e = transfer->Do(ctx, req, answer);
  if (!e) e = answer.Finish();
  if (e) {
    // If discarding fails as well, the caller gets both errors, because plaintext may then remain
    // in the output.
    if (Error d = out.Discard()) return Error::Join({e, d});
    return e;
  }
  return Error();
}

core::Result<core::Bytes> Client::Download(const core::Context& ctx, const MediaPointer& pointer, MediaType type,
                                           uint64_t max_bytes) {
  core::Bytes plain;
  mediacrypto::BufferOutput out(plain);
  if (Error e = download(ctx, pointer, type, max_bytes, out)) return e;
  return plain;
}

// Downloads into the caller's file. Start empties the file first, so its old content is gone even
// when the download fails later. On success the file holds just the plaintext and its position is
// at the start, ready for reading.
Error Client::DownloadToFile(const core::Context& ctx, const MediaPointer& pointer, MediaType type, MediaFile& file,
                             uint64_t max_bytes) {
  FileMediaOutput out(file);
  if (Error e = out.Start()) return e;
  if (Error e = download(ctx, pointer, type, max_bytes, out)) return e;
  auto size = file.Size();
  Error e;
  if (!size.ok()) {
    e = size.error();
  } else if (static_cast<uint64_t>(*size) != out.written()) {
    e = Error::New("media file size does not match what was written");
  } else if (auto at = file.Seek(0, MediaFile::kSeekStart); !at.ok()) {
    e = at.error();
  }
  if (e) {
    if (Error d = out.Discard()) return Error::Join({e, d});
    return e;
  }
  return Error();
}

}  // namespace corvane::e2ee::client
