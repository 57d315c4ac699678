// Encryption of E2EE media: the 32-byte media key, its expansion into IV,
// cipher key and MAC key, AES-256-CBC with PKCS#7 padding, a 10-byte
// truncated HMAC-SHA256 and the two SHA-256 values of a media pointer.
//
// The media key is expanded with HKDF-SHA256 (no salt) to 112 bytes under
// the media type's info text: IV = bytes 0..15, cipher key = 16..47, MAC key
// = 48..79 (the last 32 bytes are not used here). What is uploaded is the
// ciphertext followed by the first 10 bytes of HMAC-SHA256(MAC key, IV ||
// ciphertext). FileSHA256 is the SHA-256 of the plaintext, FileEncSHA256 the
// SHA-256 of the uploaded bytes (ciphertext and MAC).
//
// Both directions stream with bounded memory. The verified decryptions
// (DecryptMediaInto, DecryptMedia, DecryptMediaStream) check the length,
// FileEncSHA256 and the MAC before any plaintext leaves them, and wipe what
// they wrote when a later check (padding, FileSHA256, size bound) fails.
// MediaDecryptor is the one-pass form for callers that can throw away
// output: its plaintext is unverified until Final succeeds. Every refusal is
// a distinct sentinel error (compare with core::Is).
//
// Thread-safety: the free functions are safe to call from any thread;
// MediaEncryptor and MediaDecryptor objects are used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/base64.h"
#include "core/result.h"

namespace corvane::e2ee::mediacrypto {

using core::Bytes;
using Hash32 = std::array<uint8_t, 32>;

inline constexpr size_t kMediaKeySize = 32;
inline constexpr size_t kExpandedKeySize = 112;
inline constexpr size_t kMacSize = 10;
inline constexpr size_t kBlockSize = 16;

// Media types with their own key derivation. Stickers are derived like
// images.
enum class MediaType { kImage, kVideo, kAudio, kDocument, kSticker, kLinkThumbnail };

// The HKDF info text of `type` ("WhatsApp Image Keys", ...).
std::string_view HKDFInfo(MediaType type);

struct MediaKeys {
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 32> cipher_key{};
  std::array<uint8_t, 32> mac_key{};
  std::array<uint8_t, 32> ref_key{};
};

// "media key must be 32 bytes"
const core::Error& ErrBadMediaKey();
// "encrypted media truncated": shorter than one block and the MAC, or not
// whole blocks.
const core::Error& ErrTruncated();
// "encrypted media sha256 mismatch"
const core::Error& ErrEncHashMismatch();
// "media mac mismatch"
const core::Error& ErrMacMismatch();
// "media padding invalid"
const core::Error& ErrBadPadding();
// "media sha256 mismatch"
const core::Error& ErrHashMismatch();
// "media exceeds size bound"
const core::Error& ErrTooLarge();

// HKDF-SHA256 of `media_key` (32 bytes) to 112 bytes, split as above.
core::Result<MediaKeys> ExpandMediaKey(std::span<const uint8_t> media_key, MediaType type);

// The hashes and plaintext length of one media file.
struct MediaHashes {
  Hash32 file_sha256{};
  Hash32 file_enc_sha256{};
  uint64_t file_length = 0;
};

// Streaming reader of a file or buffer; Rewind starts again at the first
// byte (verified stream decryption reads its input twice).
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Reads up to out.size() bytes; 0 at the end.
  virtual core::Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual core::Error Rewind() = 0;
};

// Receives output chunks in order; an error stops the operation.
using MediaSink = std::function<core::Error(std::span<const uint8_t>)>;

class MediaEncryptor {
 public:
  static core::Result<MediaEncryptor> New(std::span<const uint8_t> media_key, MediaType type);
  MediaEncryptor(MediaEncryptor&&) noexcept;
  MediaEncryptor& operator=(MediaEncryptor&&) noexcept;
  ~MediaEncryptor();

  // Appends the ciphertext of `in` to `out` (at most in.size() + 15 bytes).
  core::Error Update(std::span<const uint8_t> in, Bytes& out);
  // Appends the last block and the MAC and returns the hashes. The
  // encryptor is spent afterwards.
  core::Result<MediaHashes> Final(Bytes& out);

 private:
  struct State;
  explicit MediaEncryptor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One-pass decryption. Update appends plaintext that is NOT yet verified;
// the caller must discard all of it unless Final succeeds. Final checks, in
// order: length, FileEncSHA256, MAC, padding, FileSHA256; the size bound
// applies to the plaintext as it is produced.
class MediaDecryptor {
 public:
  static core::Result<MediaDecryptor> New(std::span<const uint8_t> media_key, MediaType type,
                                          const Hash32& file_sha256, const Hash32& file_enc_sha256,
                                          uint64_t max_plaintext);
  MediaDecryptor(MediaDecryptor&&) noexcept;
  MediaDecryptor& operator=(MediaDecryptor&&) noexcept;
  ~MediaDecryptor();

  core::Error Update(std::span<const uint8_t> in, Bytes& out);
  core::Error Final(Bytes& out);

 private:
  struct State;
  explicit MediaDecryptor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// What EncryptMedia produces: the bytes to upload and their hashes.
struct EncryptedMedia {
  Bytes data;
  MediaHashes hashes;
};

core::Result<EncryptedMedia> EncryptMedia(std::span<const uint8_t> plaintext, std::span<const uint8_t> media_key,
                                          MediaType type);
// Encrypts everything `src` yields into `sink`, chunk by chunk.
core::Result<MediaHashes> EncryptMediaStream(MediaSource& src, std::span<const uint8_t> media_key, MediaType type,
                                             const MediaSink& sink);

// Verified decryption into the caller's buffer; its size is the bound.
// Returns the plaintext length. Nothing is written before the length, the
// FileEncSHA256 and the MAC have been checked; a later failure wipes `out`.
core::Result<size_t> DecryptMediaInto(std::span<const uint8_t> enc, std::span<const uint8_t> media_key,
                                      MediaType type, const Hash32& file_sha256, const Hash32& file_enc_sha256,
                                      std::span<uint8_t> out);
// Verified decryption to a new buffer of at most `max_plaintext` bytes.
core::Result<Bytes> DecryptMedia(std::span<const uint8_t> enc, std::span<const uint8_t> media_key, MediaType type,
                                 const Hash32& file_sha256, const Hash32& file_enc_sha256, uint64_t max_plaintext);
// Verified streaming decryption: a first pass over `src` checks the length,
// FileEncSHA256 and the MAC; a second pass decrypts into `sink`. Plaintext
// reaches the sink only after the first pass succeeded; on a later failure
// (padding, FileSHA256) the error tells the caller to discard what it got.
core::Error DecryptMediaStream(MediaSource& src, std::span<const uint8_t> media_key, MediaType type,
                               const Hash32& file_sha256, const Hash32& file_enc_sha256, uint64_t max_plaintext,
                               const MediaSink& sink);

// A MediaSource over a buffer the caller keeps alive.
class SpanSource final : public MediaSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  core::Result<size_t> Read(std::span<uint8_t> out) override;
  core::Error Rewind() override {
    pos_ = 0;
    return core::Error();
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace corvane::e2ee::mediacrypto
