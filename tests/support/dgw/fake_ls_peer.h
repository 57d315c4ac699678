// A scriptable LightSpeed peer on top of the fake DGW server.
//
// It serves every connection the server accepts: it reads the LightSpeed
// request envelope of each data frame, records it, and answers as its
// script says: task batches (type 3, one-off streams) with a publish
// response on the same stream, database syncs (types 1 and 2, persistent
// streams) with the publish response the script gives for the database.
// Stateless tasks (type 4) are only recorded. Tests push tables on a
// database's stream, and close the current connection with any status
// code.
//
//   testsupport::FakeDgwServer server;
//   testsupport::FakeLSPeer peer(server, script);
//   ... client connects ...
//   auto batch = peer.NextRequest(3);
//   peer.Push(1, testsupport::MessagePush());
//   peer.CloseCurrent(4003);
//
// Thread-safety: all operations are safe from any thread; script functions
// run on the peer's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/sync.h"
#include "corvane/socket/payloads.h"
#include "support/dgw/connection_loop.h"
#include "support/dgw/fake_dgw_server.h"

namespace corvane::testsupport {

// A LightSpeed payload and the stored procedures it calls.
struct LSAnswer {
  std::string payload;  // {"name":...,"step":...}
  std::vector<std::string> sp;
};

// One request the client sent.
struct LSRequestSeen {
  int connection = 0;  // 1 for the first connection served
  dgw::StreamID stream = 0;
  socket::SocketLSRequestPayload envelope;
  int64_t database = 0;  // for sync requests
};

struct FakeLSScript {
  // The answer to a task batch; nullopt sends none.
  std::function<std::optional<LSAnswer>(const LSRequestSeen&)> answer_tasks;
  // The answer to a database sync; nullopt sends none (the client then
  // waits for its time-out).
  std::function<std::optional<LSAnswer>(const LSRequestSeen&, const socket::DatabaseQuery&)> answer_sync;
};

// A sync transaction block for `database` moving from `current` to `next`.
LSAnswer SyncBlock(int64_t database, const std::string& current, const std::string& next,
                   bool send_sync_params = false, int64_t sync_channel = 1);
// A table with one message range, one message and a read mark, like a
// realistic message push.
LSAnswer MessagePush(int64_t thread_key = 5, const std::string& text = "hello");
// A payload that decodes into an empty table.
LSAnswer EmptyAnswer();
// The default script: empty answers to task batches; for syncs, a block
// whose next cursor equals the current one (ends the recursion).
FakeLSScript DefaultLSScript();

class FakeLSPeer {
 public:
  FakeLSPeer(FakeDgwServer& server, FakeLSScript script = DefaultLSScript());
  ~FakeLSPeer();

  void SetScript(FakeLSScript script);
  // Ends the connections and joins every thread of the peer; scripts run no
  // more once it returns. Idempotent; the destructor calls it.
  void Stop();

  // The next request of `type` (others are skipped but stay in All()).
  core::Result<LSRequestSeen> NextRequest(int64_t type, core::Duration timeout = std::chrono::seconds(10));
  // The requests seen (the last 10000).
  std::vector<LSRequestSeen> All() const;

  // Sends `answer` as a push (request id 0) on the stream of `database` of
  // the current connection.
  core::Error Push(int64_t database, const LSAnswer& answer);
  // Sends raw bytes as the payload of a data frame on that stream.
  core::Error PushRaw(int64_t database, std::string payload);
  // Answers request `request_id` on `stream` of connection `connection`
  // (1 for the first served), for scripts that answer later or themselves.
  core::Error Answer(int connection, dgw::StreamID stream, int64_t request_id, const LSAnswer& answer);
  // Closes the current connection with `code`.
  void CloseCurrent(uint16_t code);
  // Waits until `n` connections have been served.
  bool WaitConnections(int n, core::Duration timeout = std::chrono::seconds(10));
  int Connections() const { return loop_.Connections(); }
  std::shared_ptr<FakeDgwConn> Current() const;

 private:
  struct Conn {
    std::map<int64_t, dgw::StreamID> db_streams;  // guarded by mu_
  };
  using Loop = ConnectionLoop<Conn>;
  void serve(int index, Loop::Entry& e);
  core::Error answer(FakeDgwConn& conn, dgw::StreamID stream, int64_t request_id, const LSAnswer& a);

  mutable std::mutex mu_;
  FakeLSScript script_;                          // guarded by mu_
  // The last kMaxRecorded requests, so a long-running simulator stays
  // bounded.
  static constexpr size_t kMaxRecorded = 10000;
  std::deque<LSRequestSeen> all_;                // guarded by mu_
  core::BoundedQueue<LSRequestSeen> seen_{1 << 16};
  Loop loop_;  // last: its threads use the members above
};

}  // namespace corvane::testsupport
