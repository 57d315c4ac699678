// Media downloads of the account client: the bounded download that serves
// previews, the full download of regular media on top of it, and the full
// E2EE download.
#include "bridge/client.h"

namespace corvane::bridge {

namespace {

namespace ec = e2ee::client;
using e2ee::mediacrypto::MediaType;

// The bound of one bounded E2EE download (the session's context, limited).
constexpr core::Duration kE2EEMediaTimeout = std::chrono::seconds(30);

// The library's random-access file over a bounded memory file.
class memoryMediaFile final : public ec::MediaFile {
 public:
  explicit memoryMediaFile(boundedMemoryFile& f) : f_(f) {}
  core::Result<size_t> WriteAt(std::span<const uint8_t> data, int64_t offset) override {
    return f_.WriteAt(reinterpret_cast<const char*>(data.data()), data.size(), offset);
  }
  core::Error Truncate(int64_t size) override { return f_.Truncate(size); }
  core::Result<int64_t> Seek(int64_t offset, int whence) override { return f_.Seek(offset, whence); }
  core::Result<int64_t> Size() override { return f_.Stat().size; }

 private:
  boundedMemoryFile& f_;
};

// The key derivation of a download by the host's media type word.
MediaType e2eeMediaType(std::string_view t) {
  if (t == "video") return MediaType::kVideo;
  if (t == "audio" || t == "voice") return MediaType::kAudio;
  if (t == "image" || t == "sticker") return MediaType::kImage;
  return MediaType::kDocument;
}

bool isSizeClass(int64_t max) {
  return max == api::kMediaClass5MiB || max == api::kMediaClass10MiB || max == api::kMediaClass100MiB;
}

api::BoundedMediaResult refused(std::string code, std::optional<int64_t> declared = std::nullopt,
                                int64_t observed = 0) {
  api::BoundedMediaResult r;
  r.code = std::move(code);
  r.declaredBytes = declared;
  r.observedBytes = observed;
  return r;
}

api::BoundedMediaResult accepted(std::optional<int64_t> declared, int64_t observed, std::string mime,
                                 core::Bytes data) {
  api::BoundedMediaResult r;
  r.ok = true;
  r.declaredBytes = declared;
  r.observedBytes = observed;
  r.mimeClass = std::move(mime);
  r.data = std::move(data);
  return r;
}

}  // namespace

api::BoundedMediaResult Client::DownloadMediaBounded(int64_t max, const api::BoundedMediaPointer& pointer) {
  if (!isSizeClass(max)) return refused("UNSUPPORTED");
  if (pointer.kind == "E2EE") return downloadE2EEMediaBounded(max, pointer);
  if (pointer.kind != "REGULAR" || pointer.url.empty()) return refused("UNSUPPORTED");
  auto url = validateMediaURL(pointer.url, media_client_ ? media_client_->Trusted() : std::vector<std::string>{});
  if (!url.ok()) {
    logger_.Debug().Str("err", url.error().Text()).Msg("media URL refused");
    return refused("UNSUPPORTED");
  }
  if (!media_client_) return refused("TRANSPORT");
  // The body is read through a limit of max + 1 bytes and dropped with the
  // fetch on every way out.
  auto fetched = media_client_->Get(Ctx(), *url, static_cast<size_t>(max));
  if (!fetched.ok()) {
    logger_.Debug().Str("err", fetched.error().Text()).Msg("media download failed");
    return refused("TRANSPORT");
  }
  if (fetched->status < 200 || fetched->status > 299) {
    logger_.Debug().Int("status", fetched->status).Msg("media download failed");
    return refused("TRANSPORT");
  }
  const std::optional<int64_t> declared = fetched->declared;
  if (declared && *declared > max) return refused("OVERSIZE", declared);
  const auto observed = static_cast<int64_t>(fetched->body.size());
  if (observed > max) return refused("OVERSIZE", declared, observed);
  std::string mime = mediaMimeClass(fetched->body);
  if (mime.empty()) return refused("UNSUPPORTED", declared, observed);
  // Through byte pointers, so the copy is one memmove rather than a loop
  // converting char to uint8_t.
  const auto* bytes = reinterpret_cast<const uint8_t*>(fetched->body.data());
  return accepted(declared, observed, std::move(mime), core::Bytes(bytes, bytes + fetched->body.size()));
}

api::BoundedMediaResult Client::downloadE2EEMediaBounded(int64_t max, const api::BoundedMediaPointer& pointer) {
  const std::optional<int64_t> declared = pointer.fileSize;
  if (declared && *declared < 0) return refused("UNSUPPORTED", declared);
  if (declared && *declared > max) return refused("OVERSIZE", declared);
  auto key = decodeExactBase64(pointer.mediaKey, 32);
  auto sha = decodeExactBase64(pointer.mediaSha256, 32);
  auto enc_sha = decodeExactBase64(pointer.mediaEncSha256, 32);
  if (!key.ok() || !sha.ok() || !enc_sha.ok() || pointer.directPath.empty()) return refused("UNSUPPORTED", declared);
  auto session = activeSession();
  std::shared_ptr<E2EEClient> e2ee = e2ee_.load();
  if (!session || !e2ee) return refused("TRANSPORT", declared);
  // The plaintext goes straight into a file that refuses to grow past max;
  // the library also stops reading once the object cannot fit.
  boundedMemoryFile file(max);
  memoryMediaFile adapter(file);
  const ec::MediaPointer p{pointer.directPath, std::move(*key), std::move(*sha), std::move(*enc_sha)};
  auto [ctx, cancel] = core::Context::WithTimeout(session->ctx, kE2EEMediaTimeout);
  // Always the image derivation: previews are images whatever the pointer
  // says.
  core::Error e = e2ee->DownloadMediaToFile(ctx, p, MediaType::kImage, adapter, static_cast<uint64_t>(max));
  cancel();
  if (e) {
    logger_.Debug().Str("err", e.Text()).Msg("e2ee media download failed");
    return refused("TRANSPORT", declared);
  }
  const int64_t observed = file.Stat().size;
  if (observed > max) return refused("OVERSIZE", declared, observed);
  std::string mime =
      mediaMimeClass({reinterpret_cast<const char*>(file.Bytes().data()), file.Bytes().size()});
  if (mime.empty()) return refused("UNSUPPORTED", declared, observed);
  return accepted(declared, observed, std::move(mime), file.TakeBytes());
}

core::Result<api::DownloadE2EEMediaResult> Client::DownloadE2EEMedia(const api::DownloadE2EEMediaOptions& options) {
  auto session = activeSession();
  std::shared_ptr<E2EEClient> e2ee = e2ee_.load();
  if (!session || !e2ee || !e2ee->IsConnected()) return core::Error::New("E2EE not connected");
  auto key = decodeExactBase64(options.mediaKey, 32);
  if (!key.ok()) return core::Error::New("invalid mediaKey");
  auto sha = decodeExactBase64(options.mediaSha256, 32);
  if (!sha.ok()) return core::Error::New("invalid mediaSha256");
  auto enc_sha = decodeExactBase64(options.mediaEncSha256, 32);
  if (!enc_sha.ok()) return core::Error::New("invalid mediaEncSha256");
  const ec::MediaPointer p{options.directPath, std::move(*key), std::move(*sha), std::move(*enc_sha)};
  auto data = e2ee->DownloadMedia(session->ctx, p, e2eeMediaType(options.mediaType));
  if (!data.ok()) return core::Error::Wrap(data.error(), "failed to download E2EE media");
  api::DownloadE2EEMediaResult r;
  r.fileSize = static_cast<int64_t>(data->size());
  r.data = std::move(*data);
  r.mimeType = options.mimeType;
  return r;
}

core::Result<core::Bytes> Client::DownloadMedia(const std::string& url) {
  api::BoundedMediaPointer pointer;
  pointer.kind = "REGULAR";
  pointer.url = url;
  api::BoundedMediaResult r = DownloadMediaBounded(api::kMediaClass100MiB, pointer);
  if (!r.ok) return core::Error::Format("media download failed: {}", r.code);
  return std::move(r.data);
}

}  // namespace corvane::bridge
