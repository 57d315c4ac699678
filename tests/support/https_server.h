// A scriptable HTTPS server on 127.0.0.1 for tests: HTTP/1.1 and HTTP/2.
//
// The server listens on 127.0.0.1 with an ephemeral port, presents the test
// CA's server certificate (test_ca.h), chooses the protocol by ALPN (server
// preference in Options::alpn; no ALPN means HTTP/1.1) and answers every
// request with the handler's response. It records each request, each TLS
// ClientHello (cipher suites, extensions in order, groups, signature
// algorithms, ALPN, ALPS, SNI) and, per HTTP/2 connection, the client's first
// flight as received (SETTINGS, connection WINDOW_UPDATE, each request's
// HEADERS priority and pseudo-header order), so tests can check what a
// client put on the wire.
//
// Connections run on a thread each; HTTP/2 streams of one connection are
// answered one after another on that thread. A handler that blocks should
// watch TestRequest::stopping (set when the server is being destroyed).
//
// Thread-safety: all public methods are safe from any thread; the handler
// runs on connection threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/client_hello.h"
#include "support/test_ca.h"

namespace corvane::testsupport {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string protocol;  // "HTTP/2" or "HTTP/1.1"
  std::string method;
  std::string target;  // path and query as sent
  std::string authority;
  HeaderPairs headers;  // names in lower case, in arrival order
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on
  // HTTP/2: the priority the HEADERS frame carried (present: PRIORITY flag).
  struct Priority {
    bool present = false;
    bool exclusive = false;
    int32_t depends_on = 0;
    int weight = 0;  // 1..256
  } h2_priority;
  const std::atomic<bool>* stopping = nullptr;

  // The first value of a header (name in lower case), "" when absent.
  std::string Header(const std::string& name) const;
  // Only the path part of the target.
  std::string Path() const;
};

struct TestResponse {
  int status = 200;
  HeaderPairs headers;
  std::string body;
  // Ends the connection after this answer: HTTP/1.1 closes it, HTTP/2
  // sends GOAWAY (no error) first.
  bool close_connection = false;
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// The RFC 7540 priority block of a HEADERS frame.
struct Http2Priority {
  bool present = false;  // the PRIORITY flag was set
  bool exclusive = false;
  int weight = 0;  // 1..256 as meant (wire value + 1); 0 when absent
  uint32_t depends_on = 0;
};

// One request stream as the client opened it.
struct Http2StreamInfo {
  int32_t stream_id = 0;
  Http2Priority priority;
  std::vector<std::string> pseudo_headers;  // names in arrival order
};

// What a client sent on one HTTP/2 connection, decoded from the raw frames.
struct Http2ConnectionInfo {
  int connection = 0;  // as TestRequest::connection
  bool preface = false;  // the client connection preface arrived intact
  bool settings_seen = false;
  std::vector<std::pair<uint16_t, uint32_t>> settings;  // the first non-ACK SETTINGS, in order
  // The increment of the first WINDOW_UPDATE on stream 0; 0 when none came.
  uint32_t connection_window_increment = 0;
  // Frame types up to and including the first HEADERS ("SETTINGS",
  // "SETTINGS_ACK", "WINDOW_UPDATE", "PRIORITY", "HEADERS", ...).
  std::vector<std::string> frames_before_headers;
  int priority_frames = 0;  // PRIORITY frames over the whole connection
  std::vector<Http2StreamInfo> streams;  // in the order the client opened them
};

// The fields two first flights are compared by (as HelloFields): SETTINGS,
// connection window increment, frames before the first HEADERS, PRIORITY
// frames, and the first request's priority and pseudo-header order.
Fields Http2Fields(const Http2ConnectionInfo& conn);

// "excl=1 dep=0 weight=256", or "none" without a priority block.
std::string PriorityText(const Http2Priority& p);

class TestHttpsServer {
 public:
  struct Options {
    std::vector<std::string> alpn{"h2", "http/1.1"};
    // Sends SETTINGS_NO_RFC7540_PRIORITIES=1 (RFC 9218) in the server's
    // SETTINGS, telling clients that HEADERS priorities are ignored.
    bool no_rfc7540_priorities = false;
    // The CA whose server certificate the server presents; the test CA's
    // when null.
    const TestCA* ca = nullptr;
  };

  TestHttpsServer();
  explicit TestHttpsServer(Options options);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  void SetHandler(TestHandler handler);
  uint16_t Port() const;
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;

  std::vector<TestRequest> Requests() const;
  std::vector<ClientHelloInfo> Hellos() const;
  // Every HTTP/2 connection so far, in the order they were accepted.
  std::vector<Http2ConnectionInfo> Http2Connections() const;
  int Connections() const;
  // Per connection whose handshake completed, in the order they were
  // accepted: whether it resumed an earlier TLS session.
  std::vector<bool> Resumed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testsupport
