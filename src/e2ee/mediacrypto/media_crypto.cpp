#include "e2ee/mediacrypto/media_crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/cipher.h>

#include "e2ee/crypto/hash.h"
#include "e2ee/crypto/hkdf.h"
#include "e2ee/crypto/secret.h"

namespace corvane::e2ee::mediacrypto {

using core::Error;
using core::Result;

#define CORVANE_MEDIA_SENTINEL(name, text) \
  const Error& name() {                    \
    static const Error& e = Error::Sentinel(text); \
    return e;                              \
  }
CORVANE_MEDIA_SENTINEL(ErrBadMediaKey, "media key must be 32 bytes")
CORVANE_MEDIA_SENTINEL(ErrIntegrity, "media failed integrity check")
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

// EVP_CIPHER_CTX_free wipes the key schedule (BoringSSL clears the context
// and its cipher data when freeing them).
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using MdPtr = std::unique_ptr<crypto::Sha256Hasher>;
using MacPtr = std::unique_ptr<crypto::HmacSha256Hasher>;

Error cryptoFailed(const char* what) { return Error::Format("media crypto: {} failed", what); }

MdPtr newSha256() { return std::make_unique<crypto::Sha256Hasher>(); }

Error shaUpdate(crypto::Sha256Hasher* md, std::span<const uint8_t> b) {
  md->Update(b);
  return Error();
}

Result<Hash32> shaFinal(crypto::Sha256Hasher* md) { return md->Final(); }

MacPtr newHmac(std::span<const uint8_t> key) { return std::make_unique<crypto::HmacSha256Hasher>(key); }

Error macUpdate(crypto::HmacSha256Hasher* mac, std::span<const uint8_t> b) {
  mac->Update(b);
  return Error();
}

Result<std::array<uint8_t, kMacSize>> macFinal(crypto::HmacSha256Hasher* mac) {
  crypto::Digest32 full = mac->Final();
  std::array<uint8_t, kMacSize> out{};
  std::memcpy(out.data(), full.data(), out.size());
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

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) { return crypto::ConstantTimeEqual(a, b); }

// --- a second lane for the hashes ----------------------------------------------
//
// The format hashes every byte three times (FileSHA256, the MAC,
// FileEncSHA256) where the cipher passes once. For inputs held in memory
// and large enough to pay for a thread, one or two of those hashes run on a
// second thread beside the cipher, following its progress in cache-sized
// steps, so the work of a large file is split in two about even halves.

// Below this, one thread does everything: starting a thread costs more.
constexpr size_t kParallelMin = 1 << 20;
// The cipher's step: small enough that what it wrote is still in cache
// when the lane hashes it.
constexpr size_t kLaneStep = 256 * 1024;

// How far the main lane got (bytes ready), and whether it has ended; one
// waiter. Both live in one word so that the end always changes it.
class Progress {
 public:
  void Publish(size_t n) {
    state_.store(uint64_t{n} << 1, std::memory_order_release);
    state_.notify_one();
  }
  // No more progress: `n` bytes are all there will be.
  void Finish(size_t n) {
    state_.store((uint64_t{n} << 1) | 1, std::memory_order_release);
    state_.notify_one();
  }
  // Blocks until more than `have` bytes are ready or the main lane ended;
  // the count ready then.
  size_t WaitBeyond(size_t have, bool& finished) {
    for (;;) {
      const uint64_t s = state_.load(std::memory_order_acquire);
      finished = (s & 1) != 0;
      const auto ready = static_cast<size_t>(s >> 1);
      if (ready > have || finished) return ready;
      state_.wait(s, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<uint64_t> state_{0};
};

// Runs `lane` on a second thread while the caller runs `main`, and joins.
// Without a thread to be had, `lane` runs after `main` (it then finds all
// of main's progress published).
template <typename Main, typename Lane>
Error runBeside(Main&& main, Lane&& lane) {
  std::thread t;
  try {
    t = std::thread([&] { lane(); });
  } catch (const std::system_error&) {
    Error e = main();
    lane();
    return e;
  }
  Error e = main();
  t.join();
  return e;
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
  if (badLength(enc_len)) return ErrIntegrity();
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
    v.enc_sha_ = newSha256();
    v.mac_ = newHmac(keys.mac_key);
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
    if (badLength(total_)) return ErrIntegrity();
    auto enc = shaFinal(enc_sha_.get());
    if (!enc.ok()) return enc.error();
    if (!sameBytes(*enc, file_enc_sha256)) return ErrIntegrity();
    auto mac = macFinal(mac_.get());
    if (!mac.ok()) return mac.error();
    if (!sameBytes(*mac, split_.Tail())) return ErrIntegrity();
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
    d.cipher_ = std::move(*c);
    d.sha_ = newSha256();
    d.max_ = max;
    return d;
  }
  CbcDecrypt(CbcDecrypt&&) noexcept = default;
  CbcDecrypt& operator=(CbcDecrypt&&) noexcept = default;
  ~CbcDecrypt() { crypto::Wipe(buf_); }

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
  // Call only once the MAC has verified.
  template <typename W>
  Error Final(const Hash32& file_sha256, W&& write) {
    uint8_t last[kBlockSize];
    int out = 0;
    if (EVP_DecryptFinal_ex(cipher_.get(), last, &out) != 1) return ErrIntegrity();
    Error e = emit({last, static_cast<size_t>(out)}, write);
    crypto::Wipe(last);
    CORVANE_RETURN_IF_ERROR(e);
    auto h = shaFinal(sha_.get());
    if (!h.ok()) return h.error();
    if (!sameBytes(*h, file_sha256)) return ErrIntegrity();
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

// Verification and decryption in one pass, the checks at the end, with
// verdicts that do not depend on how the input is cut into chunks: the
// length is judged as the buffer forms judge it, and the MAC before the
// padding, so nothing about the padding of forged bytes is ever looked at.
class OnePass {
 public:
  static Result<OnePass> New(std::span<const uint8_t> media_key, MediaType type, const Hash32& file_sha256,
                             const Hash32& file_enc_sha256, uint64_t max) {
    auto keys = ExpandMediaKey(media_key, type);
    if (!keys.ok()) return keys.error();
    auto v = Verifier::New(*keys);
    if (!v.ok()) return v.error();
    auto d = CbcDecrypt::New(*keys, max);
    if (!d.ok()) return d.error();
    return OnePass(std::move(*v), std::move(*d), file_sha256, file_enc_sha256, max);
  }

  template <typename W>
  Error Feed(std::span<const uint8_t> in, W&& write) {
    CORVANE_RETURN_IF_ERROR(verify_.Feed(in, [&](std::span<const uint8_t> ct) -> Error {
      if (over_) return Error();
      Error e = decrypt_.Update(ct, write);
      // Past the bound the decryption stops but the reading goes on: a
      // length that is not whole blocks can overshoot by a block before
      // its end shows it is no encryption at all.
      if (e.SameAs(ErrTooLarge())) {
        over_ = true;
        return Error();
      }
      return e;
    }));
    // Refuse as soon as the length alone says the plaintext cannot fit.
    if (verify_.Total() > kMacSize && surelyTooLarge(verify_.Total() - kMacSize, max_)) return ErrTooLarge();
    return Error();
  }

  template <typename W>
  Error Finish(W&& write) {
    CORVANE_RETURN_IF_ERROR(checkLength(verify_.Total(), max_));
    if (over_) return ErrTooLarge();
    CORVANE_RETURN_IF_ERROR(verify_.Check(file_enc_sha256_));
    return decrypt_.Final(file_sha256_, write);
  }

 private:
  OnePass(Verifier v, CbcDecrypt d, const Hash32& sha, const Hash32& enc_sha, uint64_t max)
      : verify_(std::move(v)), decrypt_(std::move(d)), file_sha256_(sha), file_enc_sha256_(enc_sha), max_(max) {}

  Verifier verify_;
  CbcDecrypt decrypt_;
  Hash32 file_sha256_;
  Hash32 file_enc_sha256_;
  uint64_t max_;
  bool over_ = false;
};

}  // namespace

MediaKeys::~MediaKeys() {
  crypto::Wipe(iv);
  crypto::Wipe(cipher_key);
  crypto::Wipe(mac_key);
  crypto::Wipe(ref_key);
}

Result<MediaKeys> ExpandMediaKey(std::span<const uint8_t> media_key, MediaType type) {
  if (media_key.size() != kMediaKeySize) return ErrBadMediaKey();
  std::string_view info = HKDFInfo(type);
  crypto::SecretArray<kExpandedKeySize> out;
  // No salt: HKDF then uses a zero-filled one, as RFC 5869 says.
  CORVANE_RETURN_IF_ERROR(crypto::Hkdf(media_key, {}, std::span(reinterpret_cast<const uint8_t*>(info.data()), info.size()),
                                       out.span()));
  MediaKeys k;
  std::memcpy(k.iv.data(), out.data(), 16);
  std::memcpy(k.cipher_key.data(), out.data() + 16, 32);
  std::memcpy(k.mac_key.data(), out.data() + 48, 32);
  std::memcpy(k.ref_key.data(), out.data() + 80, 32);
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
  s->cipher = std::move(*cipher);
  s->mac = newHmac(keys->mac_key);
  s->plain_sha = newSha256();
  s->enc_sha = newSha256();
  CORVANE_RETURN_IF_ERROR(macUpdate(s->mac.get(), keys->iv));
  return MediaEncryptor(std::move(s));
}

Error MediaEncryptor::Update(std::span<const uint8_t> in, Bytes& out) {
  if (s_->done) return Error::New("media encryptor already finished");
  if (in.size() >= kParallelMin) return updateBeside(in, out);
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

// The cipher and the MAC on the caller's thread; FileSHA256 and
// FileEncSHA256 on the lane, the second following the ciphertext as it is
// written. `out` grows once, before either starts, so nothing moves under
// the lane.
Error MediaEncryptor::updateBeside(std::span<const uint8_t> in, Bytes& out) {
  const size_t old = out.size();
  out.resize(old + in.size() + kBlockSize);
  Progress ct;
  size_t produced = 0;
  Error lane_err;
  auto main = [&]() -> Error {
    for (size_t off = 0; off < in.size(); off += kLaneStep) {
      const size_t n = std::min(kLaneStep, in.size() - off);
      int got = 0;
      if (EVP_EncryptUpdate(s_->cipher.get(), out.data() + old + produced, &got, in.data() + off,
                            static_cast<int>(n)) != 1) {
        ct.Finish(produced);
        return cryptoFailed("aes");
      }
      Error e = macUpdate(s_->mac.get(), {out.data() + old + produced, static_cast<size_t>(got)});
      produced += static_cast<size_t>(got);
      if (e) {
        ct.Finish(produced);
        return e;
      }
      ct.Publish(produced);
    }
    ct.Finish(produced);
    return Error();
  };
  auto lane = [&] {
    size_t hashed = 0;
    for (size_t off = 0; off < in.size(); off += kLaneStep) {
      lane_err = shaUpdate(s_->plain_sha.get(), in.subspan(off, std::min(kLaneStep, in.size() - off)));
      if (lane_err) return;
      // The ciphertext ready by now, without waiting for more.
      bool finished = false;
      const size_t ready = ct.WaitBeyond(0, finished);
      if (ready > hashed) {
        lane_err = shaUpdate(s_->enc_sha.get(), {out.data() + old + hashed, ready - hashed});
        if (lane_err) return;
        hashed = ready;
      }
    }
    for (bool finished = false; !finished;) {
      const size_t ready = ct.WaitBeyond(hashed, finished);
      if (ready > hashed) {
        lane_err = shaUpdate(s_->enc_sha.get(), {out.data() + old + hashed, ready - hashed});
        if (lane_err) return;
        hashed = ready;
      }
    }
  };
  Error e = runBeside(main, lane);
  if (!e) e = lane_err;
  if (e) {
    crypto::Wipe(std::span<uint8_t>(out.data() + old, out.size() - old));
    out.resize(old);
    s_->done = true;  // the hashes no longer match the output
    return e;
  }
  out.resize(old + produced);
  s_->length += in.size();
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
  OnePass pass;
  bool done = false;
};

MediaDecryptor::MediaDecryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
MediaDecryptor::MediaDecryptor(MediaDecryptor&&) noexcept = default;
MediaDecryptor& MediaDecryptor::operator=(MediaDecryptor&&) noexcept = default;
MediaDecryptor::~MediaDecryptor() = default;

Result<MediaDecryptor> MediaDecryptor::New(std::span<const uint8_t> media_key, MediaType type,
                                           const Hash32& file_sha256, const Hash32& file_enc_sha256,
                                           uint64_t max_plaintext) {
  auto pass = OnePass::New(media_key, type, file_sha256, file_enc_sha256, max_plaintext);
  if (!pass.ok()) return pass.error();
  return MediaDecryptor(std::unique_ptr<State>(new State{std::move(*pass), false}));
}

namespace {

auto appendTo(Bytes& out) {
  return [&out](std::span<const uint8_t> p) {
    out.insert(out.end(), p.begin(), p.end());
    return Error();
  };
}

}  // namespace

Error MediaDecryptor::Update(std::span<const uint8_t> in, Bytes& out) {
  if (s_->done) return Error::New("media decryptor already finished");
  return s_->pass.Feed(in, appendTo(out));
}

Error MediaDecryptor::Final(Bytes& out) {
  if (s_->done) return Error::New("media decryptor already finished");
  s_->done = true;
  return s_->pass.Finish(appendTo(out));
}

namespace {

// DecryptMediaInto for large inputs, in two passes of two lanes each:
// FileEncSHA256 beside the MAC, then FileSHA256 beside the cipher (the
// lane hashing what the cipher wrote). The verdicts are the one-lane ones:
// nothing is written before the length, FileEncSHA256 and the MAC check
// out, and every failure is ErrIntegrity (or ErrTooLarge by the length).
Result<size_t> decryptIntoBeside(std::span<const uint8_t> enc, const MediaKeys& keys, const Hash32& file_sha256,
                                 const Hash32& file_enc_sha256, std::span<uint8_t> out) {
  const std::span<const uint8_t> ct = enc.first(enc.size() - kMacSize);
  const std::span<const uint8_t> tag = enc.last(kMacSize);

  // 1. FileEncSHA256 on the lane, the MAC here.
  Result<Hash32> enc_hash = Error::New("media crypto: hash not run");
  auto hashAll = [&] {
    auto md = newSha256();
    for (size_t off = 0; off < enc.size(); off += kLaneStep) {
      if (Error e = shaUpdate(md.get(), enc.subspan(off, std::min(kLaneStep, enc.size() - off)))) {
        enc_hash = e;
        return;
      }
    }
    enc_hash = shaFinal(md.get());
  };
  bool mac_ok = false;
  auto macAll = [&]() -> Error {
    auto mac = newHmac(keys.mac_key);
    CORVANE_RETURN_IF_ERROR(macUpdate(mac.get(), keys.iv));
    for (size_t off = 0; off < ct.size(); off += kLaneStep) {
      CORVANE_RETURN_IF_ERROR(macUpdate(mac.get(), ct.subspan(off, std::min(kLaneStep, ct.size() - off))));
    }
    auto m = macFinal(mac.get());
    if (!m.ok()) return m.error();
    mac_ok = sameBytes(*m, tag);
    return Error();
  };
  CORVANE_RETURN_IF_ERROR(runBeside(macAll, hashAll));
  if (!enc_hash.ok()) return enc_hash.error();
  if (!sameBytes(*enc_hash, file_enc_sha256) || !mac_ok) return ErrIntegrity();

  // 2. The cipher here straight into `out`, FileSHA256 on the lane. Before
  // the final block the cipher never writes more than the ciphertext less
  // one block, which checkLength saw fit in `out`; the last step goes
  // through a buffer so that the padding can be judged first.
  auto c = newCipher(keys, false);
  if (!c.ok()) return c.error();
  CipherPtr cipher = std::move(*c);
  Progress plain;
  size_t written = 0;
  std::vector<uint8_t> tail(kLaneStep + 2 * kBlockSize);
  auto main = [&]() -> Error {
    auto put = [&](const uint8_t* p, size_t n) -> Error {
      if (n > out.size() - written) return ErrTooLarge();
      std::memcpy(out.data() + written, p, n);
      written += n;
      return Error();
    };
    for (size_t off = 0; off < ct.size(); off += kLaneStep) {
      const size_t n = std::min(kLaneStep, ct.size() - off);
      const bool last = off + n == ct.size();
      int got = 0;
      uint8_t* dst = last ? tail.data() : out.data() + written;
      if (EVP_DecryptUpdate(cipher.get(), dst, &got, ct.data() + off, static_cast<int>(n)) != 1) {
        plain.Finish(written);
        return cryptoFailed("aes");
      }
      if (last) {
        int fin = 0;
        if (EVP_DecryptFinal_ex(cipher.get(), tail.data() + got, &fin) != 1) {
          plain.Finish(written);
          return ErrIntegrity();
        }
        Error e = put(tail.data(), static_cast<size_t>(got + fin));
        if (e) {
          plain.Finish(written);
          return e;
        }
      } else {
        written += static_cast<size_t>(got);
      }
      plain.Publish(written);
    }
    plain.Finish(written);
    return Error();
  };
  Result<Hash32> plain_hash = Error::New("media crypto: hash not run");
  auto lane = [&] {
    auto md = newSha256();
    size_t hashed = 0;
    for (bool finished = false; !finished;) {
      const size_t ready = plain.WaitBeyond(hashed, finished);
      if (ready > hashed) {
        if (Error e = shaUpdate(md.get(), {out.data() + hashed, ready - hashed})) {
          plain_hash = e;
          return;
        }
        hashed = ready;
      }
    }
    plain_hash = shaFinal(md.get());
  };
  Error e = runBeside(main, lane);
  crypto::Wipe(tail);
  if (!e && !plain_hash.ok()) e = plain_hash.error();
  if (!e && !sameBytes(*plain_hash, file_sha256)) e = ErrIntegrity();
  if (e) {
    // The cipher writes a block past what it reports (the block it holds
    // back for the padding): wipe all it may have touched.
    crypto::Wipe(out.first(std::min(out.size(), ct.size())));
    return e;
  }
  return written;
}

}  // namespace

Result<size_t> DecryptMediaInto(std::span<const uint8_t> enc, std::span<const uint8_t> media_key, MediaType type,
                                const Hash32& file_sha256, const Hash32& file_enc_sha256, std::span<uint8_t> out) {
  auto keys = ExpandMediaKey(media_key, type);
  if (!keys.ok()) return keys.error();
  CORVANE_RETURN_IF_ERROR(checkLength(enc.size(), out.size()));
  if (enc.size() >= kParallelMin) return decryptIntoBeside(enc, *keys, file_sha256, file_enc_sha256, out);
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
    crypto::Wipe(out.first(written));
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
                         MediaOutput& out) {
  auto pass = OnePass::New(media_key, type, file_sha256, file_enc_sha256, max_plaintext);
  if (!pass.ok()) return pass.error();
  bool wrote = false;
  auto write = [&](std::span<const uint8_t> p) {
    wrote = true;
    return out.Write(p);
  };
  auto run = [&]() -> Error {
    std::vector<uint8_t> in(kChunk);
    for (;;) {
      auto n = src.Read(in);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      if (*n > in.size()) return Error::New("media source read past its buffer");
      CORVANE_RETURN_IF_ERROR(pass->Feed(std::span<const uint8_t>(in.data(), *n), write));
    }
    return pass->Finish(write);
  };
  Error e = run();
  if (e && wrote) {
    if (Error discarded = out.Discard()) return Error::Join({e, Error::Wrap(discarded, "discarding media output")});
  }
  return e;
}

Error BufferOutput::Write(std::span<const uint8_t> chunk) {
  out_.insert(out_.end(), chunk.begin(), chunk.end());
  return Error();
}

Error BufferOutput::Discard() {
  if (out_.size() > start_) crypto::Wipe(std::span<uint8_t>(out_).subspan(start_));
  out_.resize(std::min(start_, out_.size()));
  return Error();
}

namespace {

Error sysError(const char* what) { return Error::Format("media output: {}: {}", what, std::strerror(errno)); }

Error pwriteAll(int fd, std::span<const uint8_t> b, uint64_t offset) {
  while (!b.empty()) {
    const ssize_t n = ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write");
    }
    if (n == 0) return Error::New("media output: write made no progress");
    b = b.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Error();
}

}  // namespace

Result<FileOutput> FileOutput::New(int fd) {
  if (fd < 0) return Error::New("media output: no file");
  if (::ftruncate(fd, 0) != 0) return sysError("truncate");
  return FileOutput(fd);
}

Error FileOutput::Write(std::span<const uint8_t> chunk) {
  CORVANE_RETURN_IF_ERROR(pwriteAll(fd_, chunk, written_));
  written_ += chunk.size();
  return Error();
}

Error FileOutput::Discard() {
  // Overwrite before truncating: truncation alone leaves the blocks'
  // contents on disk for whoever gets them next.
  static const std::vector<uint8_t> zeros(kChunk, 0);
  Error first;
  for (uint64_t off = 0; off < written_ && !first; off += kChunk) {
    first = pwriteAll(fd_, std::span(zeros).first(static_cast<size_t>(std::min<uint64_t>(kChunk, written_ - off))), off);
  }
  if (::ftruncate(fd_, 0) != 0 && !first) first = sysError("truncate");
  written_ = 0;
  return first;
}

Result<size_t> SpanSource::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), data_.size() - pos_);
  if (n == 0) return size_t{0};
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace corvane::e2ee::mediacrypto
