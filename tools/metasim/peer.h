// The simulator's DGW side: it serves every websocket the server accepts,
// splits the client's messages into frames with its own decoder (wire.h),
// and checks the stream discipline as Meta's gateway would:
//
// - an establish frame opens each stream once; a one-off stream (task
//   batches, stateless tasks) is opened with the parameters "{}" and its
//   only data frame in the same message, ack id 0, asking for an ack unless
//   it is a stateless task; a persistent stream (database syncs) is opened
//   with empty parameters, its data frames ask for acks with ids 0, 1, 2...
//   and all carry syncs of the same database;
// - no data frame arrives on a stream never opened, and no frame kind a
//   client does not send arrives at all.
//
// It answers pings with pongs, establish frames with {"code":200} and data
// frames that ask for it with acks, reads each request envelope through the
// Inspector and hands the request to the simulator. Violations go to the
// Inspector.
//
// Thread-safety: all methods are safe from any thread; the request handler
// runs on the peer's threads, one per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "metasim/checks.h"
#include "metasim/wire.h"
#include "support/dgw/connection_loop.h"
#include "support/dgw/fake_dgw_server.h"

namespace corvane::metasim {

// One request the client sent.
struct PeerRequest {
  int connection = 0;  // 1 for the first connection served
  uint16_t stream = 0;
  Envelope envelope;
};

class Peer {
 public:
  using Handler = std::function<void(const PeerRequest&)>;
  Peer(testsupport::FakeDgwServer& server, Inspector& inspector, Handler handler);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Ends the connections and joins every thread; the handler runs no more
  // once it returns. Idempotent.
  void Stop() { loop_.Stop(); }

  // Sends `payload` in a data frame on `stream` of `connection` (no ack
  // asked), while that connection is served.
  core::Error Answer(int connection, uint16_t stream, const std::string& payload);
  // Sends `payload` as a push on the stream of `database` of the current
  // connection, asking for an ack.
  core::Error PushRaw(int64_t database, const std::string& payload);
  // Notes that `stream` of `connection` syncs `database` (pushes of the
  // database go there); a stream that syncs two databases is a violation.
  void Follow(int connection, uint16_t stream, int64_t database);

  void CloseCurrent(uint16_t code);
  bool WaitConnections(int n, core::Duration timeout) { return loop_.WaitConnections(n, timeout); }
  int Connections() const { return loop_.Connections(); }
  std::shared_ptr<testsupport::FakeDgwConn> Current() const;

 private:
  struct Stream {
    std::string params;
    int kind = 0;  // 0 not known yet, 1 one-off, 2 persistent
    int data_frames = 0;
    uint16_t next_ack = 0;
  };
  struct Conn {
    std::map<uint16_t, Stream> streams;      // serving thread only
    std::map<int64_t, uint16_t> db_streams;  // guarded by mu_
    std::map<uint16_t, int64_t> stream_dbs;  // guarded by mu_
    uint16_t next_push_ack = 0;              // guarded by mu_
  };
  using Loop = testsupport::ConnectionLoop<Conn>;
  void serve(int index, Loop::Entry& e);
  void message(int index, Loop::Entry& e, std::string_view bytes);
  void data(int index, Loop::Entry& e, const wire::Frame& f, bool opened_in_message);

  Inspector& inspector_;
  Handler handler_;
  mutable std::mutex mu_;
  Loop loop_;  // last: its threads use the members above
};

}  // namespace corvane::metasim
