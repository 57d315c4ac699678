/*
 * Answers AccountClient operations with fixed failures and manages the release callback an
 * OutputAdmission holds. The client bodies send nothing and keep no state: they return one of
 * three error texts, for the regular channel, the E2EE channel or media. Two return a filled-in
 * result record instead, so their callers must read its fields to see the failure.
 */
#include "bridge/api/account_client.h"

namespace corvane::bridge::api {

// The callback already held runs before the other's is taken over; plain overwriting would drop it
// without running it. Being noexcept, this ends the program if that callback throws.
OutputAdmission& OutputAdmission::operator=(OutputAdmission&& other) noexcept {
  // On self-assignment, Release would run and clear the very callback that is meant to be kept.
  if (this != &other) {
    Release();
    // Leaves the source null, so a later Release on it does nothing and the callback has one
    // owner.
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void OutputAdmission::Release() {
  // The member is cleared before the call, so a second Release, or one made from inside fn, finds
  // null and does nothing.
  if (auto fn = std::exchange(release_, nullptr)) fn();
}

namespace {
// Callers that return a core::Result rely on its implicit conversion from core::Error.
core::Error unavailable() { return core::Error::New("regular channel unavailable"); }
}  // namespace

namespace {
core::Error e2eeUnavailable() { return core::Error::New("E2EE channel unavailable"); }
}  // namespace

core::Error AccountClient::ConnectE2EE() { return e2eeUnavailable(); }
core::Error AccountClient::SendE2EEReaction(const std::string&, const std::string&, const std::string&,
                                            const std::string&) {
  return e2eeUnavailable();
}
core::Error AccountClient::EditE2EEMessage(const std::string&, const std::string&, const std::string&) {
  return e2eeUnavailable();
}
core::Error AccountClient::UnsendE2EEMessage(const std::string&, const std::string&) { return e2eeUnavailable(); }
core::Error AccountClient::SendE2EETyping(const std::string&, bool) { return e2eeUnavailable(); }
OutboundMediaSendResult AccountClient::SendE2EEImage(const SendE2EEImageOptions& options) {
  OutboundMediaSendResult r;
  r.kind = kNoRemoteSendTransient;
  // Nothing was sent before this return, and attemptId is echoed so the caller can match the
  // failure to its attempt.
  r.attemptId = options.attemptId;
  r.errorCode = "E2EE_OFFLINE";
  return r;
}
core::Result<SendMessageResult> AccountClient::SendE2EEVideo(const SendE2EEVideoOptions&) { return e2eeUnavailable(); }
core::Result<SendMessageResult> AccountClient::SendE2EEAudio(const SendE2EEAudioOptions&) { return e2eeUnavailable(); }
core::Result<SendMessageResult> AccountClient::SendE2EEDocument(const SendE2EEDocumentOptions&) {
  return e2eeUnavailable();
}
core::Result<SendMessageResult> AccountClient::SendE2EESticker(const SendE2EEStickerOptions&) {
  return e2eeUnavailable();
}
core::Result<SendMessageResult> AccountClient::SendMessage(const SendMessageOptions&) { return unavailable(); }
core::Error AccountClient::SendReaction(int64_t, const std::string&, const std::string&) { return unavailable(); }
core::Error AccountClient::EditMessage(const std::string&, const std::string&) { return unavailable(); }
core::Error AccountClient::UnsendMessage(const std::string&) { return unavailable(); }
core::Error AccountClient::SendTypingIndicator(int64_t, bool, bool, int64_t) { return unavailable(); }
core::Error AccountClient::MarkRead(int64_t, int64_t) { return unavailable(); }
core::Result<FetchMessagesResult> AccountClient::FetchMessages(const FetchMessagesOptions&) { return unavailable(); }
core::Result<ReadThreadHistoryResult> AccountClient::ReadThreadHistory(const ReadThreadHistoryOptions&) {
  return unavailable();
}

namespace {
// SendImage and SendFile use this text too, while the E2EE video, audio, document and sticker
// sends report the E2EE channel.
core::Error mediaUnavailable() { return core::Error::New("media unavailable"); }
}  // namespace

BoundedMediaResult AccountClient::DownloadMediaBounded(int64_t, const BoundedMediaPointer&) {
  BoundedMediaResult r;
  // Only code is set here; the other fields keep their initial values.
  r.code = "TRANSPORT";
  return r;
}
core::Result<Bytes> AccountClient::DownloadMedia(const std::string&) { return mediaUnavailable(); }
core::Result<DownloadE2EEMediaResult> AccountClient::DownloadE2EEMedia(const DownloadE2EEMediaOptions&) {
  return mediaUnavailable();
}
core::Result<SendMessageResult> AccountClient::SendImage(const SendImageOptions&) { return mediaUnavailable(); }
core::Result<SendMessageResult> AccountClient::SendFile(const SendFileOptions&) { return mediaUnavailable(); }
core::Result<DiagnoseRegularMediaResult> AccountClient::DiagnoseRegularMedia(int64_t) { return mediaUnavailable(); }
core::Result<DiagnoseInboundMediaCapabilityResult> AccountClient::DiagnoseInboundMediaCapability(int64_t,
                                                                                               const std::string&) {
  return mediaUnavailable();
}
core::Result<DiagnoseE2EEInboundMediaCapabilityResult> AccountClient::DiagnoseE2EEInboundMediaCapability(
    const std::string&) {
  return mediaUnavailable();
}

}  // namespace corvane::bridge::api
