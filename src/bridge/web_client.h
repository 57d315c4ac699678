// What the account client needs of the Meta web client (the regular
// channel), and how it is built.
//
// The account client drives the web client through this interface only:
// load the messages page, run and stop the connection loop, tell whether the
// socket holds an open connection, wait until it can send, and receive the
// channel's events through one handler. WebClientOptions carries everything
// construction decides (cookies, HTTP settings, logger, endpoint hosts).
//
// Thread-safety: implementations are called from the request worker and the
// reading thread (shutdown) at once; the event handler is called from the
// web client's own threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/result.h"
#include "corvane/cookies/cookies.h"
#include "corvane/endpoints/endpoints.h"
#include "corvane/httpclient/mercury.h"
#include "corvane/httpclient/transport.h"
#include "corvane/socket/task.h"
#include "corvane/table/records_gen.h"
#include "bridge/wa_logger.h"
#include "e2ee/client/client.h"
#include "e2ee/client/events.h"
#include "e2ee/client/media.h"
#include "e2ee/device_store.h"

namespace corvane::bridge {

struct WebClientOptions {
  std::shared_ptr<cookies::Cookies> cookies;
  httpclient::HTTPSettings http;  // proxy and, with an endpoint override, its CA
  endpoints::HostSettings hosts;  // every Meta host, possibly pointed at one local server
  core::Logger logger;
  // How long a socket database sync waits for its answer; unset: the
  // protocol's time-out. Only an endpoint override sets it.
  std::optional<core::Duration> sync_timeout;
  // The step of the Mercury upload's retry waits; unset: the protocol's.
  std::optional<core::Duration> mercury_retry_step;
};

// The account as the messages page describes it.
struct PageUser {
  int64_t id = 0;
  std::string name;
  std::string username;
};

struct PageLoad {
  PageUser user;
  std::shared_ptr<table::LSTable> tables;  // the page's initial tables; may be null
};

// One event of the regular channel, as the web client reports it.
struct WebEvent {
  enum class Kind { kConnected, kReconnected, kTransientDisconnect, kPermanentError, kTable, kOther };
  Kind kind = Kind::kOther;
  std::string type_name;  // the event's kind for raw events ("ConnectedEvent", "LSTable", ...)
  core::JsonAny data;     // the event as JSON
  core::Error err;        // the ending error of disconnect events (may be none)
  int64_t connection_attempts = 0;
  std::shared_ptr<const table::LSTable> table;  // kTable
};

using WebEventHandler = std::function<void(const core::Context& ctx, const WebEvent& event)>;

class E2EEClient;

class WebClient {
 public:
  virtual ~WebClient() = default;
  // The device store whose live device E2EE registration changes (under
  // the store's live-device lock).
  virtual void SetDevice(e2ee::DeviceStore* store) = 0;
  virtual void SetEventHandler(WebEventHandler handler) = 0;
  virtual core::Result<PageLoad> LoadMessagesPage(const core::Context& ctx) = 0;
  // Starts the connection loop.
  virtual core::Error Connect(const core::Context& ctx) = 0;
  // Stops it.
  virtual void Disconnect() = 0;
  // True while the socket holds an open connection.
  virtual bool IsSocketConnected() const = 0;
  virtual core::Error WaitUntilCanSendMessages(const core::Context& ctx, core::Duration limit) = 0;
  // Sends the tasks as one batch and returns the server's result table.
  virtual core::Result<std::shared_ptr<table::LSTable>> ExecuteTasks(const core::Context& ctx,
                                                                     const std::vector<socket::Task*>& tasks) {
    (void)ctx, (void)tasks;
    return core::Error::New("corvane-client: task execution unavailable");
  }
  // Sends one stateless task without waiting for an answer.
  virtual core::Error ExecuteStatelessTask(const core::Context& ctx, socket::Task& task) {
    (void)ctx, (void)task;
    return core::Error::New("corvane-client: task execution unavailable");
  }
  // The sync manager's last applied cursor of a database; empty for none.
  virtual std::string LastAppliedCursor(int64_t database_id) const {
    (void)database_id;
    return {};
  }
  // Uploads media to the Mercury endpoint from the page of `thread_id`.
  virtual core::Result<httpclient::MercuryUploadResponse> UploadMercuryMedia(const core::Context& ctx,
                                                                             int64_t thread_id,
                                                                             const httpclient::MercuryUploadMedia& media) {
    (void)ctx, (void)thread_id, (void)media;
    return core::Error::New("client is nil");
  }
  // A new, unconnected E2EE client over the device, logging to `log`.
  virtual core::Result<std::shared_ptr<E2EEClient>> PrepareE2EEClient(std::shared_ptr<SafeWALogger> log) {
    (void)log;
    return core::Error::New("PrepareE2EEClient called without device");
  }
  // Registers the device for the account `fbid`; on success the live
  // device carries its JID.
  virtual core::Error RegisterE2EE(const core::Context& ctx, int64_t fbid) {
    (void)ctx, (void)fbid;
    return core::Error::New("cannot register for E2EE without a device");
  }
};

using WebClientFactory = std::function<core::Result<std::unique_ptr<WebClient>>(WebClientOptions options)>;

// The E2EE client of a session, as far as sessions need it.
class E2EEClient {
 public:
  virtual ~E2EEClient() = default;
  virtual bool IsConnected() const = 0;
  virtual void Disconnect() = 0;
  // The proxy the E2EE connection is dialled through.
  virtual core::Error SetProxyAddress(const std::string& url) {
    (void)url;
    return core::Error();
  }
  virtual core::Error Connect(const core::Context& ctx) {
    (void)ctx;
    return core::Error::New("e2ee websocket connection not implemented");
  }
  // Receives every event the E2EE client raises; set before Connect.
  virtual void SetEventHandler(e2ee::client::EventHandler handler) { (void)handler; }

  // --- sending (the library's operations of the same names) ---------------
  virtual core::Result<e2ee::client::SendResponse> SendFBMessage(
      const core::Context& ctx, const e2ee::JID& to, const e2ee::pb::ConsumerApplication& message,
      const e2ee::pb::MessageApplication::Metadata* metadata, const e2ee::client::SendOptions& options) {
    (void)ctx, (void)to, (void)message, (void)metadata, (void)options;
    return core::Error::New("E2EE sending unavailable");
  }
  virtual core::Error SendChatPresence(const core::Context& ctx, std::string_view state, std::string_view media,
                                       const e2ee::JID& chat) {
    (void)ctx, (void)state, (void)media, (void)chat;
    return core::Error::New("E2EE sending unavailable");
  }
  virtual e2ee::pb::WACommon::MessageKey BuildMessageKey(const e2ee::JID& chat, const std::optional<e2ee::JID>& sender,
                                                         std::string_view id) const {
    (void)chat, (void)sender, (void)id;
    return {};
  }
  // Encrypts and uploads media under a fresh media key.
  virtual core::Result<e2ee::client::UploadResponse> Upload(const core::Context& ctx,
                                                            std::span<const uint8_t> plaintext,
                                                            e2ee::mediacrypto::MediaType type) {
    (void)ctx, (void)plaintext, (void)type;
    return core::Error::New("E2EE media upload unavailable");
  }

  // Verified downloads of Messenger media into memory and into a file
  // (e2ee/client/media.h).
  virtual core::Result<core::Bytes> DownloadMedia(const core::Context& ctx, const e2ee::client::MediaPointer& pointer,
                                                  e2ee::mediacrypto::MediaType type) {
    (void)ctx, (void)pointer, (void)type;
    return core::Error::New("e2ee media download not implemented");
  }
  virtual core::Error DownloadMediaToFile(const core::Context& ctx, const e2ee::client::MediaPointer& pointer,
                                          e2ee::mediacrypto::MediaType type, e2ee::client::MediaFile& file,
                                          uint64_t max_bytes) {
    (void)ctx, (void)pointer, (void)type, (void)file, (void)max_bytes;
    return core::Error::New("e2ee media download not implemented");
  }
};

}  // namespace corvane::bridge
