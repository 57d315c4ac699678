// A local stand-in for Meta's web servers, for tests and for host
// developers.
//
// One TLS port on 127.0.0.1 serves the messages page of the chosen platform,
// `/api/graphql/` (LightSpeed requests answered per database) and the DGW
// websocket (establish, acks, pings, task batches answered with result
// tables, database sync streams with cursors, pushes). It keeps a small
// world: the account, a few threads and their messages. A message the client
// sends gets its replacement row and joins the world; injected messages are
// pushed on database 1 and join it too.
//
// Its certificate comes from a throw-away CA made when the process starts;
// NewClientParams() gives the `newClient` parameters that trust it.
//
// Thread-safety: all public methods are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/dgw/fake_ls_peer.h"

namespace corvane::metasim {

struct Options {
  uint16_t port = 0;                 // 0: an ephemeral port
  std::string platform = "facebook";  // or "messenger"
  std::string page_dir;              // folder of the messages pages; "" uses the built-in one
};

struct WorldMessage {
  std::string id;
  std::string otid;
  int64_t thread = 0;
  int64_t sender = 0;
  int64_t timestamp_ms = 0;
  std::string text;
};

struct WorldThread {
  int64_t key = 0;
  std::string name;
  std::vector<WorldMessage> messages;  // oldest first
};

// The account of the messages pages.
inline constexpr int64_t kAccountID = 100000000000001;
// Another user who writes to the account.
inline constexpr int64_t kFriendID = 100000000000002;

class Simulator {
 public:
  static core::Result<std::unique_ptr<Simulator>> Start(Options options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:<port>"
  std::string Host() const;
  const std::string& CaPem() const;
  // The params object of a `newClient` request aimed at this simulator.
  std::string NewClientParams() const;

  // A message from `sender` in `thread`, pushed on database 1 of the
  // current websocket. Fails when no client is connected.
  core::Result<WorldMessage> InjectMessage(int64_t thread, int64_t sender, const std::string& text);
  // Closes the current websocket with `code`.
  void CloseWebsocket(uint16_t code);
  // Waits until `n` websockets have been served.
  bool WaitConnections(int n, core::Duration timeout = std::chrono::seconds(10));
  // Waits until the current websocket's client has synced database 1, so
  // pushes on it reach the client.
  bool WaitDatabaseStream(int64_t database, core::Duration timeout = std::chrono::seconds(10));

  std::vector<WorldThread> Threads() const;

  // The underlying peer, for tests that script more.
  testsupport::FakeLSPeer& Peer() { return *peer_; }

 private:
  Simulator() = default;
  dgw::PlainHttpResponse serveHttp(const dgw::PlainHttpRequest& r);
  std::optional<testsupport::LSAnswer> answerTasks(const testsupport::LSRequestSeen& r);
  WorldMessage addMessage(int64_t thread, int64_t sender, std::string text, std::string otid);

  Options options_;
  std::string page_;
  std::unique_ptr<testsupport::FakeDgwServer> server_;
  std::unique_ptr<testsupport::FakeLSPeer> peer_;
  mutable std::mutex mu_;
  std::map<int64_t, WorldThread> threads_;  // guarded by mu_
  int64_t next_message_ = 1;                // guarded by mu_
  int64_t clock_ms_ = 1700000000000;        // guarded by mu_
};

// The database a LightSpeed GraphQL request (form-encoded body) asks for,
// 0 when none.
int64_t GraphQLDatabase(const std::string& form_body);
// A GraphQL answer carrying a LightSpeed payload.
std::string GraphQLAnswer(const testsupport::LSAnswer& a);

}  // namespace corvane::metasim
