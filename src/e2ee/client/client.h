// Client: the E2EE library's client object for one device.
//
// It is created over the device store that holds the live device, with a
// logger, and configured before it connects: the payload hook (the login's
// ClientPayload, asked for at every login so a refreshed CAT is used at
// once), the CAT refresh hook, the Messenger configuration (user agent,
// base URL, websocket URL), the proxy address, the two reconnection flags,
// the transport (a MessageDialer) and the server trust roots. The wire is
// docs/e2ee-protocol.md.
//
// Connect runs one attempt: dial, Noise handshake with the server's
// certificate checked, login. On success the client raises Connected and
// keeps the connection: a reader thread, an inbound worker that handles
// the server's pushes one at a time and in order (inbound.cpp), and a
// keep-alive. When the connection ends the client raises Disconnected and,
// with automatic reconnection, connects again with back-off (2, 4, 8, 16,
// 32, 60 s, ±25 %), at once after stream error 515. Permanent failures
// (login 400, 401, 403, 405, 415, 418; stream 401, 409) stop for good.
// When the first attempt fails transiently and InitialAutoReconnect is set,
// Connect logs "Initial connection failed but reconnecting in background
// (%v)" and returns success: the client keeps trying in the background.
// Disconnect ends the connection and every reconnection, and waits for the
// client's threads (except the one it is called from).
//
// The device is read and changed only through the store's live-device lock
// (DeviceStore::WithLiveDevice); the store outlives the client.
//
// Events go to the handler one at a time and in order (see events.h).
//
// Thread-safety: all methods may be called from any thread; the hooks and
// the handler are called without the client's lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "e2ee/client/connection.h"
#include "e2ee/client/events.h"
#include "e2ee/client/media.h"
#include "e2ee/client/transport.h"
#include "e2ee/client/wa_log.h"
#include "e2ee/device_store.h"
#include "e2ee/jid.h"
#include "e2ee/proto/client_payload.pb.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/message_application.pb.h"
#include "e2ee/proto/wa_common.pb.h"
#include "e2ee/random_source.h"

namespace corvane::e2ee::signal {
class SignalStore;
}

namespace corvane::e2ee::client {

// Where and as whom the client connects.
struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// Returns the login payload; called at every login.
using PayloadHook = std::function<pb::ClientPayload()>;
// Refreshes the CAT the payload carries.
using CATRefreshHook = std::function<core::Error(const core::Context& ctx)>;

// "client is already connected"
const core::Error& ErrAlreadyConnected();
// "client is not connected"
const core::Error& ErrNotConnected();
// "no E2EE transport configured"
const core::Error& ErrNoTransport();

// Payload of a login failure error: the server's code.
struct LoginFailure {
  uint32_t code = 0;
};

// Options of a Messenger-message send.
struct SendOptions {
  std::string ID;           // the caller's final message id (never replaced)
  std::string MediaHandle;  // the upload's Handle, "" for none
};

// The server's answer to an accepted send.
struct SendResponse {
  int64_t ServerTimestampMs = 0;  // the server's timestamp of the accepted message
  std::string ID;
};

inline constexpr uint32_t kPreKeyUploadMax = 812;
inline constexpr uint32_t kPreKeyRefillBelow = 100;
inline constexpr size_t kMaxClientPayload = 4096;
inline constexpr size_t kHandedOverKeys = 4096;

class Client {
 public:
  // `store` holds the live device and must outlive the client. The first
  // form logs through a CoreWALogger over `log`.
  Client(DeviceStore* store, core::Logger log);
  Client(DeviceStore* store, std::shared_ptr<WALogger> log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  DeviceStore* Store() const { return store_; }
  const std::shared_ptr<WALogger>& Log() const { return log_; }

  void SetPayloadHook(PayloadHook hook);
  void SetCATRefreshHook(CATRefreshHook hook);
  void SetMessengerConfig(MessengerConfig config);
  MessengerConfig GetMessengerConfig() const;
  // Reconnect after a lost connection, and also when the first connection
  // fails.
  void SetAutoReconnect(bool on);
  void SetInitialAutoReconnect(bool on);
  bool AutoReconnect() const;
  bool InitialAutoReconnect() const;
  // The proxy the websocket is dialled through ("" for none). Schemes http,
  // https, socks5 and socks5h; anything else is refused ("unsupported proxy
  // scheme") and changes nothing.
  core::Error SetProxyAddress(const std::string& url);
  std::string ProxyAddress() const;
  // The transport seam and the server trust (set before Connect).
  void SetDialer(std::shared_ptr<MessageDialer> dialer);
  void SetServerTrust(ServerTrust trust);
  ServerTrust GetServerTrust() const;
  // Sources of time and randomness (tests); the system's by default.
  void SetClock(std::shared_ptr<core::Clock> clock);
  void SetRandom(std::shared_ptr<RandomSource> random);
  // How long a request's answer is waited for (20 s; tests shorten it).
  // Applies from the next connection.
  void SetRequestTimeout(core::Duration d);

  // The payload of the next login, from the payload hook ("no payload hook
  // installed" without one).
  core::Result<pb::ClientPayload> LoginPayload() const;
  // Runs the CAT refresh hook ("no CAT refresh hook installed" without one).
  core::Error RefreshCAT(const core::Context& ctx) const;

  // Receives every event; set before Connect.
  void SetEventHandler(EventHandler handler);

  // See the top. Errors: the context's, ErrAlreadyConnected, ErrNoTransport,
  // ErrNoTrustRoot, a dial/handshake error, a login failure (with payload
  // LoginFailure: "login failed: %d %s").
  core::Error Connect(const core::Context& ctx);
  bool IsConnected() const;
  void Disconnect();

  // --- requests on the current connection (directory, receipts) ---------
  // Sends a request and waits for the answer; an error answer becomes an
  // error ("%s refused: %d %s").
  core::Result<pb::wire::Stanza> Request(const core::Context& ctx, pb::wire::Stanza req, std::string_view name);
  // Uploads `count` new one-time pre-keys (at most 812), each generated and
  // committed through the store before the upload; returns the server's
  // new count.
  core::Result<uint32_t> UploadPreKeys(const core::Context& ctx, uint32_t count);

  // --- sending (send.cpp) ------------------------------------------------
  // Sends `message` (with the envelope `metadata`, or none) to every device
  // of `to` and to the account's own other devices, under `options.ID`, and
  // waits for the server's acknowledgement. See docs/e2ee-protocol.md 8.3.
  core::Result<SendResponse> SendFBMessage(const core::Context& ctx, const JID& to,
                                           const pb::ConsumerApplication& message,
                                           const pb::MessageApplication::Metadata* metadata,
                                           const SendOptions& options);
  // Tells `chat` we are typing: `state` "composing" or "paused", `media` ""
  // or "audio". One-way; no answer is waited for.
  core::Error SendChatPresence(const core::Context& ctx, std::string_view state, std::string_view media,
                               const JID& chat);
  // The key of message `id` in `chat` from `sender` (none: ours), over the
  // device's own JIDs.
  pb::WACommon::MessageKey BuildMessageKey(const JID& chat, const std::optional<JID>& sender,
                                           std::string_view id) const;

  // --- media (media.cpp, docs/e2ee-protocol.md section 13) ----------------
  // The media host seam and its domain (set before the first transfer).
  void SetMediaTransfer(std::shared_ptr<MediaTransfer> transfer);
  void SetMediaHost(MediaHostConfig config);
  // Encrypts `plaintext` under a fresh media key and uploads it. Errors:
  // ErrNoMediaTransfer, the media connection's ("no usable media host", a
  // refused query), the transfer's, "media upload failed: status %d",
  // "invalid media upload answer: %s".
  core::Result<UploadResponse> Upload(const core::Context& ctx, std::span<const uint8_t> plaintext,
                                      mediacrypto::MediaType type);
  // Fetches the object of `pointer` and returns its verified plaintext, at
  // most `max_bytes` long (and never more than kMaxMediaObject). Errors:
  // ErrInvalidDirectPath, mediacrypto::ErrBadMediaKey, ErrIntegrity,
  // ErrTooLarge, "media download failed: status %d", the transfer's.
  core::Result<core::Bytes> Download(const core::Context& ctx, const MediaPointer& pointer,
                                     mediacrypto::MediaType type, uint64_t max_bytes = kMaxMediaObject);
  // The same into `file`, holding no more than one piece of the answer in
  // memory: the file receives the plaintext as it is decrypted and is
  // wiped and emptied unless the call succeeds (see MediaFile).
  core::Error DownloadToFile(const core::Context& ctx, const MediaPointer& pointer, mediacrypto::MediaType type,
                             MediaFile& file, uint64_t max_bytes = kMaxMediaObject);

 private:
  struct Attempt {
    core::Error err;
    bool permanent = false;
    core::Duration retry_after{};
  };
  // Per connection.
  struct Live {
    std::shared_ptr<Connection> conn;
    std::thread worker;
    std::thread pinger;
    core::TimePoint started;
    // The push the worker is handling, for the slow-push watch.
    std::mutex mu;
    std::string handling;              // guarded by mu; "" when idle
    core::TimePoint handling_since;    // guarded by mu
    bool slow_logged = false;          // guarded by mu
  };

  Attempt attempt(const core::Context& ctx);
  Attempt attemptOnce(const core::Context& ctx);
  void startLive(std::shared_ptr<Connection> conn, const pb::wire::LoginResult::Success& ok);
  // Runs the connection `live` (none: the first attempt failed, and the
  // next waits at least `first_wait`) and every reconnection.
  void supervise(std::shared_ptr<Live> live, core::Duration first_wait);
  // Waits for the live connection to end; returns the stream error code (0
  // when none).
  uint32_t finishLive(const std::shared_ptr<Live>& live, const core::Context& run);
  core::Duration backoff(int step);
  void emit(const Event& ev, HandlerResult* out = nullptr);
  void stopThreads();

  // inbound.cpp
  void workerLoop(std::shared_ptr<Live> live, uint32_t login_pre_keys);
  void pingLoop(std::shared_ptr<Live> live);
  void handlePush(Live& live, pb::wire::Stanza& st);
  void handleDelivery(Live& live, const pb::wire::MessageDelivery& d);
  void handleReceipt(Live& live, const pb::wire::ReceiptDelivery& r);
  void ack(Live& live, uint64_t queue_id);
  void refillPreKeys(Live& live, uint32_t server_count);
  void sendRetryReceipt(Live& live, const JID& sender, const pb::wire::MessageDelivery& d);
  signal::SignalStore* signalStore();

  // send.cpp
  struct Target;
  struct RecentSend;
  using Ciphertexts = std::map<JID, std::pair<int, std::string>>;  // device -> (wire type, ciphertext)
  // The verified device lists of `users`, from the cache or one query.
  core::Result<std::map<JID, std::map<uint16_t, Key32>>> deviceLists(const core::Context& ctx, Connection& conn,
                                                                     const std::vector<JID>& users);
  // Verifies and caches a list the server gave.
  core::Error acceptDeviceList(const pb::wire::UserDevices& ud);
  // Encrypts the plaintexts to `targets` in one store transaction, with
  // sessions built from one bundle query for the targets without one.
  core::Result<Ciphertexts> encryptTo(const core::Context& ctx, Connection& conn, const std::vector<Target>& targets,
                                      const std::string& plain, const std::string& own_plain, const JID& own,
                                      bool reset_sessions = false);
  void rememberSend(RecentSend sent);
  // Drops a user's cached device list (a deviceListNotice), or all of them.
  void forgetDeviceList(const std::optional<JID>& user);
  // A retry receipt: re-sends a recent message to the one device asking.
  void handleRetryReceipt(Live& live, const pb::wire::ReceiptDelivery& r);
  std::shared_ptr<Connection> current() const;
  // Fetches the device's list and accepts its new identity key when the
  // verified list confirms it; true when the identity was replaced.
  bool confirmIdentity(const JID& device);
  bool handedOver(const std::string& k);
  void markHandedOver(std::string k);

  DeviceStore* const store_;
  const std::shared_ptr<WALogger> log_;
  mutable std::mutex mu_;
  PayloadHook payload_hook_;          // guarded by mu_
  CATRefreshHook cat_refresh_hook_;   // guarded by mu_
  EventHandler event_handler_;        // guarded by mu_
  MessengerConfig config_;            // guarded by mu_
  std::string proxy_;                 // guarded by mu_
  bool auto_reconnect_ = false;       // guarded by mu_
  bool initial_auto_reconnect_ = false;  // guarded by mu_
  std::shared_ptr<MessageDialer> dialer_;  // guarded by mu_
  ServerTrust trust_;                      // guarded by mu_
  std::shared_ptr<core::Clock> clock_;     // guarded by mu_
  std::shared_ptr<RandomSource> random_;   // guarded by mu_
  core::Duration request_timeout_ = kRequestTimeout;  // guarded by mu_
  std::shared_ptr<Live> live_;             // guarded by mu_
  bool running_ = false;                   // guarded by mu_
  core::Context run_ctx_;                  // guarded by mu_
  core::CancelFunc run_cancel_;            // guarded by mu_
  std::thread supervisor_;                 // guarded by mu_

  std::mutex event_mu_;  // one event at a time

  std::mutex signal_mu_;
  std::unique_ptr<signal::SignalStore> signal_;  // guarded by signal_mu_

  std::mutex dedupe_mu_;
  std::unordered_set<std::string> handed_over_;  // guarded by dedupe_mu_
  std::deque<std::string> handed_order_;         // guarded by dedupe_mu_
  std::map<std::string, int32_t> accepted_seq_;  // guarded by dedupe_mu_

  // media.cpp
  struct MediaConn {
    std::string auth;
    std::vector<std::string> hosts;
    int64_t fresh_until_ns = 0;  // Unix nanoseconds
  };
  // The cached media connection, or a new one (`refresh`: always new).
  core::Result<MediaConn> mediaConn(const core::Context& ctx, bool refresh);
  core::Error download(const core::Context& ctx, const MediaPointer& pointer, mediacrypto::MediaType type,
                       uint64_t max_bytes, mediacrypto::MediaOutput& out);

  std::mutex media_mu_;
  std::shared_ptr<MediaTransfer> media_transfer_;  // guarded by media_mu_
  MediaHostConfig media_host_;                     // guarded by media_mu_
  std::optional<MediaConn> media_conn_;            // guarded by media_mu_

  std::mutex lists_mu_;
  std::map<JID, std::map<uint16_t, Key32>> device_lists_;  // guarded by lists_mu_; by user JID

  std::mutex recent_mu_;
  std::deque<std::shared_ptr<RecentSend>> recent_;  // guarded by recent_mu_; oldest first

  std::mutex prekey_mu_;  // one upload at a time
  bool prekeys_exhausted_ = false;  // guarded by prekey_mu_
};

}  // namespace corvane::e2ee::client
