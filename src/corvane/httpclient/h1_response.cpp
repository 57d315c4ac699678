/*
 * Reads one HTTP/1 response incrementally and hands its head and body to a Handler. Receive adds
 * bytes to pending_, and parse feeds them to a Beast parser whose callbacks call the handler
 * directly; what the parser cannot use yet waits for the next call. End must be told when the
 * connection closes, since that may be what completes a body. After a failure, Receive and End
 * only return errors.
 */
#include "corvane/httpclient/h1_response.h"

#include <cctype>
#include <limits>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "corvane/httpclient/h2_session.h"

namespace corvane::httpclient {

namespace http = boost::beast::http;
using boost::system::error_code;
using core::Error;

class H1ResponseReader::Parser final : public http::basic_parser<false> {
 public:
  Parser(H1ResponseReader* reader, bool head_request) : r_(reader) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderListBytes));
    // Beast's default body limit is lifted, so stopping an oversized body is up to the handler,
    // through the error OnBody returns.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    // Without eager parsing, put would stop after the head instead of going on into the body.
    eager(true);
    // An answer to HEAD may announce a Content-Length but has no body; skip makes it complete at
    // the end of the head.
    if (head_request) skip(true);
  }

  int status = 0;
  bool interim = false;
  Error body_err;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}

  void on_response_impl(int code, boost::beast::string_view, int version, error_code&) override {
    status = code;
    version_ = version;
  }

  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // Trailer fields arrive through this same callback, after headers_ has been moved to the
    // handler.
    if (is_header_done()) return;  // a trailer: not kept
    headers_.Add(std::string(name), std::string(value));
  }

  void on_header_impl(error_code&) override {
    // Responses such as 100 and 103 precede the real one and are not shown to the handler. 101
    // counts as final because no further HTTP/1 response follows it.
    interim = status >= 100 && status < 200 && status != 101;
    if (interim) return;
    r_->head_done_ = true;
    r_->handler_->OnHead(status, version_, std::move(headers_));
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return deliver(body, ec); }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return deliver(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  size_t deliver(boost::beast::string_view body, error_code& ec) {
    if (body.empty()) return 0;
    if (Error e = r_->handler_->OnBody(body.data(), body.size())) {
      body_err = e;
      // A Beast callback can only report an error_code, so the handler's own error is kept in
      // body_err, which parse and End check before ec.
      ec = boost::asio::error::operation_aborted;  // ends the parse; body_err says why
    }
    return body.size();
  }

  H1ResponseReader* r_;
  int version_ = 11;
  types::Headers headers_;
};

namespace {

// Whether `pending` (what the parser could not consume after the head of a
// chunked body) is the trailer section: an optional CRLF ending the last
// chunk's data, a complete last-chunk line ("0", extensions), then fields.
bool inTrailers(std::string_view pending) {
  // For example "\r\n0\r\nX: 1" is in the trailers, while "0a\r\n" is not: the hex digit after the
  // zero makes it a chunk of 10 bytes.
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
  size_t zeros = 0;
  while (zeros < pending.size() && pending[zeros] == '0') ++zeros;
  if (zeros == 0) return false;
  if (zeros < pending.size() && std::isxdigit(static_cast<unsigned char>(pending[zeros]))) return false;
  return pending.find("\r\n", zeros) != std::string_view::npos;
}

}  // namespace

H1ResponseReader::H1ResponseReader(bool head_request, Handler* handler)
    : head_request_(head_request), handler_(handler) {
  fresh();
}

H1ResponseReader::~H1ResponseReader() = default;

void H1ResponseReader::fresh() { parser_ = std::make_unique<Parser>(this, head_request_); }

// done_ is tested first because keep_alive needs a parsed head. Bytes left in pending_ belong to
// no request, so they rule out reuse.
bool H1ResponseReader::Reusable() const { return done_ && !failed_ && pending_.empty() && parser_->keep_alive(); }

Error H1ResponseReader::Receive(const char* data, size_t size) {
  if (failed_) return Error::New("net/http: response reading already failed");
  if (size == 0) return Error();
  started_ = true;
  if (done_) {
    // Bytes past the response: remembered only as a reason not to reuse
    // the connection.
    if (pending_.empty()) pending_.assign(data, 1);
    return Error();
  }
  pending_.append(data, size);
  Error e = parse();
  if (e) failed_ = true;
  return e;
}

Error H1ResponseReader::parse() {
  while (!pending_.empty()) {
    error_code ec;
    const size_t used = parser_->put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    if (parser_->body_err) return parser_->body_err;
    // The unused bytes stay in pending_ and are offered again with the next ones. Beast does not
    // bound an unfinished chunk line or trailer section held here, so the checks below do.
    if (ec == http::error::need_more) {
      if (!head_done_) return Error();  // the parser bounds the head itself
      if (!parser_->chunked()) return Error();
      if (inTrailers(pending_)) {
        if (pending_.size() > kMaxHeaderListBytes)
          return Error::Format("net/http: response trailers exceed {} bytes", kMaxHeaderListBytes);
      } else if (pending_.size() > kMaxChunkLineBytes + 2) {
        return Error::Format("net/http: chunk size line exceeds {} bytes", kMaxChunkLineBytes);
      }
      return Error();
    }
    if (ec == http::error::header_limit)
      return Error::Format("net/http: response headers exceed {} bytes", kMaxHeaderListBytes);
    if (ec) return Error::Format("net/http: {}: {}", head_done_ ? "read body" : "read response", ec.message());
    if (parser_->is_done()) {
      // A parser handles a single message, so an interim response is followed by a new parser for
      // the bytes that remain.
      if (parser_->interim) {
        fresh();
        continue;
      }
      done_ = true;
      return Error();
    }
    if (used == 0) return Error();
  }
  return Error();
}

Error H1ResponseReader::End() {
  if (done_) return Error();
  if (failed_) return Error::New("net/http: response reading already failed");
  // Set ahead of the checks so that every error return leaves the reader failed; only the success
  // path clears it.
  failed_ = true;
  if (!started_) return Error::New("net/http: server closed the connection before answering");
  // This happens, for instance, when only a 100 response came, because fresh() has since replaced
  // the parser.
  if (!parser_->got_some()) return Error::New("net/http: read response: unexpected EOF");
  error_code ec;
  // Completes a body that is delimited by the close of the connection; one cut short of its
  // Content-Length or last chunk gets an error instead.
  parser_->put_eof(ec);
  if (parser_->body_err) return parser_->body_err;
  if (!ec && parser_->is_done() && !parser_->interim && pending_.empty()) {
    failed_ = false;
    done_ = true;
    return Error();
  }
  // Bytes still pending at the close also mean a truncated response, even where the parser itself
  // reported no error.
  if (!ec) ec = http::error::partial_message;
  return Error::Format("net/http: {}: {}", head_done_ ? "read body" : "read response", ec.message());
}

}  // namespace corvane::httpclient
