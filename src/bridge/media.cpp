// Media downloads of the account client: the bounded download that serves
// previews and the full download of regular media on top of it.
#include "bridge/client.h"

namespace corvane::bridge {

namespace {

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
  api::BoundedMediaResult r;
  r.ok = true;
  r.declaredBytes = declared;
  r.observedBytes = observed;
  r.mimeClass = std::move(mime);
  // Through byte pointers, so the copy is one memmove rather than a loop
  // converting char to uint8_t.
  const auto* bytes = reinterpret_cast<const uint8_t*>(fetched->body.data());
  r.data.assign(bytes, bytes + fetched->body.size());
  return r;
}

api::BoundedMediaResult Client::downloadE2EEMediaBounded(int64_t max, const api::BoundedMediaPointer& pointer) {
  const std::optional<int64_t> declared = pointer.fileSize;
  if (declared && *declared < 0) return refused("UNSUPPORTED", declared);
  if (declared && *declared > max) return refused("OVERSIZE", declared);
  for (const std::string* v : {&pointer.mediaKey, &pointer.mediaSha256, &pointer.mediaEncSha256}) {
    if (!decodeExactBase64(*v, 32).ok()) return refused("UNSUPPORTED", declared);
  }
  if (pointer.directPath.empty()) return refused("UNSUPPORTED", declared);
  if (!activeSession() || !e2ee_.load()) return refused("TRANSPORT", declared);
  // The E2EE client offers no media download yet.
  return refused("TRANSPORT", declared);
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
