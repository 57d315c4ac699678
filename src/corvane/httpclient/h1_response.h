// The reading of HTTP/1.1 responses, without I/O: the transport hands in
// the bytes a connection delivers and hears of the response's head and body
// through a Handler.
//
// Framing is Beast's parser (Content-Length, chunked, or to the end of the
// connection); interim 1xx answers (but 101) are skipped; a HEAD answer has
// no body. Trailers are read and dropped.
//
// Bounds: the head by kMaxHeaderListBytes; a chunk-size line with its
// extensions by kMaxChunkLineBytes; the trailers by kMaxHeaderListBytes.
// Bytes held for an element that has not ended never pass these bounds by
// more than one Receive's worth, however long the server keeps the element
// going. Bodies are the handler's business.
//
// Thread-safety: a reader belongs to one exchange.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "corvane/types/headers.h"

namespace corvane::httpclient {

// Real chunk-size lines are a few bytes; extensions are barely ever sent.
inline constexpr size_t kMaxChunkLineBytes = 4 * 1024;

class H1ResponseReader {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // The final response's head (version 10 or 11).
    virtual void OnHead(int status, int version, types::Headers headers) = 0;
    // A piece of the body; an error ends the reading with it.
    virtual core::Error OnBody(const char* data, size_t size) = 0;
  };

  // `head_request`: the request was HEAD, so the answer carries no body.
  // `handler` must outlive the reader.
  H1ResponseReader(bool head_request, Handler* handler);
  ~H1ResponseReader();
  H1ResponseReader(const H1ResponseReader&) = delete;
  H1ResponseReader& operator=(const H1ResponseReader&) = delete;

  // Parses the next bytes the connection delivered. An error means the
  // response is malformed, passes a bound, or the handler refused its body;
  // the connection cannot be used further.
  core::Error Receive(const char* data, size_t size);
  // The connection ended: completes a body that runs to the end of the
  // connection; any other unfinished response fails.
  core::Error End();

  // Whether any byte of a response arrived.
  bool Started() const { return started_; }
  bool HeadDone() const { return head_done_; }
  // The response is complete.
  bool Done() const { return done_; }
  // Complete, the server keeps the connection, and sent nothing past the
  // response: the connection may carry another request.
  bool Reusable() const;

  class Parser;

 private:
  core::Error parse();
  void fresh();

  const bool head_request_;
  Handler* handler_;
  std::unique_ptr<Parser> parser_;
  std::string pending_;  // received, not yet consumed by the parser
  bool started_ = false;
  bool head_done_ = false;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace corvane::httpclient
