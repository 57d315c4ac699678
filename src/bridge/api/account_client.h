// The account client as the host channel sees it.
//
// The host holds exactly one account client for the life of the process and
// reaches it only through this interface: the lifecycle methods of the host
// protocol, the event queue that the event pump drains, the output
// admission of each event, and the two-step close used by shutdown. The
// account client (bridge::Client) implements it; the host depends on this
// small target only, never on the client's implementation.
//
// Thread-safety: implementations are called from the request worker, the
// event pump and the reading thread (shutdown) at the same time.
// OutputAdmission is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "bridge/api/e2ee.h"
#include "bridge/api/media.h"
#include "bridge/api/regular.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/result.h"

namespace corvane::bridge::api {

// The account's user, in the result of connect.
struct UserInfo {
  int64_t id = 0;
  std::string name;
  std::string username;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("id", &UserInfo::id), JsonField("name", &UserInfo::name),
                           JsonField("username", &UserInfo::username));
  }
};

// An event on its way to the host.
struct Event {
  std::string type;
  core::JsonAny data;       // null when the event has no payload
  int64_t timestamp = 0;    // Unix milliseconds of emission
  uint64_t generation = 0;  // emitting session; never written

  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("type", &Event::type), JsonField("data", &Event::data),
                           JsonField("timestamp", &Event::timestamp));
  }
};

// Permission to write one event. Releases exactly once: on Release() or,
// failing that, when destroyed; moving hands the duty over.
class OutputAdmission {
 public:
  OutputAdmission() = default;
  explicit OutputAdmission(std::function<void()> release) : release_(std::move(release)) {}
  OutputAdmission(OutputAdmission&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  OutputAdmission& operator=(OutputAdmission&& other) noexcept;
  OutputAdmission(const OutputAdmission&) = delete;
  OutputAdmission& operator=(const OutputAdmission&) = delete;
  ~OutputAdmission() { Release(); }

  void Release();

 private:
  std::function<void()> release_;
};

// The two-step close used by shutdown.
class ShutdownClient {
 public:
  virtual ~ShutdownClient() = default;
  // Refuses new work and cancels the current session without waiting.
  virtual void BeginClose() = 0;
  // Waits for the session's work to drain and closes the event queue.
  virtual void Close() = 0;
};

class AccountClient : public ShutdownClient {
 public:
  virtual core::Result<UserInfo> Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() = 0;
  // True when the current session has a published E2EE client that reports
  // itself connected.
  virtual bool IsE2EEConnected() = 0;
  // Next queued event; waits while the queue is empty; nullopt once it is
  // closed and empty.
  virtual std::optional<Event> NextEvent() = 0;
  // The next queued event without waiting; nullopt when none is queued.
  virtual std::optional<Event> TryNextEvent() { return std::nullopt; }
  // An admission when the event may be written, nullopt when refused.
  virtual std::optional<OutputAdmission> AcquireEventOutput(const Event& event) = 0;
  // The client's logger (dispatch lines).
  virtual core::Logger Logger() const = 0;

  // --- the regular channel; a client without it refuses each call --------
  // True when the client was built with the send fault switched on.
  virtual bool FaultSend() const { return false; }
  virtual core::Result<SendMessageResult> SendMessage(const SendMessageOptions& options);
  virtual core::Error SendReaction(int64_t threadId, const std::string& messageId, const std::string& emoji);
  virtual core::Error EditMessage(const std::string& messageId, const std::string& newText);
  virtual core::Error UnsendMessage(const std::string& messageId);
  virtual core::Error SendTypingIndicator(int64_t threadId, bool isTyping, bool isGroup, int64_t threadType);
  virtual core::Error MarkRead(int64_t threadId, int64_t watermarkTs);
  virtual core::Result<FetchMessagesResult> FetchMessages(const FetchMessagesOptions& options);
  virtual core::Result<ReadThreadHistoryResult> ReadThreadHistory(const ReadThreadHistoryOptions& options);

  // --- the E2EE channel; a client without it refuses each call ------------
  // Prepares, registers when needed, commits and connects the E2EE client
  // of the current session.
  virtual core::Error ConnectE2EE();
  // Sends on the E2EE channel. Text goes through SendMessage with isE2EE.
  virtual core::Error SendE2EEReaction(const std::string& chatJid, const std::string& messageId,
                                       const std::string& senderJid, const std::string& emoji);
  virtual core::Error EditE2EEMessage(const std::string& chatJid, const std::string& messageId,
                                      const std::string& newText);
  virtual core::Error UnsendE2EEMessage(const std::string& chatJid, const std::string& messageId);
  virtual core::Error SendE2EETyping(const std::string& chatJid, bool isTyping);
  // Never a failure: every outcome is a result kind.
  virtual OutboundMediaSendResult SendE2EEImage(const SendE2EEImageOptions& options);
  virtual core::Result<SendMessageResult> SendE2EEVideo(const SendE2EEVideoOptions& options);
  virtual core::Result<SendMessageResult> SendE2EEAudio(const SendE2EEAudioOptions& options);
  virtual core::Result<SendMessageResult> SendE2EEDocument(const SendE2EEDocumentOptions& options);
  virtual core::Result<SendMessageResult> SendE2EESticker(const SendE2EEStickerOptions& options);

  // --- media; a client without it refuses each call ------------------------
  // Never a failure: every outcome is a result code.
  virtual BoundedMediaResult DownloadMediaBounded(int64_t maxBytes, const BoundedMediaPointer& pointer);
  virtual core::Result<Bytes> DownloadMedia(const std::string& url);
  virtual core::Result<DownloadE2EEMediaResult> DownloadE2EEMedia(const DownloadE2EEMediaOptions& options);
  virtual core::Result<SendMessageResult> SendImage(const SendImageOptions& options);
  virtual core::Result<SendMessageResult> SendFile(const SendFileOptions& options);
  virtual core::Result<DiagnoseRegularMediaResult> DiagnoseRegularMedia(int64_t threadId);
  virtual core::Result<DiagnoseInboundMediaCapabilityResult> DiagnoseInboundMediaCapability(
      int64_t threadId, const std::string& expectedSenderId);
  virtual core::Result<DiagnoseE2EEInboundMediaCapabilityResult> DiagnoseE2EEInboundMediaCapability(
      const std::string& expectedPeerId);
};

}  // namespace corvane::bridge::api
