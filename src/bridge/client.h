// The account client: one per process, built by newClient.
//
// It joins the regular channel (the Meta web client), the E2EE device store
// and the host's event queue. Each connection is a session with its own
// generation (1, 2, ...) and two cancellation contexts: ctx for the
// session's network work, store_ctx for its device-store transactions.
// Everything a session starts (channel callbacks, event outputs, store
// transactions) is admitted against it and counted, so that ending the
// session can first refuse new work and cancel (beginDisconnect), then wait
// without bound until the admitted work has finished (drainSessions). Work
// of an older generation that arrives late is refused.
//
// Events enter the queue (capacity kEventQueueCapacity) only through
// emitSessionEvent; a full queue blocks the emitter until the host reads or
// the session ends. The event pump writes an event only after
// AcquireEventOutput found its generation still current and live.
//
// Thread-safety: all public members are safe from any thread. Lock order:
// lifecycle_mu_ before a session's gate; nothing else is taken under either.
// event_mu_ is independent: emitters hold its read side, Close its write
// side after the drain. The drain must not run inside admitted work of the
// same session (it would wait for itself).
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/api/account_client.h"
#include "bridge/api/client_config.h"
#include "bridge/cutover_watch.h"
#include "bridge/events.h"
#include "bridge/history.h"
#include "bridge/inbound.h"
#include "bridge/media_download.h"
#include "bridge/media_send.h"
#include "bridge/thread_cache.h"
#include "bridge/web_client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/sync.h"
#include "corvane/httpclient/transport.h"
#include "corvane/socket/tasks.h"
#include "corvane/types/platform.h"
#include "e2ee/device_store.h"
#include "e2ee/random_source.h"

namespace corvane::bridge {

inline constexpr size_t kEventQueueCapacity = 100;

struct plainE2EEMedia;

// One connection of the client.
struct clientSession {
  uint64_t generation = 0;
  core::Context ctx;
  core::CancelFunc cancel;
  core::Context storeCtx;
  core::CancelFunc storeCancel;
  std::mutex gate;
  bool closing = false;         // guarded by gate; never cleared
  bool e2eeConnecting = false;  // guarded by the client's lifecycle lock
  core::WaitGroup callbacks;
  core::WaitGroup outputs;
  core::WaitGroup stores;
  std::once_flag drainOnce;
};

// What construction takes from its surroundings; tests replace each.
struct ClientEnvironment {
  WebClientFactory web_client_factory;
  std::shared_ptr<e2ee::RandomSource> random = e2ee::SystemRandom();
  // Standard error: the client logger's lines and the cutover console line.
  std::shared_ptr<core::LogSink> log_sink;
  std::shared_ptr<core::Clock> clock = core::SystemClock();
  // How long a message send waits for the regular channel to be able to
  // send.
  core::Duration send_ready_timeout = std::chrono::seconds(10);
  // The bound of one media download (connection, redirects and body).
  core::Duration media_timeout = std::chrono::seconds(30);
  // How long the E2EE media probe waits for a sample.
  core::Duration e2ee_probe_wait = std::chrono::seconds(15);
  // How long an E2EE text or image send may take, from thread creation to
  // the server's acknowledgement.
  core::Duration e2ee_send_timeout = std::chrono::seconds(30);
};

// Sends one E2EE message: (context, recipient, message, envelope metadata
// or none, options) to the server's answer.
using E2EESendProvider = std::function<core::Result<e2ee::client::SendResponse>(
    const core::Context&, const e2ee::JID&, const e2ee::pb::ConsumerApplication&,
    const e2ee::pb::MessageApplication::Metadata*, const e2ee::client::SendOptions&)>;

// E2EE media rows kept for the diagnostics.
inline constexpr size_t kDiagnosticE2EERows = 64;

class Client final : public api::AccountClient, public std::enable_shared_from_this<Client> {
 public:
  // Builds the client from its configuration; see client.cpp for the order.
  static core::Result<std::shared_ptr<Client>> NewClient(const api::ClientConfig& config, ClientEnvironment env);
  ~Client() override;

  // --- host methods ---------------------------------------------------------
  core::Result<api::UserInfo> Connect() override;
  void Disconnect() override;
  bool IsConnected() override;
  bool IsE2EEConnected() override;
  void BeginClose() override;
  void Close() override;
  std::optional<api::Event> NextEvent() override;
  // The next queued event without waiting.
  std::optional<api::Event> TryNextEvent() override { return event_chan_.TryPop(); }
  std::optional<api::OutputAdmission> AcquireEventOutput(const api::Event& event) override;
  core::Logger Logger() const override { return logger_; }

  // --- sessions -------------------------------------------------------------
  // The current session when it exists, the client is not closed and the
  // session is not closing.
  std::shared_ptr<clientSession> activeSession();
  uint64_t currentSessionGeneration();
  bool sessionCurrent(const std::shared_ptr<clientSession>& session);
  // Runs `callback` as admitted work of `session`, or drops it.
  void admit(const std::shared_ptr<clientSession>& session, const std::function<void()>& callback);
  // A release for one device-store transaction of the context's session, or
  // "device persistence unavailable".
  core::Result<api::OutputAdmission> admitStoreTransaction(const core::Context& ctx);
  // Publishes the E2EE client of a session; false when the session is gone.
  bool publishE2EEClient(const std::shared_ptr<clientSession>& session, std::shared_ptr<E2EEClient> client);
  // Marks an E2EE connection attempt for the current session; the release
  // clears the mark. "E2EE connection already in progress" when one runs.
  core::Result<std::pair<std::shared_ptr<clientSession>, api::OutputAdmission>> beginE2EEConnectionAttempt();

  // --- events ---------------------------------------------------------------
  // Queues one event of `session` or drops it; blocks while the queue is
  // full until it has room or the session ends.
  // True when the event was queued (the E2EE channel acknowledges a
  // message to its server only then).
  bool emitSessionEvent(const std::shared_ptr<clientSession>& session, std::string_view type, core::JsonAny data);

  // --- parts for other operations -------------------------------------------
  int64_t FBID() const { return fbid_.load(); }
  types::Platform GetPlatform() const { return platform_; }
  bool DiagnosticMode() const { return diagnostic_mode_; }
  e2ee::DeviceStore& DeviceStore() { return *device_store_; }
  CutoverRejectionWatch& CutoverWatch() { return *cutover_watch_; }
  const httpclient::HTTPSettings& MediaHTTPSettings() const { return media_http_; }
  const std::string& ProxyURL() const { return proxy_url_; }
  // The thread record cached for `thread_key`, if any.
  std::optional<Thread> CachedThread(int64_t thread_key) const { return threads_.Get(thread_key); }
  // The current session's context (never cancelled without a session).
  core::Context Ctx();

  // --- media (media.cpp, media_send.cpp, media_diagnostics.cpp) ---------------
  api::BoundedMediaResult DownloadMediaBounded(int64_t maxBytes, const api::BoundedMediaPointer& pointer) override;
  core::Result<core::Bytes> DownloadMedia(const std::string& url) override;
  core::Result<api::DownloadE2EEMediaResult> DownloadE2EEMedia(const api::DownloadE2EEMediaOptions& options) override;
  core::Result<api::SendMessageResult> SendImage(const api::SendImageOptions& options) override;
  core::Result<api::SendMessageResult> SendFile(const api::SendFileOptions& options) override;
  core::Result<api::DiagnoseRegularMediaResult> DiagnoseRegularMedia(int64_t threadId) override;
  core::Result<api::DiagnoseInboundMediaCapabilityResult> DiagnoseInboundMediaCapability(
      int64_t threadId, const std::string& expectedSenderId) override;
  core::Result<api::DiagnoseE2EEInboundMediaCapabilityResult> DiagnoseE2EEInboundMediaCapability(
      const std::string& expectedPeerId) override;
  const std::shared_ptr<MediaHTTPClient>& MediaClient() const { return media_client_; }
  // The two steps of a media send on their own.
  core::Result<UploadMediaResult> UploadMedia(const UploadMediaRequest& request);
  core::Result<api::SendMessageResult> SendMedia(const MediaSendRequest& request);
  // Diagnostic captures (media_diagnostics.cpp); nothing outside diagnostic
  // mode.
  void captureDiagnosticInitialMedia(const table::LSTable& table);
  void captureDiagnosticE2EEMedia(const std::string& chatJid, const std::string& senderJid,
                                  const std::string& messageId, int64_t timestampMs,
                                  const std::vector<Attachment>& attachments);
  // The attachment class and pointer class of a message's attachments.
  std::pair<std::string, std::string> diagnosticAttachmentCapability(const std::vector<Attachment>& attachments);

  // --- E2EE channel (e2ee_connect.cpp, e2ee_events.cpp) ---------------------
  core::Error ConnectE2EE() override;
  // One event of the session's E2EE client (null: no event), run as
  // admitted work of the session: the raw event first, then the events it
  // means. True when everything it emitted was queued and, for a
  // message's event while an event pump runs, written: only then may the
  // library commit and acknowledge the delivery, since the pump drops a
  // queued event whose session ends before it is written.
  bool handleE2EEEvent(const std::shared_ptr<clientSession>& session, const e2ee::client::Event* event);
  // The server rejected the registration: the committed device forgets it,
  // so the next start registers again.
  void forgetE2EERegistration(const std::shared_ptr<clientSession>& session);
  // The handler given to a session's E2EE client: every event through the
  // session's admission; always successful, handed over only when queued.
  e2ee::client::EventHandler e2eeEventHandler(const std::shared_ptr<clientSession>& session);
  // Hands an inbound E2EE message to the media diagnostics capture before
  // it is emitted.
  void captureInboundE2EEMedia(const E2EEMessage& message);

  // --- E2EE sending (e2ee_send.cpp, e2ee_media_send.cpp) -----------------
  core::Error SendE2EEReaction(const std::string& chatJid, const std::string& messageId, const std::string& senderJid,
                               const std::string& emoji) override;
  core::Error EditE2EEMessage(const std::string& chatJid, const std::string& messageId,
                              const std::string& newText) override;
  core::Error UnsendE2EEMessage(const std::string& chatJid, const std::string& messageId) override;
  core::Error SendE2EETyping(const std::string& chatJid, bool isTyping) override;
  api::OutboundMediaSendResult SendE2EEImage(const api::SendE2EEImageOptions& options) override;
  core::Result<api::SendMessageResult> SendE2EEVideo(const api::SendE2EEVideoOptions& options) override;
  core::Result<api::SendMessageResult> SendE2EEAudio(const api::SendE2EEAudioOptions& options) override;
  core::Result<api::SendMessageResult> SendE2EEDocument(const api::SendE2EEDocumentOptions& options) override;
  core::Result<api::SendMessageResult> SendE2EESticker(const api::SendE2EEStickerOptions& options) override;
  // The E2EE branch of SendMessage: a text (with an optional reply) to
  // e2eeChatJid, after the regular channel created the one-to-one thread.
  // A missing acknowledgement is an unconfirmed result, not an error.
  core::Result<api::SendMessageResult> sendE2EEMessage(const api::SendMessageOptions& options);
  // Asks the regular channel to create the thread of a one-to-one
  // Messenger chat ("<fbid>@msgr"), and runs the tasks the server issues in
  // answer; any other JID needs nothing.
  core::Error ensureE2EEDMCtx(const core::Context& ctx, const e2ee::JID& chat);
  // What e2eeSendProvider is bound to: the published E2EE client's send.
  core::Result<e2ee::client::SendResponse> executeE2EESend(const core::Context& ctx, const e2ee::JID& to,
                                                           const e2ee::pb::ConsumerApplication& message,
                                                           const e2ee::pb::MessageApplication::Metadata* metadata,
                                                           const e2ee::client::SendOptions& options);
  // The published E2EE client when it reports itself connected, else null.
  std::shared_ptr<E2EEClient> connectedE2EE() const;

  // --- regular channel (regular_send.cpp, history.cpp) ----------------------
  bool FaultSend() const override { return fault_send_; }
  core::Result<api::SendMessageResult> SendMessage(const api::SendMessageOptions& options) override;
  core::Error SendReaction(int64_t threadId, const std::string& messageId, const std::string& emoji) override;
  core::Error EditMessage(const std::string& messageId, const std::string& newText) override;
  core::Error UnsendMessage(const std::string& messageId) override;
  core::Error SendTypingIndicator(int64_t threadId, bool isTyping, bool isGroup, int64_t threadType) override;
  core::Error MarkRead(int64_t threadId, int64_t watermarkTs) override;
  core::Result<api::FetchMessagesResult> FetchMessages(const api::FetchMessagesOptions& options) override;
  core::Result<api::ReadThreadHistoryResult> ReadThreadHistory(const api::ReadThreadHistoryOptions& options) override;

  // A strictly increasing offline threading id: the candidate, or the last
  // one plus 1 when the candidate is not larger. "OTID exhausted" at the
  // largest value.
  core::Result<int64_t> nextOTID(int64_t candidate);
  // Executes a message task and looks for the server's confirmation of its
  // OTID; unconfirmed is a result, not an error.
  core::Result<api::SendMessageResult> performRegularSend(const core::Context& ctx, uint64_t generation,
                                                          int64_t threadId, socket::SendMessageTask& task);
  // One history page of a thread, fetched as a task.
  core::Result<std::shared_ptr<table::LSTable>> executeHistoryFetch(const core::Context& ctx, int64_t threadId,
                                                                    int64_t referenceTimestampMs,
                                                                    const std::string& referenceMessageId);

  // Replaceable operations, bound at construction to the web client and to
  // the client's own implementations.
  std::function<core::Error(const core::Context&, core::Duration)> waitForSend;
  std::function<core::Result<std::shared_ptr<table::LSTable>>(const core::Context&, socket::SendMessageTask&)>
      regularSendProvider;
  E2EESendProvider e2eeSendProvider;
  std::function<core::Result<std::shared_ptr<table::LSTable>>(const core::Context&, int64_t, int64_t,
                                                              const std::string&)>
      historyFetch;

 private:
  Client() = default;
  class StoreAdmission;

  std::shared_ptr<clientSession> newSessionLocked();
  void beginDisconnect(bool close_client);
  void drainSessions();
  void handleWebEvent(const std::shared_ptr<clientSession>& session, const WebEvent& event);
  // Rows of one table to events of `session`, after feeding its history
  // reads.
  void handleTable(const std::shared_ptr<clientSession>& session, const table::LSTable& table);
  void feedHistoryCollectors(const std::shared_ptr<clientSession>& session, const table::LSTable& table);
  core::Result<api::SendMessageResult> sendUploaded(int64_t threadId, const core::Bytes& data,
                                                    const std::string& filename, const std::string& mimeType,
                                                    const std::string& caption, const std::string& replyToId);
  // A reaction, edit or unsend: the key of the target message built by the
  // library, the message sent with the current context under a fresh id.
  core::Error sendKeyed(
      const std::string& chatJid, const std::string& messageId, const std::string& senderJid,
      const std::function<e2ee::pb::ConsumerApplication(const e2ee::pb::WACommon::MessageKey&)>& build);
  // A video, audio, document or sticker send (e2ee_media_send.cpp).
  core::Result<api::SendMessageResult> sendPlainE2EEMedia(const plainE2EEMedia& media);
  // The E2EE branch of DownloadMediaBounded.
  api::BoundedMediaResult downloadE2EEMediaBounded(int64_t max, const api::BoundedMediaPointer& pointer);
  socket::FetchMessagesTask fetchTask(int64_t threadId, int64_t referenceTimestampMs,
                                      const std::string& referenceMessageId) const;

  std::unique_ptr<WebClient> web_;
  std::atomic<std::shared_ptr<E2EEClient>> e2ee_;
  std::unique_ptr<e2ee::DeviceStore> device_store_;
  core::Logger logger_;
  std::atomic<int64_t> fbid_{0};
  types::Platform platform_;
  bool diagnostic_mode_ = false;
  bool fault_send_ = false;
  std::shared_ptr<core::Clock> clock_;

  // The pump never waits for an emitter, so emitters blocked on a full
  // queue may be woken in bursts.
  core::BoundedQueue<api::Event> event_chan_{kEventQueueCapacity, kEventQueueCapacity / 2};
  std::shared_mutex event_mu_;
  bool events_closed_ = false;  // guarded by event_mu_
  // Set once an event pump asked for an output admission. Without a pump
  // (tests that read the queue themselves) nothing would take an event
  // while its emitter waits for it to be written.
  std::atomic<bool> events_pumped_{false};

  std::mutex lifecycle_mu_;
  bool closed_ = false;                      // guarded by lifecycle_mu_
  std::shared_ptr<clientSession> session_;   // guarded by lifecycle_mu_
  core::Context ctx_;                        // guarded by lifecycle_mu_
  std::once_flag close_once_;
  std::atomic<uint64_t> generation_{0};

  ThreadCache threads_;
  std::unique_ptr<InboundHandler> inbound_;

  core::Duration send_ready_timeout_ = std::chrono::seconds(10);
  core::Duration e2ee_send_timeout_ = std::chrono::seconds(30);
  std::mutex send_mu_;
  int64_t last_otid_ = 0;  // guarded by send_mu_

  std::mutex history_mu_;
  std::map<int64_t, std::shared_ptr<historyCollector>> history_collectors_;  // guarded by history_mu_

  std::shared_ptr<CutoverRejectionWatch> cutover_watch_;
  httpclient::HTTPSettings media_http_;
  std::shared_ptr<MediaHTTPClient> media_client_;
  core::Duration e2ee_probe_wait_ = std::chrono::seconds(15);
  // Media rows captured in diagnostic mode (media_diagnostics.cpp).
  struct diagnosticMediaRow {
    int64_t threadId = 0;
    int64_t senderId = 0;
    std::string messageId;
    int64_t timestampMs = 0;
    std::vector<Attachment> attachments;
  };
  struct diagnosticE2EEMediaRow {
    std::string chatUserId;
    std::string senderUserId;
    std::string messageId;
    int64_t timestampMs = 0;
    Attachment attachment;
  };
  mutable std::shared_mutex mu_;
  std::vector<diagnosticMediaRow> diagnostic_initial_media_;           // guarded by mu_
  std::deque<diagnosticE2EEMediaRow> diagnostic_initial_e2ee_media_;  // guarded by mu_
  std::string proxy_url_;
};

}  // namespace corvane::bridge
