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
// Both directions stream with bounded memory. Every verified decryption
// checks, in this order, the length, FileEncSHA256, the MAC, the padding
// and FileSHA256, and reports every failure of these checks as the one
// error ErrIntegrity: distinct answers for "bad MAC" and "bad padding"
// would let whoever serves the bytes probe the plaintext (a padding
// oracle). The padding is only looked at once the MAC has verified.
// DecryptMediaInto and DecryptMedia read memory: nothing reaches the
// output before the MAC has verified. DecryptMediaStream reads its source
// once and writes plaintext to the caller's output as it goes, then checks
// everything at the end and wipes and truncates the output on any failure,
// so a source that changes while it is read can never leave unverified
// plaintext behind. MediaDecryptor is the one-pass form for callers that
// handle the output themselves: its plaintext is unverified until Final
// succeeds. The size bound (ErrTooLarge) is decided by the length alone.
//
// Large inputs held in memory (MediaEncryptor::Update and DecryptMediaInto
// with 1 MiB or more) run some of the hashes on a second, short-lived
// thread beside the cipher; the results and the order of the checks are
// the same.
//
// Key material (expanded keys, the HKDF output) is wiped when done.
//
// Thread-safety: the free functions are safe to call from any thread;
// MediaEncryptor, MediaDecryptor and the outputs are used by one thread at a
// time.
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

// The expanded keys; every copy wipes itself when destroyed.
struct MediaKeys {
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 32> cipher_key{};
  std::array<uint8_t, 32> mac_key{};
  std::array<uint8_t, 32> ref_key{};

  ~MediaKeys();
};

// "media key must be 32 bytes"
const core::Error& ErrBadMediaKey();
// "media failed integrity check": a length that cannot be an encryption,
// FileEncSHA256, the MAC, the padding or FileSHA256 did not check out.
const core::Error& ErrIntegrity();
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

// Streaming reader of a file, buffer or download; read once, in order.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Reads up to out.size() bytes; 0 at the end.
  virtual core::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

// Receives encryption output chunks in order; an error stops the operation.
using MediaSink = std::function<core::Error(std::span<const uint8_t>)>;

// Where DecryptMediaStream writes plaintext: the caller's file or buffer.
// Write receives chunks in order; Discard must overwrite everything written
// so far and truncate the output to nothing (it is called on every failure
// after the first Write).
class MediaOutput {
 public:
  virtual ~MediaOutput() = default;
  virtual core::Error Write(std::span<const uint8_t> chunk) = 0;
  virtual core::Error Discard() = 0;
};

// Appends to a buffer the caller keeps alive; Discard wipes the appended
// bytes and gives the buffer back its old size.
class BufferOutput final : public MediaOutput {
 public:
  explicit BufferOutput(Bytes& out) : out_(out), start_(out.size()) {}
  core::Error Write(std::span<const uint8_t> chunk) override;
  core::Error Discard() override;

 private:
  Bytes& out_;
  size_t start_;
};

// Writes to an open file descriptor from offset 0 (pwrite; the descriptor
// stays the caller's). New truncates the file first; Discard overwrites
// what was written with zeros and truncates the file to nothing.
class FileOutput final : public MediaOutput {
 public:
  static core::Result<FileOutput> New(int fd);
  core::Error Write(std::span<const uint8_t> chunk) override;
  core::Error Discard() override;
  uint64_t Written() const { return written_; }

 private:
  explicit FileOutput(int fd) : fd_(fd) {}
  int fd_;
  uint64_t written_ = 0;
};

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
  core::Error updateBeside(std::span<const uint8_t> in, Bytes& out);
  std::unique_ptr<State> s_;
};

// One-pass decryption. Update appends plaintext that is NOT yet verified;
// the caller must discard all of it unless Final succeeds. Final checks, in
// order: length, FileEncSHA256, MAC, padding, FileSHA256 (ErrIntegrity for
// each); the size bound applies to the plaintext as it is produced.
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
// Verified streaming decryption in one pass over `src`: plaintext goes to
// `out` as it is decrypted, and every check runs at the end. On any failure
// (integrity, size bound, a read or write error) `out` is discarded (wiped
// and truncated) before the error is returned; when discarding fails too,
// both errors are joined.
core::Error DecryptMediaStream(MediaSource& src, std::span<const uint8_t> media_key, MediaType type,
                               const Hash32& file_sha256, const Hash32& file_enc_sha256, uint64_t max_plaintext,
                               MediaOutput& out);

// A MediaSource over a buffer the caller keeps alive.
class SpanSource final : public MediaSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  core::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace corvane::e2ee::mediacrypto
