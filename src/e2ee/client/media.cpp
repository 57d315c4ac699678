#include "e2ee/client/client.h"
#include "e2ee/client/media.h"

namespace corvane::e2ee::client {

const core::Error& ErrInvalidDirectPath() {
  static const core::Error* e = new core::Error(core::Error::New("invalid direct path"));
  return *e;
}

const core::Error& ErrNoMediaHost() {
  static const core::Error* e = new core::Error(core::Error::New("no usable media host"));
  return *e;
}

const core::Error& ErrNoMediaTransfer() {
  static const core::Error* e = new core::Error(core::Error::New("no media transfer configured"));
  return *e;
}

bool ValidDirectPath(std::string_view path) {
  (void)path;
  return false;
}

std::string_view UploadTypeName(mediacrypto::MediaType type) {
  (void)type;
  return "";
}

bool MediaHostAllowed(std::string_view host, std::string_view domain) {
  (void)host, (void)domain;
  return false;
}

void Client::SetMediaTransfer(std::shared_ptr<MediaTransfer> transfer) {
  std::lock_guard lk(media_mu_);
  media_transfer_ = std::move(transfer);
}

void Client::SetMediaHost(MediaHostConfig config) {
  std::lock_guard lk(media_mu_);
  media_host_ = std::move(config);
}

core::Result<UploadResponse> Client::Upload(const core::Context& ctx, std::span<const uint8_t> plaintext,
                                            mediacrypto::MediaType type) {
  (void)ctx, (void)plaintext, (void)type;
  return core::Error::New("not implemented yet");
}

core::Result<core::Bytes> Client::Download(const core::Context& ctx, const MediaPointer& pointer,
                                           mediacrypto::MediaType type, uint64_t max_bytes) {
  (void)ctx, (void)pointer, (void)type, (void)max_bytes;
  return core::Error::New("not implemented yet");
}

core::Error Client::DownloadToFile(const core::Context& ctx, const MediaPointer& pointer,
                                   mediacrypto::MediaType type, MediaFile& file, uint64_t max_bytes) {
  (void)ctx, (void)pointer, (void)type, (void)file, (void)max_bytes;
  return core::Error::New("not implemented yet");
}

}  // namespace corvane::e2ee::client
