// A small chat server for the E2EE client's tests: the responder side of
// our wire (Noise_XX with a certificate signed by a test root, the login
// with its device proof, chunked stanzas), an offline queue with
// redelivery of unacknowledged entries, and scripted failures.
//
// It serves MessageConn ends: PipeDialer connects the client to it in
// memory; a websocket acceptor can hand it real connections. It uses the
// library's own Noise and framing code, which is fine for the library's
// unit tests; the strict independent server is the simulator's.
//
// Thread-safety: all methods from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/sync.h"
#include "e2ee/client/transport.h"
#include "e2ee/crypto/x25519.h"
#include "e2ee/jid.h"
#include "e2ee/keys.h"
#include "e2ee/proto/client_payload.pb.h"
#include "e2ee/proto/stanza.pb.h"

namespace corvane::e2ee::testing {

using client::MessageConn;

class TestChatServer {
 public:
  // `host`: the host the certificate names.
  TestChatServer(std::string host, std::shared_ptr<core::Clock> clock);
  ~TestChatServer();

  client::ServerTrust Trust() const;
  // Registers a device (its identity public key checks the login proof).
  void RegisterDevice(const JID& device, const Key32& identity_pub);

  // Serves one connection until it ends (runs on the caller's thread).
  void Serve(std::unique_ptr<MessageConn> conn);

  // --- script -------------------------------------------------------------
  // The next logins fail with these codes, one per login.
  void QueueLoginFailure(uint32_t code, uint64_t retry_after_ms = 0);
  void SetPreKeyCount(uint32_t n);
  // The certificate's host and validity (defaults: the constructor's host,
  // now - 1 h .. now + 1 day).
  void SetCertificate(std::string host, int64_t not_before, int64_t not_after);
  // Answers of deviceListQuery by user JID text.
  void SetDeviceList(const std::string& user, pb::wire::UserDevices ud);

  // Sees every stanza from a client before the built-in handling; returns
  // true when it handled it. `answer` (its replyTo set) is sent when the
  // handler gave it a body or an error; otherwise nothing is sent.
  using Handler = std::function<bool(const pb::wire::Stanza& in, pb::wire::Stanza& answer)>;
  void SetHandler(Handler h);

  // Queues a messageDelivery (its queueID is assigned) and sends it at once
  // when a connection is logged in. Returns the queueID.
  uint64_t Deliver(pb::wire::Stanza push);
  // The last stanza given to Deliver (for redelivering the same bytes).
  pb::wire::Stanza LastDelivered() const;
  // Sends a push that is not queued (presence, preKeyLow, ...).
  core::Error PushNow(pb::wire::Stanza push);
  // Ends the current connection with a stream error, or drops it.
  void StreamError(uint32_t code);
  void Drop();

  // --- observations ---------------------------------------------------------
  int Logins() const;
  int Connections() const;
  bool WaitLoggedIn(int logins, core::Duration timeout) const;
  bool WaitAcked(uint64_t queue_id, core::Duration timeout) const;
  bool Acked(uint64_t queue_id) const;
  bool WaitConnectionsEnded(int n, core::Duration timeout) const;
  std::vector<pb::wire::ReceiptSend> Receipts() const;
  std::vector<pb::wire::PreKeyUpload> Uploads() const;
  std::vector<std::string> Headers() const;  // of the last dial, "name: value"
  pb::ClientPayload LastPayload() const;
  void SetHeaders(const client::UpgradeHeaders& h);

 private:
  struct Conn;
  void handle(Conn& c, const pb::wire::Stanza& st);
  core::Error send(Conn& c, pb::wire::Stanza st);
  void sendQueued(Conn& c);

  const std::string host_;
  std::shared_ptr<core::Clock> clock_;
  crypto::X25519KeyPair static_;
  core::Bytes root_spki_;
  void* root_key_ = nullptr;  // EVP_PKEY*

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string cert_host_;
  int64_t not_before_ = 0, not_after_ = 0;
  std::map<std::string, Key32> devices_;
  std::deque<std::pair<uint32_t, uint64_t>> login_failures_;
  uint32_t pre_key_count_ = 812;
  std::map<std::string, pb::wire::UserDevices> lists_;
  std::map<uint64_t, pb::wire::Stanza> queue_;  // unacknowledged entries
  pb::wire::Stanza last_delivered_;
  uint64_t next_queue_id_ = 1;
  std::vector<uint64_t> acked_;
  std::vector<pb::wire::ReceiptSend> receipts_;
  std::vector<pb::wire::PreKeyUpload> uploads_;
  std::vector<std::string> headers_;
  pb::ClientPayload payload_;
  int logins_ = 0;
  int connections_ = 0;
  int ended_ = 0;
  std::shared_ptr<Conn> current_;
  Handler handler_;  // guarded by mu_
};

// Dials by serving the client's end in memory on a thread of its own.
class PipeDialer final : public client::MessageDialer {
 public:
  explicit PipeDialer(TestChatServer* server) : server_(server) {}
  ~PipeDialer() override;
  core::Result<std::unique_ptr<MessageConn>> Dial(const core::Context& ctx, const std::string& url,
                                                  const client::UpgradeHeaders& headers, const std::string& proxy,
                                                  size_t max_message) override;
  int Dials() const { return dials_; }
  // The next `n` dials (-1: all) fail with `e`.
  void FailDials(core::Error e, int n = -1);

 private:
  TestChatServer* server_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  core::Error fail_;
  int fail_left_ = 0;
  std::atomic<int> dials_{0};
};

// A connected pair of in-memory MessageConns.
std::pair<std::unique_ptr<MessageConn>, std::unique_ptr<MessageConn>> NewPipe();

}  // namespace corvane::e2ee::testing
