// The simulator's E2EE chat server: the websocket at "/ws/chat" speaking
// our E2EE wire protocol (docs/e2ee-protocol.md) as strictly as a real
// server would check it, written from the document alone.
//
// - Handshake: the prologue in the first message, Noise XX as responder
//   (noise.h) with the server's static key and a Noise certificate for it
//   signed by the simulator's CA key, chunked transport stanzas.
// - Login: the ClientPayload values, the CAT (issued by this simulator,
//   unexpired, for the account), the registered device, the device proof
//   over the handshake hash, the noise key recorded at the first login,
//   one connection per device; answered with a LoginResult in that order.
// - Directory: device lists (signed identity lists), bundles (handing out
//   each one-time pre-key once, at most 64 per device and requesting
//   account per 24 h), pre-key upload and count, pre-key low notices.
// - Messages: a queue per device with queue ids, offline flags,
//   redelivery of unacknowledged entries on the next connection,
//   offlineComplete, the window of 256 unacknowledged entries; receipts
//   both ways; chat presence both ways; message sends from the client
//   checked for fan-out completeness and decrypted by the simulated
//   devices they reach.
// - Accounts: friends with one or two simulated devices and the account's
//   own second device (sim_device.h), registered in the directory like any
//   device; commands make them send every kind of content.
//
// Every violation of the protocol by the client is recorded (Violations)
// and, where the protocol says so, answered with the error it names.
//
// Thread-safety: all public methods are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "metasim/noise.h"
#include "metasim/registration.h"
#include "metasim/sim_device.h"
#include "support/dgw/connection_loop.h"
#include "support/dgw/fake_dgw_server.h"

namespace corvane::e2ee::pb {
class MessageApplication;
}
namespace corvane::e2ee::pb::wire {
class Stanza;
class DeviceCiphertext;
class ReceiptSend;
}

namespace corvane::metasim {

// The prologue of protocol version 1.
inline constexpr std::string_view kChatPrologue{"corvane-e2ee\0\x01", 14};
inline constexpr std::string_view kChatPath = "/ws/chat";

// A message a client's send delivered to a simulated device, decrypted.
struct ChatSendSeen {
  std::string message_id;
  std::string chat;
  std::string sender;     // the client's device JID
  std::string recipient;  // the simulated device's JID
  int64_t server_timestamp_ms = 0;
  std::string destination;  // on copies for the account's own devices
  std::string application;  // the serialised MessageApplication
};

// A receipt a client sent.
struct ChatReceiptSeen {
  std::string chat;
  std::vector<std::string> message_ids;
  std::string type;
  std::string from;  // the client's device JID
};

// Registers `device` with `account` as a new device (its key appended to
// the account's identity list, which it signs); its number.
int RegisterSimulated(Registration& reg, int64_t account, SimDevice& device);

class ChatServer {
 public:
  struct Options {
    int64_t account = 0;
    std::string host;  // the host name in the Noise certificate
    std::string ca_key_pem;  // the root that signs it
    std::function<int64_t()> now_ms;  // the system clock when empty
    // The media connection's host ("host:port"; `host` when empty) and
    // the Origin uploads must carry.
    std::string media_host;
    std::string base_url;
  };
  ChatServer(testsupport::FakeDgwServer& server, Registration& reg, Options options);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;
  void Stop();

  const noise::Key32& StaticPublic() const { return static_pub_; }
  // The certificate message 2 carries (a serialised NoiseCertificate).
  const std::string& Certificate() const { return certificate_; }

  // --- accounts ---
  // A friend account with `devices` (1 or 2) simulated devices; again for
  // an existing friend, nothing changes.
  core::Error AddFriend(int64_t user, int devices = 1);
  // The account's own second device (a simulated one), once.
  core::Error AddOwnDevice();
  // Its device number, 0 before it was added.
  uint32_t OwnDevice() const;
  // Another simulated device for `user` (a friend, or the account), up to
  // 16; its number. Without `notify` no deviceListNotice goes out, so a
  // client's cached list goes stale and its next send meets 409.
  core::Result<uint32_t> AddDevice(int64_t user, bool notify = true);
  std::vector<int64_t> Friends() const;
  // The simulated device `number` of `user` (the account's own included).
  SimDevice* Device(int64_t user, uint32_t number) const;

  // --- what friends do (to every device of the account) ---
  struct Sent {
    std::string message_id;
    int64_t server_timestamp_ms = 0;
    int deliveries = 0;  // devices of the account it was queued for
  };
  // `from` (a friend, or the account itself for its own second device,
  // which then sends to `chat`) sends `app` in `chat` ("<user>@msgr", or a
  // group "<n>@g.msgr" with sender keys); from device `device`.
  core::Result<Sent> Send(int64_t from, uint32_t device, const std::string& chat,
                          const e2ee::pb::MessageApplication& app);
  // A receipt of `type` ("delivery", "read", "played") for message ids.
  core::Error Receipt(int64_t from, const std::vector<std::string>& ids, const std::string& type);
  // Chat presence ("composing"/"paused", media "" or "audio") to the
  // connected devices of the account.
  core::Error Presence(int64_t from, const std::string& state, const std::string& media);
  // Group membership: the friends in group `group` ("<n>@g.msgr").
  core::Error MakeGroup(const std::string& group, const std::vector<int64_t>& friends);

  // Who sent message `id` (a friend, or the account for the client's and
  // its own device's sends); 0 when unknown.
  int64_t SenderOf(const std::string& id) const;
  int64_t Account() const { return options_.account; }
  int64_t NowMs() const { return nowMs(); }

  // --- media (served at "/e2ee/m/<object id>") ---
  // Keeps `bytes` under a new object id (32 lower-case hex digits).
  core::Result<std::string> PutMedia(std::string bytes);
  std::optional<std::string> Media(const std::string& object_id) const;
  // Replaces the bytes of an object (a corrupted copy on the server).
  bool ReplaceMedia(const std::string& object_id, std::string bytes);
  // POST /e2ee/upload/{type}?hash=...: the auth of a media connection
  // issued to a logged-in device and unexpired (401 otherwise), the
  // headers, the length (1 to 104,857,600; 413 above) and the SHA-256 of
  // the body against the hash (400, nothing stored, on any mismatch).
  dgw::PlainHttpResponse ServeUpload(const dgw::PlainHttpRequest& r);
  struct MediaUploadSeen {
    std::string type, object_id, handle;
    std::string device;  // the uploader's device JID
    size_t bytes = 0;
  };
  std::vector<MediaUploadSeen> UploadsSeen() const;
  // Upload requests received, accepted or not, and media connections issued.
  int UploadRequests() const;
  int MediaConnsIssued() const;
  // Every media auth issued so far expires now (the next upload gets 401).
  void ExpireMediaAuth();

  // --- faults ---
  // The device is removed while connected: stream error 401, later logins
  // get 401.
  core::Error LogOut(uint32_t device);
  // The next login of any device is refused with `code` (401, 415, 418,
  // 419, 429, 500, 503 ...).
  void RefuseNextLogin(uint32_t code);
  // Stream error `code` (515 restart, 500, 503 ...) on every connection.
  int StreamError(uint32_t code, const std::string& text = "");
  // Drops every connection without a close.
  int Drop();
  // While on, message sends from clients are not answered.
  void StallAcks(bool on);
  // The next message send (not a re-send) is refused with `code` (429 and
  // 503 carry retryAfterMs = `retry_after_ms`) before anything is checked
  // or delivered.
  void RefuseNextSend(uint32_t code, uint64_t retry_after_ms = 1000);

  // --- observation ---
  int Connections() const;
  bool WaitLoggedIn(uint32_t device, int logins, core::Duration timeout = std::chrono::seconds(10));
  // Queue entries of the account's device `device` not yet acknowledged.
  size_t Queued(uint32_t device) const;
  bool WaitQueueEmpty(uint32_t device, core::Duration timeout = std::chrono::seconds(10));
  uint32_t PreKeyCount(int64_t user, uint32_t device) const;
  std::vector<ChatSendSeen> SendsSeen() const;
  std::vector<ChatReceiptSeen> ReceiptsSeen() const;
  std::vector<std::string> PresenceSeen() const;
  // One line per device: queue, pre-keys, connection.
  std::vector<std::string> Status() const;
  std::vector<std::string> Violations() const;
  void OnViolation(std::function<void(const std::string&)> f);

  struct Conn;
  struct DirDevice;

 private:
  using Loop = testsupport::ConnectionLoop<std::shared_ptr<Conn>>;
  void serve(int index, Loop::Entry& e);
  void serveLoggedIn(Conn& c);
  bool login(Conn& c, const std::string& finish, const std::string& h, const noise::Key32& rs);
  void handle(Conn& c, const e2ee::pb::wire::Stanza& s);
  void messageSend(Conn& c, DirDevice& self, const e2ee::pb::wire::Stanza& s, std::unique_lock<std::mutex>& lk);
  core::Error write(Conn& c, const e2ee::pb::wire::Stanza& s);
  void fail(Conn& c, uint32_t code, const std::string& text);  // stream error, close
  void pump(DirDevice& d);                                     // requires mu_
  void enqueue(DirDevice& d, e2ee::pb::wire::Stanza push);     // requires mu_
  void violation(std::string what);
  DirDevice* dirDevice(int64_t user, uint32_t number);  // requires mu_; imports registrations
  std::vector<DirDevice*> accountDevices(int64_t user); // requires mu_
  int64_t nowMs() const;
  core::Error addSimulated(int64_t user, bool notify = true);  // requires mu_
  // A deviceListNotice for `user` to every client device of the account.
  void noticeList(int64_t user);  // requires mu_
  core::Result<SimBundle> takeBundle(DirDevice& d, int64_t requester);  // requires mu_
  // The padded `plaintext` from `sim` to `d`, building the session from a
  // bundle first when there is none.
  core::Error encryptTo(SimDevice& sim, DirDevice& d, const std::string& plaintext,
                        e2ee::pb::wire::DeviceCiphertext& out);  // requires mu_
  // A retry receipt: the simulated sender sends the message again on a
  // fresh session, at most twice per message and device.
  void resend(Conn& c, const e2ee::pb::wire::ReceiptSend& r);  // requires mu_

  Options options_;
  testsupport::FakeDgwServer& server_;
  Registration& reg_;
  noise::Key32 static_priv_{}, static_pub_{};
  std::string certificate_;

  mutable std::mutex mu_;
  std::map<std::pair<int64_t, uint32_t>, std::unique_ptr<DirDevice>> devices_;  // guarded by mu_
  std::map<std::string, std::vector<int64_t>> groups_;                         // guarded by mu_
  std::set<std::pair<std::string, std::string>> sender_keys_sent_;            // guarded by mu_
  std::map<std::string, int64_t> last_ts_;                                      // guarded by mu_; per chat
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> accepted_;  // guarded by mu_
  std::deque<uint32_t> refuse_logins_;                                         // guarded by mu_
  bool stall_acks_ = false;                                                    // guarded by mu_
  std::deque<std::pair<uint32_t, uint64_t>> refuse_sends_;                     // guarded by mu_
  int64_t next_message_ = 1;                                                   // guarded by mu_
  std::map<uint32_t, int> logins_;                                             // guarded by mu_
  struct Recent {
    int64_t from = 0;
    uint32_t device = 0;
    std::string chat;
    int64_t timestamp_ms = 0;
    std::string plaintext;  // the DevicePlaintext, wiped when dropped
    std::map<uint32_t, int> resent;
  };
  std::map<std::string, Recent> recent_;  // guarded by mu_
  std::deque<std::string> recent_order_;  // guarded by mu_
  std::map<std::string, int64_t> senders_;                                      // guarded by mu_
  std::map<std::string, std::string> media_;                                    // guarded by mu_
  struct MediaAuth {
    int64_t user = 0;
    uint32_t device = 0;
    int64_t expires_ms = 0;
  };
  std::map<std::string, MediaAuth> media_auth_;                                 // guarded by mu_
  // handle -> (object id, uploader device JID)
  std::map<std::string, std::pair<std::string, std::string>> media_handles_;    // guarded by mu_
  std::vector<MediaUploadSeen> uploads_seen_;                                  // guarded by mu_
  int upload_requests_ = 0;                                                    // guarded by mu_
  int media_conns_ = 0;                                                        // guarded by mu_
  size_t media_bytes_ = 0;                                                      // guarded by mu_
  std::vector<ChatSendSeen> sends_seen_;                                       // guarded by mu_
  std::vector<ChatReceiptSeen> receipts_seen_;                                 // guarded by mu_
  std::vector<std::string> presence_seen_;                                     // guarded by mu_
  // Taken after mu_ (violations are recorded under it).
  mutable std::mutex violations_mu_;
  std::vector<std::string> violations_;                   // guarded by violations_mu_
  std::function<void(const std::string&)> on_violation_;  // guarded by violations_mu_
  std::unique_ptr<Loop> loop_;  // last: its threads use the members above
};

}  // namespace corvane::metasim
