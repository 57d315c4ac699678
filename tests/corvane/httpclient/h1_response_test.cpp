// HTTP/1.1 response framing without sockets: every framing, fed whole and
// byte by byte, the reuse decision, and the bounds of what is held.
#include "corvane/httpclient/h1_response.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "corvane/httpclient/h2_session.h"

namespace corvane::httpclient {
namespace {

// Keeps what the reader reports so a test can compare it afterwards. Heads are counted, not just
// stored, so a head delivered twice or an interim one passed on would show up.
struct Recorder final : H1ResponseReader::Handler {
  void OnHead(int s, int v, types::Headers h) override {
    ++heads;
    status = s;
    version = v;
    headers = std::move(h);
  }
  core::Error OnBody(const char* data, size_t size) override {
    body.append(data, size);
    // The piece is appended before the check, so body also holds the bytes that were refused.
    if (refuse_after && body.size() > refuse_after) return core::Error::New("refused");
    return core::Error();
  }
  int heads = 0;
  // Stays 0 until a head arrives, which the table below uses for answers that fail before their
  // head is complete.
  int status = 0;
  int version = 0;
  types::Headers headers;
  std::string body;
  // 0 means no limit.
  size_t refuse_after = 0;
};

struct Outcome {
  core::Error err;
  bool done = false;
  bool reusable = false;
};

// Feeds `wire` in pieces of `piece` bytes, then the end of the connection
// when `eof`.
Outcome feed(H1ResponseReader& r, const std::string& wire, size_t piece, bool eof) {
  Outcome o;
  // Stops at the first error, and min shortens the last piece: 10 bytes in pieces of 3 go in as 3,
  // 3, 3, 1. `piece` must be above 0 or the loop wouldn't advance.
  for (size_t i = 0; i < wire.size() && !o.err; i += piece) o.err = r.Receive(wire.data() + i, std::min(piece, wire.size() - i));
  // The end is reported only after error-free input, so it can't replace an earlier error.
  if (!o.err && eof) o.err = r.End();
  o.done = r.Done();
  o.reusable = r.Reusable();
  return o;
}

TEST(H1ResponseReaderTest, Framings) {
  // Version is 11 for HTTP/1.1 and 10 for HTTP/1.0. An answer can be complete and still rule out
  // reuse: when it is ended by closing, when it says Connection: close, or when bytes follow it. A
  // HEAD answer is complete after its headers although Content-Length says 100. In the chunked
  // case, 5 and 6 bytes join into the 11 of "hello world", with the chunk extensions ignored.
  struct Case {
    std::string name, wire;
    bool head_request, eof;
    int status, version;
    std::string body, error;
    bool reusable;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", false, false, 200, 11, "hello", "", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b;c=\"d\"\r\nhello\r\n6\r\n world\r\n0\r\nx-t: 1\r\n\r\n",
       false, false, 200, 11, "hello world", "", true},
      {"interim answers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       false, false, 204, 11, "", "", true},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nuntil the end", false, true, 200, 10, "until the end", "", false},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, false, 200, 11, "ok", "", false},
      {"bytes past the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", false, false, 200, 11, "ok",
       "", false},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, false, 200, 11, "", "", true},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true, 200, 11, "abc",
       "net/http: read body: partial message", false},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", false, true, 0, 0, "", "net/http: read response: partial message",
       false},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, 200, 11, "",
       "net/http: read body: bad chunk", false},
      {"bad status line", "HTTP/1.1 2x0 OK\r\n\r\n", false, false, 0, 0, "", "net/http: read response: bad status", false},
  };
  for (const auto& c : cases) {
    // One byte at a time splits every CRLF and size line, three moves the cuts elsewhere, and the
    // full size delivers all in one call. The result must be the same each time.
    for (size_t piece : {size_t{1}, size_t{3}, c.wire.size()}) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      Recorder rec;
      // A new reader for each run, since it carries its parsing state between calls.
      H1ResponseReader r(c.head_request, &rec);
      Outcome o = feed(r, c.wire, piece, c.eof);
      EXPECT_EQ(o.err.Text(), c.error);
      // Every case without an error must finish, and a failed one must never count as done.
      EXPECT_EQ(o.done, c.error.empty());
      EXPECT_EQ(o.reusable, c.reusable);
      // A body failure still comes with one head, because the head is handed over before the body
      // is read.
      EXPECT_EQ(rec.heads, c.status ? 1 : 0);
      EXPECT_EQ(rec.status, c.status);
      EXPECT_EQ(rec.version, c.version);
      EXPECT_EQ(rec.body, c.body);
      EXPECT_FALSE(rec.headers.Has("x-t")) << "trailers are dropped";
      EXPECT_FALSE(rec.headers.Has("link")) << "interim headers are dropped";
    }
  }
}

TEST(H1ResponseReaderTest, NothingBeforeTheEnd) {
  Recorder rec;
  H1ResponseReader r(false, &rec);
  EXPECT_FALSE(r.Started());
  // Closing before the first byte has its own error, distinct from the "partial message" of a head
  // cut short.
  EXPECT_EQ(r.End().Text(), "net/http: server closed the connection before answering");
}

TEST(H1ResponseReaderTest, TheHandlersRefusalEndsTheReading) {
  Recorder rec;
  rec.refuse_after = 3;
  H1ResponseReader r(false, &rec);
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  // All ten body bytes arrive in this call and exceed the limit of 3. The handler's error comes
  // back as it is, without the "net/http:" prefix of the reader's own errors.
  EXPECT_EQ(r.Receive(wire.data(), wire.size()).Text(), "refused");
  EXPECT_FALSE(r.Done());
  EXPECT_FALSE(r.Reusable());
}

// An element that never ends fails once the bytes held for it pass its
// bound, and what is held never grows further.
TEST(H1ResponseReaderTest, EndlessElementsFailAtTheirBound) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // `start` opens an element and `filler` repeats without ever ending it. Zeros keep the chunk
  // size at 0, so only the line's length can fail. The trailer filler is made of complete lines,
  // so that bound covers the whole trailer section, not one line.
  struct Case {
    std::string name, start, filler;
    size_t bound;
    std::string error;
  } cases[] = {
      {"head", "HTTP/1.1 200 OK\r\nX-Long: ", "a", kMaxHeaderListBytes, "net/http: response headers exceed 262144 bytes"},
      {"chunk extension", chunked + "5;e=", "a", kMaxChunkLineBytes, "net/http: chunk size line exceeds 4096 bytes"},
      {"chunk size after a chunk", chunked + "1\r\nx\r\n", "0", kMaxChunkLineBytes,
       "net/http: chunk size line exceeds 4096 bytes"},
      {"trailer", chunked + "1\r\nx\r\n0\r\n", "x-t: v\r\n", kMaxHeaderListBytes,
       "net/http: response trailers exceed 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    H1ResponseReader r(false, &rec);
    core::Error err = r.Receive(c.start.data(), c.start.size());
    // The opening bytes are valid on their own; the failure has to come from the filler.
    ASSERT_FALSE(err) << err.Text();
    std::string piece;
    while (piece.size() < 1000) piece += c.filler;
    size_t fed = c.start.size();
    // The cap of 16 bounds lets a reader that never fails end in a failed assertion instead of an
    // endless loop.
    while (!err && fed < 16 * c.bound) {
      err = r.Receive(piece.data(), piece.size());
      fed += piece.size();
    }
    EXPECT_EQ(err.Text(), c.error);
    // Leaves room for the opening bytes and two pieces of overshoot. For the chunk extension, four
    // pieces of 1000 plus "5;e=" make 4004, within 4096, and the fifth crosses it.
    EXPECT_LE(fed, c.bound + c.start.size() + 2 * piece.size());
  }
}

}  // namespace
}  // namespace corvane::httpclient
