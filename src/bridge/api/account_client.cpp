#include "bridge/api/account_client.h"

namespace corvane::bridge::api {

OutputAdmission& OutputAdmission::operator=(OutputAdmission&& other) noexcept {
  if (this != &other) {
    Release();
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void OutputAdmission::Release() {
  if (auto fn = std::exchange(release_, nullptr)) fn();
}

namespace {
core::Error unavailable() { return core::Error::New("regular channel unavailable"); }
}  // namespace

core::Error AccountClient::ConnectE2EE() { return core::Error::New("E2EE channel unavailable"); }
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

}  // namespace corvane::bridge::api
