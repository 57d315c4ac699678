// One connection to the chat server: the websocket, the Noise_XX handshake
// with the server's certificate checked, the login, then stanzas in
// chunked Noise transport messages.
//
// Open dials, runs the handshake and the login and returns the server's
// LoginResult (the first transport stanza). Start then runs the reader
// thread: a response goes to the request that waits for it; every other
// stanza is a push and goes to the push queue (kMaxQueuedPushes), which
// the caller's worker takes from. When the connection ends (read or write
// failure, a decode failure, Close) the push queue is closed and every
// waiting request fails, and the closed handler runs once on the reader
// thread.
//
// Requests: ids 1, 2, 3, ..., written in that order; at most
// kMaxPendingRequests unanswered (a
// caller waits for a slot, bounded by its context); each answer is waited
// for at most kRequestTimeout ("timed out waiting for %s response").
//
// Thread-safety: all methods from any thread. Writes of whole stanzas are
// serialised; the handlers run on the reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/sync.h"
#include "e2ee/client/transport.h"
#include "e2ee/client/wa_log.h"
#include "e2ee/keys.h"
#include "e2ee/noise/cipher_state.h"
#include "e2ee/proto/stanza.pb.h"
#include "e2ee/random_source.h"

namespace corvane::e2ee::client {

inline constexpr uint8_t kPrologue[14] = {'c', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'e', '2', 'e', 'e', 0x00, 0x01};
inline constexpr std::string_view kLoginProofContext = std::string_view("corvane-e2ee login\0", 19);
inline constexpr size_t kMaxHandshake2 = 2048;
inline constexpr size_t kMaxHandshake3 = 8192;
inline constexpr size_t kMaxChunkData = 65535 - 16 - 1;
inline constexpr size_t kMaxChunks = 64;
inline constexpr size_t kMaxPendingRequests = 64;
inline constexpr size_t kMaxQueuedPushes = 512;
inline constexpr uint64_t kNonceLimit = uint64_t{1} << 32;
inline constexpr auto kStepTimeout = std::chrono::seconds(20);
inline constexpr auto kRequestTimeout = std::chrono::seconds(20);
inline constexpr auto kWriteTimeout = std::chrono::seconds(20);

struct ConnectionConfig {
  std::string url;   // wss://host[:port]/path
  std::string host;  // the host name of url (lower case)
  UpgradeHeaders headers;
  std::string proxy;
  ServerTrust trust;
  KeyPair noise_key;
  Key32 identity_priv{};
  std::string client_payload;  // serialised ClientPayload
  std::shared_ptr<core::Clock> clock;
  std::shared_ptr<RandomSource> random;
  std::shared_ptr<WALogger> log;
  // Overrides kRequestTimeout (tests).
  core::Duration request_timeout = kRequestTimeout;
};

// The host of a wss:// URL in lower case; an error for anything else.
core::Result<std::string> WebsocketHost(const std::string& url);

// Splits an encoded stanza into chunk plaintexts (flag byte + data).
std::vector<Bytes> ChunkStanza(std::span<const uint8_t> stanza);

// Reassembles chunks: feed each chunk plaintext; returns the stanza once
// the last chunk arrived.
class ChunkAssembler {
 public:
  // An error ends the connection: a bad flag, an empty stanza, too many
  // chunks, a stanza above 4 MiB.
  core::Result<std::optional<Bytes>> Add(std::span<const uint8_t> chunk);

 private:
  Bytes buf_;
  size_t chunks_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using PushQueue = core::BoundedQueue<pb::wire::Stanza>;

  struct Opened {
    std::shared_ptr<Connection> conn;
    pb::wire::LoginResult login;
  };
  // Dials, handshakes and logs in (see the top).
  static core::Result<Opened> Open(const core::Context& ctx, MessageDialer& dialer, ConnectionConfig config);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the reader thread; `on_closed` hears the cause once.
  void Start(std::function<void(const core::Error&)> on_closed);
  PushQueue& Pushes() { return *pushes_; }

  // Sends a request and waits for its answer: the answer stanza (which may
  // carry `error`), or a failure. `name` names the request in errors.
  // `written`, when given, tells whether any byte of the request may have
  // reached the wire (false: the request certainly never left).
  core::Result<pb::wire::Stanza> Request(const core::Context& ctx, pb::wire::Stanza req, std::string_view name,
                                         bool* written = nullptr);
  // Sends a request without waiting; `done` runs with the answer or the
  // failure (on the reader thread, or on this one for a send failure).
  void RequestAsync(pb::wire::Stanza req, std::string_view name,
                    std::function<void(core::Result<pb::wire::Stanza>)> done);
  // Sends a stanza that has no answer.
  core::Error Send(const core::Context& ctx, pb::wire::Stanza st);

  // Ends the connection with `cause`; idempotent. Does not wait for the
  // reader thread (the destructor does).
  void Close(const core::Error& cause);
  bool Closed() const;
  core::Error Cause() const;
  // Ends when the connection does.
  const core::Context& Ctx() const { return ctx_; }
  // The server's stream error, when one ended the connection.
  std::optional<pb::wire::StreamError> StreamErrorReceived() const;

 private:
  Connection(std::unique_ptr<MessageConn> conn, noise::CipherState send, noise::CipherState recv, ConnectionConfig cfg);
  void readLoop();
  // `started` turns true once the first chunk is handed to the transport.
  core::Error writeStanza(const core::Context& ctx, pb::wire::Stanza& st, bool* started = nullptr);
  core::Result<pb::wire::Stanza> readStanza(const core::Context& ctx);
  core::Result<uint64_t> reserve(const core::Context& ctx, std::string_view name,
                                 std::function<void(core::Result<pb::wire::Stanza>)> done);
  // Writes the request `id` once every earlier id is written (or failed):
  // ids are taken in one order and must reach the wire in it. Every id
  // reserve hands out goes through here exactly once.
  core::Error writeInTurn(const core::Context& ctx, uint64_t id, pb::wire::Stanza& st, bool* started = nullptr);
  void expireLocked(std::vector<std::function<void()>>& fire);
  void resolve(uint64_t id, core::Result<pb::wire::Stanza> r);

  std::unique_ptr<MessageConn> conn_;
  ConnectionConfig cfg_;
  std::shared_ptr<PushQueue> pushes_;

  std::mutex write_mu_;
  noise::CipherState send_;  // guarded by write_mu_
  noise::CipherState recv_;  // reader thread only
  ChunkAssembler assembler_;  // reader thread only

  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  uint64_t next_write_id_ = 1;  // guarded by turn_mu_

  mutable std::mutex mu_;
  std::condition_variable_any slot_cv_;
  uint64_t next_id_ = 1;                                                   // guarded by mu_
  struct PendingEntry {
    std::function<void(core::Result<pb::wire::Stanza>)> done;
    core::TimePoint deadline;
    std::string name;
  };
  std::map<uint64_t, PendingEntry> pending_;  // guarded by mu_
  bool closed_ = false;                                                    // guarded by mu_
  core::Error cause_;                                                      // guarded by mu_
  std::optional<pb::wire::StreamError> stream_error_;                      // guarded by mu_
  std::function<void(const core::Error&)> on_closed_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::thread reader_;
};

}  // namespace corvane::e2ee::client
