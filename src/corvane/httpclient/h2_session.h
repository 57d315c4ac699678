// The client side of one HTTP/2 connection, as the browser profile says it
// speaks: nghttp2 underneath, no I/O of its own.
//
// The first flight is the profile's: the connection preface, one SETTINGS
// with exactly the profile's entries in its order, a connection-level
// WINDOW_UPDATE of the profile's increment, then the requests. Each request
// goes out as one HEADERS with the pseudo-headers in the profile's order,
// then the caller's headers exactly as given (names in lower case), and the
// profile's priority (exclusive, weight, parent). nghttp2 leaves that
// priority out once the server has sent SETTINGS_NO_RFC7540_PRIORITIES=1;
// browsers keep sending it, so the outgoing bytes are patched to carry it.
//
// The owner moves bytes: Receive() what arrived, send what TakeOutput()
// gives, and learns about its streams through StreamHandler callbacks,
// which run inside Receive(), TakeOutput() and Reset().
//
// Bounds: a response's header list is bounded (kMaxHeaderListBytes; the
// stream is reset past it); bodies are the handler's business.
//
// Thread-safety: none; one owner thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "corvane/httpclient/tls_profile.h"
#include "corvane/types/headers.h"

struct nghttp2_session;

namespace corvane::httpclient {

// The most header bytes (names and values) of one response we accept: the
// SETTINGS_MAX_HEADER_LIST_SIZE the browser announces.
inline constexpr size_t kMaxHeaderListBytes = 256 * 1024;

class H2Session {
 public:
  class StreamHandler {
   public:
    virtual ~StreamHandler() = default;
    // The request's last frame went out.
    virtual void OnRequestSent() {}
    // The final (non-1xx) response headers.
    virtual void OnHeaders(int status, types::Headers headers) = 0;
    // A piece of the body. An error resets the stream; OnClose follows.
    virtual core::Error OnData(const char* data, size_t size) = 0;
    // The stream ended: `error` is empty after a complete response, else
    // says why (a reset by the server, a refused stream, the end of the
    // connection). `unprocessed` is set when the server did not process the
    // request (REFUSED_STREAM, or beyond a GOAWAY's last stream), so it may
    // be sent again elsewhere; `answered` when any part of a response came.
    // No callback follows.
    virtual void OnClose(const core::Error& error, bool unprocessed, bool answered) = 0;
  };

  struct RequestHead {
    std::string method;
    std::string scheme;
    std::string authority;
    std::string path;
    const types::Headers* headers = nullptr;
  };

  explicit H2Session(const BrowserProfile& profile);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Queues the first flight. An error when nghttp2 could not be set up.
  core::Error Start();

  // Queues a request; `body` is sent after the headers (none when empty
  // and the method carries none). `handler` must stay valid until its
  // OnClose. Returns the stream id.
  core::Result<int32_t> Submit(const RequestHead& head, std::string body, StreamHandler* handler);

  // Resets a stream (CANCEL) whose owner lost interest; its handler is
  // detached first and hears nothing more.
  void Reset(int32_t stream_id);

  // Feeds bytes that arrived. An error means the connection is unusable.
  // Bytes that arrive before the first TakeOutput wait for it: Chrome writes
  // its SETTINGS, WINDOW_UPDATE and first HEADERS before it reads the
  // server's SETTINGS, and nghttp2 would put the acknowledgement ahead of
  // the WINDOW_UPDATE.
  core::Error Receive(const char* data, size_t size);
  // Appends every byte waiting to be sent to `out`.
  core::Error TakeOutput(std::string& out);

  // Ends every open stream with `why` (the connection is gone).
  void FailAll(const core::Error& why);

  // Whether TakeOutput has something to give (frames queued, or answers
  // owed to what arrived).
  bool WantsToWrite() const;

  // False once a GOAWAY came or went, or the session failed: no new streams.
  bool Usable() const;
  // True once nghttp2 is done with the connection (after a GOAWAY either
  // way, or a connection error it answered with one): nothing more will
  // happen on it.
  bool Finished() const;
  // nghttp2's account of the last connection error, "" when none.
  const std::string& LastError() const { return last_error_; }
  size_t OpenStreams() const { return streams_.size(); }

 private:
  struct Stream {
    StreamHandler* handler = nullptr;
    std::string body;
    size_t body_sent = 0;
    int status = 0;
    types::Headers headers;
    size_t header_bytes = 0;
    bool headers_done = false;
    bool got_anything = false;
    core::Error failure;  // our own reason for resetting it
  };
  struct Callbacks;

  Stream* find(int32_t id);
  void close(int32_t id, uint32_t error_code);
  void patchPriority(std::string& out, size_t from);

  const BrowserProfile& profile_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  bool going_away_ = false;
  bool failed_ = false;
  std::string last_error_;
  // Outgoing bytes still to skip before the next frame header: the client
  // preface first, then whatever of a frame ran past the last batch.
  uint64_t skip_ = 24;
  // A frame header split across batches (never seen: nghttp2 hands out
  // whole frames), kept so that the walk stays in step.
  std::string partial_header_;
  // Bytes that arrived before the first flight was taken; they are read
  // right after it (see Receive).
  bool first_flight_taken_ = false;
  std::string early_input_;
};

}  // namespace corvane::httpclient
