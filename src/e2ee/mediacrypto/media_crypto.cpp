#include "e2ee/mediacrypto/media_crypto.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

namespace corvane::e2ee::mediacrypto {

using core::Error;
using core::Result;

#define CORVANE_MEDIA_SENTINEL(name, text) \
  const Error& name() {                    \
    static const Error& e = Error::Sentinel(text); \
    return e;                              \
  }
CORVANE_MEDIA_SENTINEL(ErrBadMediaKey, "media key must be 32 bytes")
CORVANE_MEDIA_SENTINEL(ErrTruncated, "encrypted media truncated")
CORVANE_MEDIA_SENTINEL(ErrEncHashMismatch, "encrypted media sha256 mismatch")
CORVANE_MEDIA_SENTINEL(ErrMacMismatch, "media mac mismatch")
CORVANE_MEDIA_SENTINEL(ErrBadPadding, "media padding invalid")
CORVANE_MEDIA_SENTINEL(ErrHashMismatch, "media sha256 mismatch")
CORVANE_MEDIA_SENTINEL(ErrTooLarge, "media exceeds size bound")
#undef CORVANE_MEDIA_SENTINEL

std::string_view HKDFInfo(MediaType type) {
  switch (type) {
    case MediaType::kImage:
    case MediaType::kSticker:
      return "WhatsApp Image Keys";
    case MediaType::kVideo:
      return "WhatsApp Video Keys";
    case MediaType::kAudio:
      return "WhatsApp Audio Keys";
    case MediaType::kDocument:
      return "WhatsApp Document Keys";
    case MediaType::kLinkThumbnail:
      return "WhatsApp Link Thumbnail Keys";
  }
  return "WhatsApp Document Keys";
}

namespace {

// Work is done in chunks of this size so that every pass over a chunk
// (cipher, MAC, hashes) finds it in cache, and memory stays bounded.
constexpr size_t kChunk = 64 * 1024;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(HMAC_CTX* c) const { HMAC_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using MacPtr = std::unique_ptr<HMAC_CTX, MacFree>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, MdFree>;

Error cryptoFailed(const char* what) { return Error::Format("media crypto: {} failed", what); }

Result<MdPtr> newSha256() {
  MdPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return cryptoFailed("sha256 init");
  return md;
}

Error shaUpdate(EVP_MD_CTX* md, std::span<const uint8_t> b) {
  return EVP_DigestUpdate(md, b.data(), b.size()) == 1 ? Error() : cryptoFailed("sha256");
}

Result<Hash32> shaFinal(EVP_MD_CTX* md) {
  Hash32 h{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md, h.data(), &len) != 1 || len != h.size()) return cryptoFailed("sha256 final");
  return h;
}

Result<MacPtr> newHmac(std::span<const uint8_t> key) {
  MacPtr ctx(HMAC_CTX_new());
  if (!ctx || HMAC_Init_ex(ctx.get(), key.data(), key.size(), EVP_sha256(), nullptr) != 1)
    return cryptoFailed("hmac init");
  return ctx;
}

Error macUpdate(HMAC_CTX* mac, std::span<const uint8_t> b) {
  return HMAC_Update(mac, b.data(), b.size()) == 1 ? Error() : cryptoFailed("hmac");
}

Result<std::array<uint8_t, kMacSize>> macFinal(HMAC_CTX* mac) {
  uint8_t full[32];
  unsigned int len = 0;
  if (HMAC_Final(mac, full, &len) != 1 || len != sizeof full) return cryptoFailed("hmac final");
  std::array<uint8_t, kMacSize> out{};
  std::memcpy(out.data(), full, out.size());
  return out;
}

Result<CipherPtr> newCipher(const MediaKeys& keys, bool encrypt) {
  CipherPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, keys.cipher_key.data(), keys.iv.data(),
                              encrypt ? 1 : 0) != 1) {
    return cryptoFailed("aes init");
  }
  return c;
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Uploaded length that cannot be an encryption: shorter than one block and
// the MAC, or not whole blocks.
bool badLength(uint64_t enc_len) { return enc_len < kBlockSize + kMacSize || (enc_len - kMacSize) % kBlockSize != 0; }

// Ciphertext of `ct_len` bytes always decrypts to more than `max` bytes.
bool surelyTooLarge(uint64_t ct_len, uint64_t max) { return ct_len >= kBlockSize && ct_len - kBlockSize > max; }

// The checks that need only the uploaded length. A length whose plaintext
// cannot fit is refused first, as the streaming pass does before it has
// seen the end.
Error checkLength(uint64_t enc_len, uint64_t max) {
  if (enc_len > kMacSize && surelyTooLarge(enc_len - kMacSize, max)) return ErrTooLarge();
  if (badLength(enc_len)) return ErrTruncated();
  return Error();
}

// Splits a stream into its body and its last kMacSize bytes (the MAC),
// without knowing the length in advance.
class TailSplitter {
 public:
  template <typename F>
  Error Feed(std::span<const uint8_t> in, F&& body) {
    if (in.empty()) return Error();
    const size_t total = tail_len_ + in.size();
    if (total <= kMacSize) {
      std::memcpy(tail_.data() + tail_len_, in.data(), in.size());
      tail_len_ = total;
      return Error();
    }
    const size_t emit = total - kMacSize;
    const size_t from_tail = std::min(emit, tail_len_);
    if (from_tail > 0) CORVANE_RETURN_IF_ERROR(body(std::span<const uint8_t>(tail_.data(), from_tail)));
    const size_t from_in = emit - from_tail;
    if (from_in > 0) CORVANE_RETURN_IF_ERROR(body(in.first(from_in)));
    std::array<uint8_t, kMacSize> next{};
    size_t n = tail_len_ - from_tail;
    std::memmove(next.data(), tail_.data() + from_tail, n);
    std::memcpy(next.data() + n, in.data() + from_in, in.size() - from_in);
    tail_ = next;
    tail_len_ = kMacSize;
    return Error();
  }
  std::span<const uint8_t> Tail() const { return {tail_.data(), tail_len_}; }

 private:
  std::array<uint8_t, kMacSize> tail_{};
  size_t tail_len_ = 0;
};

// First half of a verification: FileEncSHA256 over everything, the MAC
// over IV and body, the length.
class Verifier {
 public:
  static Result<Verifier> New(const MediaKeys& keys) {
    Verifier v;
    auto sha = newSha256();
    if (!sha.ok()) return sha.error();
    auto mac = newHmac(keys.mac_key);
    if (!mac.ok()) return mac.error();
    v.enc_sha_ = std::move(*sha);
    v.mac_ = std::move(*mac);
    CORVANE_RETURN_IF_ERROR(macUpdate(v.mac_.get(), keys.iv));
    return v;
  }

  // `body` receives the ciphertext (everything but the MAC).
  template <typename F>
  Error Feed(std::span<const uint8_t> in, F&& body) {
    total_ += in.size();
    CORVANE_RETURN_IF_ERROR(shaUpdate(enc_sha_.get(), in));
    return split_.Feed(in, [&](std::span<const uint8_t> ct) -> Error {
      CORVANE_RETURN_IF_ERROR(macUpdate(mac_.get(), ct));
      return body(ct);
    });
  }
  Error Feed(std::span<const uint8_t> in) {
    return Feed(in, [](std::span<const uint8_t>) { return Error(); });
  }

  uint64_t Total() const { return total_; }

  // Length, FileEncSHA256, MAC: in this order.
  Error Check(const Hash32& file_enc_sha256) {
    if (badLength(total_)) return ErrTruncated();
    auto enc = shaFinal(enc_sha_.get());
    if (!enc.ok()) return enc.error();
    if (!sameBytes(*enc, file_enc_sha256)) return ErrEncHashMismatch();
    auto mac = macFinal(mac_.get());
    if (!mac.ok()) return mac.error();
    if (!sameBytes(*mac, split_.Tail())) return ErrMacMismatch();
    return Error();
  }

 private:
  Verifier() = default;
  MdPtr enc_sha_;
  MacPtr mac_;
  TailSplitter split_;
  uint64_t total_ = 0;
};

// AES-256-CBC decryption with PKCS#7, FileSHA256 and the size bound;
// plaintext goes to a writer.
class CbcDecrypt {
 public:
  static Result<CbcDecrypt> New(const MediaKeys& keys, uint64_t max) {
    CbcDecrypt d;
    auto c = newCipher(keys, false);
    if (!c.ok()) return c.error();
    auto sha = newSha256();
    if (!sha.ok()) return sha.error();
    d.cipher_ = std::move(*c);
    d.sha_ = std::move(*sha);
    d.max_ = max;
    return d;
  }

  template <typename W>
  Error Update(std::span<const uint8_t> ct, W&& write) {
    buf_.resize(kChunk + kBlockSize);
    while (!ct.empty()) {
      const size_t n = std::min(ct.size(), kChunk);
      int out = 0;
      if (EVP_DecryptUpdate(cipher_.get(), buf_.data(), &out, ct.data(), static_cast<int>(n)) != 1) {
        return cryptoFailed("aes");
      }
      CORVANE_RETURN_IF_ERROR(emit({buf_.data(), static_cast<size_t>(out)}, write));
      ct = ct.subspan(n);
    }
    return Error();
  }

  // Checks the padding, the last bytes against the bound and FileSHA256.
  template <typename W>
  Error Final(const Hash32& file_sha256, W&& write) {
    uint8_t last[kBlockSize];
    int out = 0;
    if (EVP_DecryptFinal_ex(cipher_.get(), last, &out) != 1) return ErrBadPadding();
    CORVANE_RETURN_IF_ERROR(emit({last, static_cast<size_t>(out)}, write));
    auto h = shaFinal(sha_.get());
    if (!h.ok()) return h.error();
    if (!sameBytes(*h, file_sha256)) return ErrHashMismatch();
    return Error();
  }

  uint64_t Produced() const { return produced_; }

 private:
  CbcDecrypt() = default;
  template <typename W>
  Error emit(std::span<const uint8_t> plain, W& write) {
    if (plain.empty()) return Error();
    if (plain.size() > max_ - produced_) return ErrTooLarge();
    produced_ += plain.size();
    CORVANE_RETURN_IF_ERROR(shaUpdate(sha_.get(), plain));
    return write(plain);
  }

  CipherPtr cipher_;
  MdPtr sha_;
  uint64_t max_ = 0;
  uint64_t produced_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<MediaKeys> ExpandMediaKey(std::span<const uint8_t> media_key, MediaType type) {
  if (media_key.size() != kMediaKeySize) return ErrBadMediaKey();
  std::string_view info = HKDFInfo(type);
  uint8_t out[kExpandedKeySize];
  // No salt: HKDF then uses a zero-filled one, as RFC 5869 says.
  const int rc = HKDF(out, sizeof out, EVP_sha256(), media_key.data(), media_key.size(), nullptr, 0,
                      reinterpret_cast<const uint8_t*>(info.data()), info.size());
  if (rc != 1) return cryptoFailed("hkdf");
  MediaKeys k;
  std::memcpy(k.iv.data(), out, 16);
  std::memcpy(k.cipher_key.data(), out + 16, 32);
  std::memcpy(k.mac_key.data(), out + 48, 32);
  std::memcpy(k.ref_key.data(), out + 80, 32);
  OPENSSL_cleanse(out, sizeof out);
  return k;
}

// --- encryption ---------------------------------------------------------------

struct MediaEncryptor::State {
  CipherPtr cipher;
  MacPtr mac;
  MdPtr plain_sha;
  MdPtr enc_sha;
  uint64_t length = 0;
  bool done = false;
};

MediaEncryptor::MediaEncryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
MediaEncryptor::MediaEncryptor(MediaEncryptor&&) noexcept = default;
MediaEncryptor& MediaEncryptor::operator=(MediaEncryptor&&) noexcept = default;
MediaEncryptor::~MediaEncryptor() = default;

Result<MediaEncryptor> MediaEncryptor::New(std::span<const uint8_t> media_key, MediaType type) {
  auto keys = ExpandMediaKey(media_key, type);
  if (!keys.ok()) return keys.error();
  auto s = std::make_unique<State>();
  auto cipher = newCipher(*keys, true);
  if (!cipher.ok()) return cipher.error();
  auto mac = newHmac(keys->mac_key);
  if (!mac.ok()) return mac.error();
  auto plain = newSha256();
  if (!plain.ok()) return plain.error();
  auto enc = newSha256();
  if (!enc.ok()) return enc.error();
  s->cipher = std::move(*cipher);
  s->mac = std::move(*mac);
  s->plain_sha = std::move(*plain);
  s->enc_sha = std::move(*enc);
  CORVANE_RETURN_IF_ERROR(macUpdate(s->mac.get(), keys->iv));
  return MediaEncryptor(std::move(s));
}

Error MediaEncryptor::Update(std::span<const uint8_t> in, Bytes& out) {
  if (s_->done) return Error::New("media encryptor already finished");
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kChunk);
    auto chunk = in.first(n);
    CORVANE_RETURN_IF_ERROR(shaUpdate(s_->plain_sha.get(), chunk));
    const size_t old = out.size();
    out.resize(old + n + kBlockSize);
    int produced = 0;
    if (EVP_EncryptUpdate(s_->cipher.get(), out.data() + old, &produced, chunk.data(), static_cast<int>(n)) != 1) {
      out.resize(old);
      return cryptoFailed("aes");
    }
    out.resize(old + static_cast<size_t>(produced));
    std::span<const uint8_t> ct(out.data() + old, static_cast<size_t>(produced));
    CORVANE_RETURN_IF_ERROR(macUpdate(s_->mac.get(), ct));
    CORVANE_RETURN_IF_ERROR(shaUpdate(s_->enc_sha.get(), ct));
    s_->length += n;
    in = in.subspan(n);
  }
  return Error();
}

Result<MediaHashes> MediaEncryptor::Final(Bytes& out) {
  if (s_->done) return Error::New("media encryptor already finished");
  s_->done = true;
  uint8_t last[kBlockSize];
  int n = 0;
  if (EVP_EncryptFinal_ex(s_->cipher.get(), last, &n) != 1) return cryptoFailed("aes final");
  std::span<const uint8_t> ct(last, static_cast<size_t>(n));
  CORVANE_RETURN_IF_ERROR(macUpdate(s_->mac.get(), ct));
  CORVANE_RETURN_IF_ERROR(shaUpdate(s_->enc_sha.get(), ct));
  auto mac = macFinal(s_->mac.get());
  if (!mac.ok()) return mac.error();
  CORVANE_RETURN_IF_ERROR(shaUpdate(s_->enc_sha.get(), *mac));
  out.insert(out.end(), ct.begin(), ct.end());
  out.insert(out.end(), mac->begin(), mac->end());
  MediaHashes h;
  auto plain = shaFinal(s_->plain_sha.get());
  if (!plain.ok()) return plain.error();
  auto enc = shaFinal(s_->enc_sha.get());
  if (!enc.ok()) return enc.error();
  h.file_sha256 = *plain;
  h.file_enc_sha256 = *enc;
  h.file_length = s_->length;
  return h;
}

Result<EncryptedMedia> EncryptMedia(std::span<const uint8_t> plaintext, std::span<const uint8_t> media_key,
                                    MediaType type) {
  auto enc = MediaEncryptor::New(media_key, type);
  if (!enc.ok()) return enc.error();
  EncryptedMedia out;
  out.data.reserve(plaintext.size() + kBlockSize + kMacSize + kBlockSize);
  CORVANE_RETURN_IF_ERROR(enc->Update(plaintext, out.data));
  auto h = enc->Final(out.data);
  if (!h.ok()) return h.error();
  out.hashes = *h;
  return out;
}

Result<MediaHashes> EncryptMediaStream(MediaSource& src, std::span<const uint8_t> media_key, MediaType type,
                                       const MediaSink& sink) {
  auto enc = MediaEncryptor::New(media_key, type);
  if (!enc.ok()) return enc.error();
  std::vector<uint8_t> in(kChunk);
  Bytes out;
  out.reserve(kChunk + kBlockSize + kMacSize + kBlockSize);
  for (;;) {
    auto n = src.Read(in);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.clear();
    CORVANE_RETURN_IF_ERROR(enc->Update(std::span<const uint8_t>(in.data(), *n), out));
    if (!out.empty()) CORVANE_RETURN_IF_ERROR(sink(out));
  }
  out.clear();
  auto h = enc->Final(out);
  if (!h.ok()) return h.error();
  CORVANE_RETURN_IF_ERROR(sink(out));
  return *h;
}

// --- decryption -----------------------------------------------------------------

struct MediaDecryptor::State {
  Verifier verify;
  CbcDecrypt decrypt;
  Hash32 file_sha256;
  Hash32 file_enc_sha256;
  bool done = false;
};

MediaDecryptor::MediaDecryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
MediaDecryptor::MediaDecryptor(MediaDecryptor&&) noexcept = default;
MediaDecryptor& MediaDecryptor::operator=(MediaDecryptor&&) noexcept = default;
MediaDecryptor::~MediaDecryptor() = default;

Result<MediaDecryptor> MediaDecryptor::New(std::span<const uint8_t> media_key, MediaType type,
                                           const Hash32& file_sha256, const Hash32& file_enc_sha256,
                                           uint64_t max_plaintext) {
  auto keys = ExpandMediaKey(media_key, type);
  if (!keys.ok()) return keys.error();
  auto v = Verifier::New(*keys);
  if (!v.ok()) return v.error();
  auto d = CbcDecrypt::New(*keys, max_plaintext);
  if (!d.ok()) return d.error();
  return MediaDecryptor(std::unique_ptr<State>(
      new State{std::move(*v), std::move(*d), file_sha256, file_enc_sha256, false}));
}

Error MediaDecryptor::Update(std::span<const uint8_t> in, Bytes& out) {
  if (s_->done) return Error::New("media decryptor already finished");
  auto append = [&](std::span<const uint8_t> p) {
    out.insert(out.end(), p.begin(), p.end());
    return Error();
  };
  return s_->verify.Feed(in, [&](std::span<const uint8_t> ct) { return s_->decrypt.Update(ct, append); });
}

Error MediaDecryptor::Final(Bytes& out) {
  if (s_->done) return Error::New("media decryptor already finished");
  s_->done = true;
  CORVANE_RETURN_IF_ERROR(s_->verify.Check(s_->file_enc_sha256));
  return s_->decrypt.Final(s_->file_sha256, [&](std::span<const uint8_t> p) {
    out.insert(out.end(), p.begin(), p.end());
    return Error();
  });
}

Result<size_t> DecryptMediaInto(std::span<const uint8_t> enc, std::span<const uint8_t> media_key, MediaType type,
                                const Hash32& file_sha256, const Hash32& file_enc_sha256, std::span<uint8_t> out) {
  auto keys = ExpandMediaKey(media_key, type);
  if (!keys.ok()) return keys.error();
  CORVANE_RETURN_IF_ERROR(checkLength(enc.size(), out.size()));
  const size_t ct_len = enc.size() - kMacSize;
  auto v = Verifier::New(*keys);
  if (!v.ok()) return v.error();
  for (size_t off = 0; off < enc.size(); off += kChunk) {
    CORVANE_RETURN_IF_ERROR(v->Feed(enc.subspan(off, std::min(kChunk, enc.size() - off))));
  }
  CORVANE_RETURN_IF_ERROR(v->Check(file_enc_sha256));

  auto d = CbcDecrypt::New(*keys, out.size());
  if (!d.ok()) return d.error();
  size_t written = 0;
  auto write = [&](std::span<const uint8_t> p) {
    std::memcpy(out.data() + written, p.data(), p.size());  // CbcDecrypt keeps the bound
    written += p.size();
    return Error();
  };
  Error e = d->Update(enc.first(ct_len), write);
  if (!e) e = d->Final(file_sha256, write);
  if (e) {
    OPENSSL_cleanse(out.data(), written);
    return e;
  }
  return written;
}

Result<Bytes> DecryptMedia(std::span<const uint8_t> enc, std::span<const uint8_t> media_key, MediaType type,
                           const Hash32& file_sha256, const Hash32& file_enc_sha256, uint64_t max_plaintext) {
  if (media_key.size() != kMediaKeySize) return ErrBadMediaKey();
  CORVANE_RETURN_IF_ERROR(checkLength(enc.size(), max_plaintext));
  const uint64_t ct_len = enc.size() - kMacSize;
  // The plaintext is at most one byte shorter than the ciphertext.
  Bytes out(static_cast<size_t>(std::min<uint64_t>(ct_len - 1, max_plaintext)));
  auto n = DecryptMediaInto(enc, media_key, type, file_sha256, file_enc_sha256, out);
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

Error DecryptMediaStream(MediaSource& src, std::span<const uint8_t> media_key, MediaType type,
                         const Hash32& file_sha256, const Hash32& file_enc_sha256, uint64_t max_plaintext,
                         const MediaSink& sink) {
  auto keys = ExpandMediaKey(media_key, type);
  if (!keys.ok()) return keys.error();
  std::vector<uint8_t> in(kChunk);
  auto v = Verifier::New(*keys);
  if (!v.ok()) return v.error();
  for (;;) {
    auto n = src.Read(in);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    CORVANE_RETURN_IF_ERROR(v->Feed(std::span<const uint8_t>(in.data(), *n)));
    // Refuse as soon as the length alone says the plaintext cannot fit.
    if (v->Total() > kMacSize && surelyTooLarge(v->Total() - kMacSize, max_plaintext)) return ErrTooLarge();
  }
  CORVANE_RETURN_IF_ERROR(v->Check(file_enc_sha256));

  CORVANE_RETURN_IF_ERROR(src.Rewind());
  auto d = CbcDecrypt::New(*keys, max_plaintext);
  if (!d.ok()) return d.error();
  TailSplitter split;
  auto body = [&](std::span<const uint8_t> ct) { return d->Update(ct, sink); };
  uint64_t seen = 0;
  for (;;) {
    auto n = src.Read(in);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    seen += *n;
    // The source must give the same bytes twice.
    if (seen > v->Total()) return Error::New("media source changed between passes");
    CORVANE_RETURN_IF_ERROR(split.Feed(std::span<const uint8_t>(in.data(), *n), body));
  }
  if (seen != v->Total()) return Error::New("media source changed between passes");
  return d->Final(file_sha256, sink);
}

Result<size_t> SpanSource::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), data_.size() - pos_);
  if (n == 0) return size_t{0};
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace corvane::e2ee::mediacrypto
