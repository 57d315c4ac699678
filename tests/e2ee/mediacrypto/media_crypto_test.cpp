/*
 * Encrypts media, then decrypts it through four entry points that must agree on plaintext and on
 * errors. Pinned vectors fix the key expansion and the upload layout (CBC ciphertext followed by a
 * short MAC), so that a matching mistake in both directions cannot go unnoticed. The failure tests
 * route damaged uploads, changing sources and failing reads through the same calls, and check both
 * the error and what is left in the output. Small helpers supply repeatable keys and plaintexts,
 * sources with awkward read sizes, and a hand-built upload with impossible padding.
 */
#include "e2ee/mediacrypto/media_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

namespace corvane::e2ee::mediacrypto {
namespace {

std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

Bytes testKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

Hash32 sha256(std::span<const uint8_t> b) {
  Hash32 h{};
  SHA256(b.data(), b.size(), h.data());
  return h;
}

// The i >> 9 term keeps the data from repeating every 256 bytes: byte 0 is 0, byte 512 is 1 and
// byte 65536 is 128. A chunk written at the wrong offset therefore shows up as a mismatch; the
// pattern recurs only after 131072 bytes.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return b;
}

// Values computed once with an independent HKDF (RFC 5869 over HMAC-SHA256,
// no salt) for the key 00 01 .. 1f.
TEST(MediaKeyTest, ExpansionMatchesPinnedHkdfOutput) {
  // Image and sticker are expected to expand to identical keys; the other four types each have an
  // output of their own.
  struct Case {
    MediaType type;
    const char* okm;
  } cases[] = {
      {MediaType::kImage,
       "aa6a127218397cbd2383e4ccf7176a79008c9aea9b7c5d81eb56b3f530f87d42dcc92d27b11ad6b5bd66f0560d0d8c4691d09ffec108833c"
       "1699574c52657923fb6e3e161d9698bc6b3a05fbc508a5154d4981725e9eb39838fcff2130508f1360cbb319f99cef163d57ab7c050a667e"},
      {MediaType::kSticker,
       "aa6a127218397cbd2383e4ccf7176a79008c9aea9b7c5d81eb56b3f530f87d42dcc92d27b11ad6b5bd66f0560d0d8c4691d09ffec108833c"
       "1699574c52657923fb6e3e161d9698bc6b3a05fbc508a5154d4981725e9eb39838fcff2130508f1360cbb319f99cef163d57ab7c050a667e"},
      {MediaType::kVideo,
       "f1dee5782cc4e2e7b07233b1e25de59b8564567ee06fa7006edab56a13c2b0a1431beb8efe698efad0f258e65feb5395259ad46118adcf3c"
       "d134ae881831c6865db31a8fa0bbce7bc3bcb9fcf369fcda9a63d5eb49eb03827d842400a27dbfb62efc9ebeb6f62b45df4575de4a871856"},
      {MediaType::kAudio,
       "13f8935709c20e2e8b0680f81b0dd5fba61016c0347747b75bb8a8f6d7bcdb863ac5eb702662755054fe77db27b7c1c09ec93580944b6656"
       "b0babacf55026028ff6c68bb134a4fd082c12b5463a3bb79bc7558b5a1ef874ee6a5155a282db3560dc25fcf6b910762a2d75fcbe6b13749"},
      {MediaType::kDocument,
       "25e9d370804de0bb33ea5db79453db66b75c2bed8e162ad63dd02b6b9fbda46b8ad2692e99ed0f877d0ab48a86fff79094a393dafdca1265"
       "c99e197425de98f15f7d87d34714ea901f7eefc29c99e5acf826177ac4aaf590f67e927133b8a7f102a9fa5c2a88d62587699f581b2e9b76"},
      {MediaType::kLinkThumbnail,
       "760c15df75946aad364036ed626ebaf8ae1678eb1ac461a13cd5f3f63a841f92e88052b4307683e49bcfdd6262a333b1fe127195f24f776f"
       "878e77e9d781ce237265353c8d2cd37b0a4f67dcdd3f039f10af3f1cae7c5cc0871c60062bf10a73a6966e604610d381a226ec7aaa94f85d"},
  };
  for (const auto& c : cases) {
    auto k = ExpandMediaKey(testKey(), c.type);
    ASSERT_TRUE(k.ok()) << HKDFInfo(c.type);
    // Joining the fields also pins their order in the 112-byte output: 16 bytes of IV, then 32
    // each for cipher, MAC and ref key. Reordering them would break decryption of existing
    // uploads.
    EXPECT_EQ(hexOf(k->iv) + hexOf(k->cipher_key) + hexOf(k->mac_key) + hexOf(k->ref_key), c.okm) << HKDFInfo(c.type);
  }
}

// HKDF mixes its info text into all of its output, so a single changed character would give a
// media type entirely different keys.
TEST(MediaKeyTest, InfoTexts) {
  EXPECT_EQ(HKDFInfo(MediaType::kImage), "WhatsApp Image Keys");
  EXPECT_EQ(HKDFInfo(MediaType::kVideo), "WhatsApp Video Keys");
  EXPECT_EQ(HKDFInfo(MediaType::kAudio), "WhatsApp Audio Keys");
  EXPECT_EQ(HKDFInfo(MediaType::kDocument), "WhatsApp Document Keys");
}

// Covers the empty key and both neighbours of the required 32 bytes. Encryption must pass on the
// expansion's error instead of cutting or padding the key.
TEST(MediaKeyTest, KeyOfWrongLengthIsRefused) {
  for (size_t n : {0, 31, 33}) {
    Bytes k(n, 1);
    EXPECT_TRUE(ExpandMediaKey(k, MediaType::kImage).error().SameAs(ErrBadMediaKey()));
    EXPECT_TRUE(EncryptMedia(pattern(5), k, MediaType::kImage).error().SameAs(ErrBadMediaKey()));
  }
}

// Ciphertext from the openssl command line (aes-256-cbc with the expanded
// keys), MAC and hashes from an independent HMAC/SHA-256.
TEST(MediaCryptoTest, EncryptionMatchesPinnedVector) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Bytes plain(text.begin(), text.end());
  auto enc = EncryptMedia(plain, testKey(), MediaType::kImage);
  ASSERT_TRUE(enc.ok());
  // The 43 bytes of text are padded to 48, and the 10-byte MAC brings the upload to 58 bytes.
  EXPECT_EQ(hexOf(enc->data),
            "8a7f31f7edbabe3a0c8939d544d4628de6ec47db6c04a107daae41094237e14a6bcec6d12047f33693e72df52f6fbc91f299e69bfe4f"
            "86fb62e1");
  EXPECT_EQ(hexOf(enc->hashes.file_sha256), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(hexOf(enc->hashes.file_enc_sha256), "358acc3e8661cc8b52793bde14910f7b35096330409e7ee9eae2e0438ea2720d");
  EXPECT_EQ(enc->hashes.file_length, plain.size());
}

// A source that hands out at most `step` bytes per read. From offset
// `switch_at` on it serves the bytes of `later` instead (a file rewritten
// under the reader, a download switched mid-way); from `fail_at` on every
// read fails.
class ChunkedSource final : public MediaSource {
 public:
  // Serves one unchanging input: SIZE_MAX puts the switch and the failure beyond any offset a test
  // reaches.
  ChunkedSource(std::span<const uint8_t> data, size_t step) : ChunkedSource(data, step, data, SIZE_MAX, SIZE_MAX) {}
  ChunkedSource(std::span<const uint8_t> data, size_t step, std::span<const uint8_t> later, size_t switch_at,
                size_t fail_at)
      : data_(data), later_(later), step_(step), switch_at_(switch_at), fail_at_(fail_at) {}
  core::Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ >= fail_at_) return core::Error::New("connection reset");
    std::span<const uint8_t> from = pos_ < switch_at_ ? data_ : later_;
    // One read stops at the nearest of five limits: the caller's buffer, the step, the failure
    // point, the switch point and the end of the data. Stopping at switch_at_ keeps a read from
    // mixing both inputs: with step 4096 and a switch at 200000, the 49th full-size read yields
    // 3392 bytes and the next one starts in later_. At the end n becomes 0, which tells the reader
    // that the input is over.
    size_t n = std::min({out.size(), step_, fail_at_ - pos_, switch_at_ > pos_ ? switch_at_ - pos_ : SIZE_MAX,
                         from.size() - std::min(pos_, from.size())});
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  // Views only: the vectors behind them must outlive the source. pos_ counts through both, so
  // later_ continues at the offset where data_ stopped and not at its own start.
  std::span<const uint8_t> data_, later_;
  size_t step_, switch_at_, fail_at_;
  size_t pos_ = 0;
};

enum class Path { kInto, kBuffer, kStream, kOnePass };
const Path kPaths[] = {Path::kInto, Path::kBuffer, Path::kStream, Path::kOnePass};

// Runs one decryption through the chosen entry point and brings the four result styles down to one
// error plus `out`. An Error that tests false means success, so callers can compare paths without
// knowing which one ran.
core::Error decryptVia(Path p, std::span<const uint8_t> enc, std::span<const uint8_t> key, MediaType type,
                       const Hash32& sha, const Hash32& enc_sha, uint64_t max, Bytes& out) {
  out.clear();
  switch (p) {
    case Path::kInto: {
      // The buffer is exactly max bytes long, because on this path its size is the bound. The 0xEE
      // fill tells bytes that were never written from bytes wiped to zero.
      Bytes buf(max, 0xEE);
      auto n = DecryptMediaInto(enc, key, type, sha, enc_sha, buf);
      if (!n.ok()) {
        // Nothing of the plaintext may stay behind in the caller's buffer.
        for (uint8_t b : buf) {
          if (b != 0xEE && b != 0) ADD_FAILURE() << "plaintext left in buffer";
        }
        return n.error();
      }
      out.assign(buf.begin(), buf.begin() + *n);
      return core::Error();
    }
    case Path::kBuffer: {
      auto r = DecryptMedia(enc, key, type, sha, enc_sha, max);
      if (!r.ok()) return r.error();
      out = std::move(*r);
      return core::Error();
    }
    case Path::kStream: {
      // Neither 7001 here nor 4093 below is a multiple of 16, so chunk ends fall inside cipher
      // blocks and the decryptor has to carry partial blocks over.
      ChunkedSource src(enc, 7001);
      BufferOutput sink(out);
      return DecryptMediaStream(src, key, type, sha, enc_sha, max, sink);
    }
    case Path::kOnePass: {
      auto d = MediaDecryptor::New(key, type, sha, enc_sha, max);
      if (!d.ok()) return d.error();
      CORVANE_RETURN_IF_ERROR(d->Update({}, out));  // an empty chunk is no input
      for (size_t off = 0; off < enc.size(); off += 4093) {
        // The min shortens the last chunk; asking subspan for more than remains would be undefined
        // behaviour.
        CORVANE_RETURN_IF_ERROR(d->Update(enc.subspan(off, std::min<size_t>(4093, enc.size() - off)), out));
      }
      // The verdict on the whole upload comes only here, so `out` may already hold plaintext when
      // Final refuses. A caller of this path has to discard it.
      return d->Final(out);
    }
  }
  return core::Error::New("unknown path");
}

TEST(MediaCryptoTest, RoundTripsEveryTypeAndSizeOnEveryPath) {
  const MediaType types[] = {MediaType::kImage,    MediaType::kVideo,   MediaType::kAudio,
                             MediaType::kDocument, MediaType::kSticker, MediaType::kLinkThumbnail};
  // Lengths on both sides of the 16-byte block and of 64 KiB, the empty input, and one of several
  // megabytes that ends inside a block.
  const size_t sizes[] = {0, 1, 15, 16, 17, 65536, 65537, 3 * 1024 * 1024 + 5};
  const Bytes key = testKey();
  for (MediaType t : types) {
    for (size_t n : sizes) {
      const Bytes plain = pattern(n);
      auto enc = EncryptMedia(plain, key, t);
      ASSERT_TRUE(enc.ok());
      // Padding adds 1 to 16 bytes, so a length that is already whole blocks gains a full one: 15
      // bytes give 16 + 10 = 26, while 16 bytes give 32 + 10 = 42.
      EXPECT_EQ(enc->data.size(), (n / 16 + 1) * 16 + kMacSize);
      EXPECT_EQ(enc->hashes.file_sha256, sha256(plain));
      EXPECT_EQ(enc->hashes.file_enc_sha256, sha256(enc->data));

      // The streamed encryption gives the same bytes.
      ChunkedSource src(plain, 1000);
      Bytes streamed;
      auto h = EncryptMediaStream(src, key, t, [&](std::span<const uint8_t> c) {
        streamed.insert(streamed.end(), c.begin(), c.end());
        return core::Error();
      });
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(streamed, enc->data);
      EXPECT_EQ(h->file_enc_sha256, enc->hashes.file_enc_sha256);

      for (Path p : kPaths) {
        Bytes out;
        // The bound passed is n itself, so a path that counted padding against the limit would
        // fail here.
        core::Error e = decryptVia(p, enc->data, key, t, enc->hashes.file_sha256, enc->hashes.file_enc_sha256, n, out);
        ASSERT_FALSE(e) << e.Text() << " type " << HKDFInfo(t) << " size " << n << " path " << int(p);
        EXPECT_TRUE(out == plain) << "size " << n << " path " << int(p);
      }
    }
  }
}

// Builds an upload whose MAC and hashes are right but whose last block does
// not carry valid padding.
Bytes badlyPadded(const Bytes& key, MediaType t) {
  auto k = ExpandMediaKey(key, t);
  uint8_t block[16];
  std::fill(block, block + 16, 0x05);
  block[15] = 0x11;  // pad length 17: impossible
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k->cipher_key.data(), k->iv.data());
  // With padding left on, OpenSSL would append a valid block of its own and the broken one would
  // no longer be last.
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes ct(16);
  int n = 0;
  EVP_EncryptUpdate(c, ct.data(), &n, block, 16);
  EVP_CIPHER_CTX_free(c);
  // The MAC covers the IV followed by the ciphertext and is cut to its first kMacSize bytes. It
  // has to be right, or this upload would be just another MAC failure and never exercise the
  // padding check.
  Bytes macced(k->iv.begin(), k->iv.end());
  macced.insert(macced.end(), ct.begin(), ct.end());
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), k->mac_key.data(), 32, macced.data(), macced.size(), mac, &len);
  ct.insert(ct.end(), mac, mac + kMacSize);
  return ct;
}

// Every integrity failure answers the same error on every path (distinct
// answers for MAC and padding would be a padding oracle), and the verified
// paths leave no plaintext behind.
// Sizes below and above the point where hashes move to a second thread.
class TamperTest : public ::testing::TestWithParam<size_t> {};

TEST_P(TamperTest, EveryTamperIsRefusedWithTheOneIntegrityError) {
  const Bytes key = testKey();
  const MediaType t = MediaType::kDocument;
  const size_t n = GetParam();
  const Bytes plain = pattern(n);
  auto enc = EncryptMedia(plain, key, t);
  ASSERT_TRUE(enc.ok());
  const Hash32 sha = enc->hashes.file_sha256;
  const Hash32 enc_sha = enc->hashes.file_enc_sha256;

  Bytes flipped_ct = enc->data;
  flipped_ct[n / 2] ^= 1;
  Bytes flipped_mac = enc->data;
  flipped_mac.back() ^= 0x80;
  Bytes shortened(enc->data.begin(), enc->data.end() - 1);
  // The smallest possible upload is 26 bytes, one block plus the MAC, so 25 is the longest that is
  // too short.
  Bytes tiny(enc->data.begin(), enc->data.begin() + 25);
  // 17 bytes of ciphertext: a stream decrypts a whole block of it before
  // the end shows the length is wrong.
  Bytes ragged(enc->data.begin(), enc->data.begin() + 17 + kMacSize);
  Bytes bad_pad = badlyPadded(key, t);
  Hash32 wrong_sha = sha;
  wrong_sha[0] ^= 1;

  // Damaged uploads come with a freshly computed hash of their damaged bytes, so the
  // encrypted-file hash matches and the refusal must come from a later check. The ragged case sets
  // a bound of 8, less than one block, to prove that the integrity error wins over the size error.
  struct Case {
    const char* name;
    Bytes data;
    Hash32 sha;
    Hash32 enc_sha;
    uint64_t max;
    const core::Error& want;
  } cases[] = {
      {"one byte short", shortened, sha, sha256(shortened), n, ErrIntegrity()},
      {"shorter than block and mac", tiny, sha, sha256(tiny), n, ErrIntegrity()},
      {"empty", Bytes(), sha, sha256(Bytes()), n, ErrIntegrity()},
      {"not whole blocks, a block above the bound", ragged, sha, sha256(ragged), 8, ErrIntegrity()},
      {"enc hash differs", enc->data, sha, wrong_sha, n, ErrIntegrity()},
      {"ciphertext flipped", flipped_ct, sha, sha256(flipped_ct), n, ErrIntegrity()},
      {"mac flipped", flipped_mac, sha, sha256(flipped_mac), n, ErrIntegrity()},
      {"bad padding", bad_pad, sha, sha256(bad_pad), n, ErrIntegrity()},
      {"plaintext hash differs", enc->data, wrong_sha, enc_sha, n, ErrIntegrity()},
      {"one byte above bound", enc->data, sha, enc_sha, n - 1, ErrTooLarge()},
      {"far above bound", enc->data, sha, enc_sha, 10, ErrTooLarge()},
  };
  for (const auto& c : cases) {
    for (Path p : kPaths) {
      Bytes out;
      core::Error e = decryptVia(p, c.data, key, t, c.sha, c.enc_sha, c.max, out);
      EXPECT_TRUE(e.SameAs(c.want)) << c.name << " path " << int(p) << ": " << e.Text();
      // The one-pass decryptor hands out plaintext before Final, so only the other three paths
      // promise an empty output.
      if (p != Path::kOnePass) {
        EXPECT_TRUE(out.empty()) << c.name << " path " << int(p);
      }
    }
  }
  EXPECT_EQ(ErrIntegrity().Text(), "media failed integrity check");
  // The bound itself is accepted.
  Bytes out;
  EXPECT_FALSE(decryptVia(Path::kInto, enc->data, key, t, sha, enc_sha, n, out));
  // Another media type's keys fail the MAC.
  EXPECT_TRUE(decryptVia(Path::kBuffer, enc->data, key, MediaType::kImage, sha, enc_sha, n, out)
                  .SameAs(ErrIntegrity()));
}

// Neither size is whole blocks: 1000 bytes take 8 bytes of padding and 2097159 take 9.
INSTANTIATE_TEST_SUITE_P(Sizes, TamperTest, ::testing::Values(size_t{1000}, size_t{(2 << 20) + 7}));

// A source whose bytes change while they are read: the plaintext already
// written is wiped, and what the output held before stays.
TEST(MediaCryptoTest, StreamFromAChangingSourceLeavesNoPlaintext) {
  const Bytes key = testKey();
  const MediaType t = MediaType::kVideo;
  const Bytes genuine = pattern(300000);
  // Both plaintexts have the same length and are encrypted under the same key. Since byte 10
  // differs and CBC chains blocks, the two ciphertexts diverge from the first block on, and a
  // mixture of them matches neither MAC.
  Bytes forged_plain = genuine;
  forged_plain[10] ^= 0xFF;
  forged_plain[250000] ^= 0xFF;
  auto a = EncryptMedia(genuine, key, t);
  auto b = EncryptMedia(forged_plain, key, t);
  ASSERT_TRUE(a.ok() && b.ok());
  // Switches after the first block, at 64 KiB, deep in the data, and right before the MAC. The
  // last one delivers the genuine ciphertext complete, with only the MAC taken from the other
  // upload.
  for (size_t switch_at : {size_t{16}, size_t{65536}, size_t{200000}, a->data.size() - 10}) {
    ChunkedSource src(a->data, 4096, b->data, switch_at, SIZE_MAX);
    Bytes out = {'k', 'e', 'p', 't'};
    BufferOutput sink(out);
    core::Error e = DecryptMediaStream(src, key, t, a->hashes.file_sha256, a->hashes.file_enc_sha256, 1 << 20, sink);
    EXPECT_TRUE(e.SameAs(ErrIntegrity())) << switch_at << ": " << e.Text();
    EXPECT_EQ(out, (Bytes{'k', 'e', 'p', 't'})) << switch_at;
  }
  // Unchanged, the same source decrypts.
  ChunkedSource same(a->data, 4096, a->data, 100, SIZE_MAX);
  Bytes out;
  BufferOutput sink(out);
  ASSERT_FALSE(DecryptMediaStream(same, key, t, a->hashes.file_sha256, a->hashes.file_enc_sha256, 1 << 20, sink));
  EXPECT_TRUE(out == genuine);
}

// Bad MAC and bad padding are one answer, with one text.
TEST(MediaCryptoTest, MacAndPaddingFailuresAreIndistinguishable) {
  const Bytes key = testKey();
  const MediaType t = MediaType::kDocument;
  const Bytes bad_pad = badlyPadded(key, t);
  // Starting from the badly padded upload and flipping a ciphertext byte spoils the MAC as well,
  // so the pair differs only in which check fails. The hash passed below is recomputed for each,
  // to get both past the hash comparison.
  Bytes bad_mac = bad_pad;
  bad_mac[3] ^= 1;
  std::string texts[2];
  int i = 0;
  for (const Bytes* data : {&bad_pad, const_cast<const Bytes*>(&bad_mac)}) {
    ChunkedSource src(*data, 5);
    Bytes out;
    BufferOutput sink(out);
    Hash32 sha{};
    core::Error e = DecryptMediaStream(src, key, t, sha, sha256(*data), 1000, sink);
    ASSERT_TRUE(e);
    texts[i++] = e.Text();
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(texts[0], texts[1]);
}

TEST(MediaCryptoTest, StreamCutShortOrFailingIsDiscarded) {
  const Bytes key = testKey();
  const MediaType t = MediaType::kAudio;
  const Bytes plain = pattern(100000);
  auto enc = EncryptMedia(plain, key, t);
  ASSERT_TRUE(enc.ok());
  // 70000 is 4375 whole blocks, so the length looks valid and the ten bytes in the MAC's place are
  // really ciphertext.
  const Bytes cut(enc->data.begin(), enc->data.begin() + 70000 + kMacSize);  // whole blocks, no real MAC
  {
    ChunkedSource src(cut, 999);
    Bytes out;
    BufferOutput sink(out);
    EXPECT_TRUE(DecryptMediaStream(src, key, t, enc->hashes.file_sha256, sha256(cut), 1 << 20, sink)
                    .SameAs(ErrIntegrity()));
    EXPECT_TRUE(out.empty());
  }
  {
    // No switch, but reads fail from offset 80000 on. The source's own error must come through
    // unchanged, since a broken connection says nothing about the integrity of the data.
    ChunkedSource src(enc->data, 4096, enc->data, SIZE_MAX, 80000);
    Bytes out;
    BufferOutput sink(out);
    core::Error e = DecryptMediaStream(src, key, t, enc->hashes.file_sha256, enc->hashes.file_enc_sha256, 1 << 20, sink);
    EXPECT_EQ(e.Text(), "connection reset");
    EXPECT_TRUE(out.empty());
  }
}

// The file output: truncated first, written from its start, wiped and
// truncated on failure.
TEST(MediaCryptoTest, StreamIntoAFile) {
  const Bytes key = testKey();
  const MediaType t = MediaType::kImage;
  const Bytes plain = pattern(150000);
  auto enc = EncryptMedia(plain, key, t);
  ASSERT_TRUE(enc.ok());
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const int fd = fileno(f);
  auto fileBytes = [&] {
    // Seeking to the end yields the size, while pread takes an explicit offset and so does not
    // depend on the file position that the seek has moved.
    Bytes b(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    return b;
  };
  // Longer than the new plaintext (200000 against 150000 bytes), so without truncation a tail of
  // old bytes would remain and the comparison would fail.
  const Bytes old(200000, 'o');
  ASSERT_EQ(pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));

  auto out = FileOutput::New(fd);
  ASSERT_TRUE(out.ok());
  SpanSource src(enc->data);
  ASSERT_FALSE(DecryptMediaStream(src, key, t, enc->hashes.file_sha256, enc->hashes.file_enc_sha256, 1 << 20, *out));
  EXPECT_TRUE(fileBytes() == plain);

  Bytes forged = enc->data;
  // The damage sits near the end of the ciphertext, and the file still holds the plaintext of the
  // first run, so an empty file afterwards proves that neither old nor new content survives.
  forged[140000] ^= 1;
  auto again = FileOutput::New(fd);
  ASSERT_TRUE(again.ok());
  SpanSource bad(forged);
  EXPECT_TRUE(DecryptMediaStream(bad, key, t, enc->hashes.file_sha256, sha256(forged), 1 << 20, *again)
                  .SameAs(ErrIntegrity()));
  EXPECT_TRUE(fileBytes().empty());
  EXPECT_EQ(again->Written(), 0u);
  std::fclose(f);
  EXPECT_FALSE(FileOutput::New(-1).ok());
}

// Expanded keys wipe themselves: the memory of a destroyed MediaKeys holds
// zeros only.
TEST(MediaKeyTest, ExpandedKeysAreWipedOnDestruction) {
  alignas(MediaKeys) unsigned char storage[sizeof(MediaKeys)];
  auto keys = ExpandMediaKey(testKey(), MediaType::kImage);
  ASSERT_TRUE(keys.ok());
  auto* k = new (storage) MediaKeys(*keys);
  // Makes sure there was something to wipe; with keys that were zero from the start, the check
  // below would prove nothing.
  ASSERT_NE(k->mac_key, (std::array<uint8_t, 32>{}));
  k->~MediaKeys();
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char c) { return c == 0; }));
}

}  // namespace
}  // namespace corvane::e2ee::mediacrypto
