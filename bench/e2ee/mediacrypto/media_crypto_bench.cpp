// Media encryption and verified decryption of 16 MiB against the floor of
// the same work done raw: AES-256-CBC through the EVP interface plus one
// SHA-256 of the same bytes. Media crypto also computes the truncated HMAC
// and a second SHA-256 (plaintext and upload), so three hash passes stand
// against one; compare the bytes_per_second of each pair. Large inputs run
// some hashes on a second thread, so every figure is wall-clock time; on a
// machine whose cores are busy the second thread does not help.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "e2ee/mediacrypto/media_crypto.h"

namespace corvane::e2ee::mediacrypto {
namespace {

constexpr size_t kSize = 16 * 1024 * 1024;

const Bytes& plaintext() {
  static const Bytes b = [] {
    Bytes p(kSize);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return p;
  }();
  return b;
}

const uint8_t kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

const EncryptedMedia& encrypted() {
  static const EncryptedMedia e = [] {
    auto r = EncryptMedia(plaintext(), kKey, MediaType::kVideo);
    if (!r.ok()) std::abort();
    return std::move(*r);
  }();
  return e;
}

void BM_MediaEncrypt(benchmark::State& state) {
  Bytes out;
  out.reserve(kSize + 64);
  for (auto _ : state) {
    out.clear();
    auto enc = MediaEncryptor::New(kKey, MediaType::kVideo);
    if (!enc.ok() || enc->Update(plaintext(), out)) std::abort();
    auto h = enc->Final(out);
    if (!h.ok()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_MediaEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

// The streamed form feeds the encryptor in small pieces: one thread.
void BM_MediaEncryptStreamed(benchmark::State& state) {
  Bytes out;
  out.reserve(kSize + 64);
  for (auto _ : state) {
    out.clear();
    SpanSource src(plaintext());
    auto h = EncryptMediaStream(src, kKey, MediaType::kVideo, [&](std::span<const uint8_t> c) {
      out.insert(out.end(), c.begin(), c.end());
      return core::Error();
    });
    if (!h.ok()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_MediaEncryptStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawAesCbcEncryptPlusSha256(benchmark::State& state) {
  Bytes out(kSize + 32);
  uint8_t key[32] = {1};
  uint8_t iv[16] = {2};
  uint8_t digest[32];
  for (auto _ : state) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(c, out.data(), &n, plaintext().data(), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(c, out.data() + n, &f);
    EVP_CIPHER_CTX_free(c);
    SHA256(plaintext().data(), kSize, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_RawAesCbcEncryptPlusSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MediaDecryptVerified(benchmark::State& state) {
  Bytes out(kSize);
  const auto& e = encrypted();
  for (auto _ : state) {
    auto n = DecryptMediaInto(e.data, kKey, MediaType::kVideo, e.hashes.file_sha256, e.hashes.file_enc_sha256, out);
    if (!n.ok()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_MediaDecryptVerified)->Unit(benchmark::kMillisecond)->UseRealTime();

// The streamed verified decryption (what downloads use): one thread.
void BM_MediaDecryptStreamed(benchmark::State& state) {
  Bytes out;
  out.reserve(kSize + 64);
  const auto& e = encrypted();
  for (auto _ : state) {
    out.clear();
    SpanSource src(e.data);
    BufferOutput sink(out);
    if (DecryptMediaStream(src, kKey, MediaType::kVideo, e.hashes.file_sha256, e.hashes.file_enc_sha256, kSize, sink))
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_MediaDecryptStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawAesCbcDecryptPlusSha256(benchmark::State& state) {
  Bytes out(kSize + 32);
  const auto& e = encrypted();
  auto keys = ExpandMediaKey(kKey, MediaType::kVideo);
  uint8_t digest[32];
  for (auto _ : state) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keys->cipher_key.data(), keys->iv.data());
    EVP_DecryptUpdate(c, out.data(), &n, e.data.data(), static_cast<int>(e.data.size() - kMacSize));
    if (EVP_DecryptFinal_ex(c, out.data() + n, &f) != 1) std::abort();
    EVP_CIPHER_CTX_free(c);
    SHA256(e.data.data(), e.data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_RawAesCbcDecryptPlusSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::e2ee::mediacrypto

BENCHMARK_MAIN();
