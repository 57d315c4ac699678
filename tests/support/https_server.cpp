/*
 * Serves HTTPS on a loopback port and records what each client sent, down to its ClientHello and
 * HTTP/2 frames. acceptLoop() starts one worker per connection; serve() does the handshake and
 * lets ALPN choose serveH1() or serveH2(). Both build a TestRequest and hand it to dispatch(),
 * which records it and runs the test's handler. On HTTP/2 the raw bytes pass through FrameScanner
 * before nghttp2, whose callbacks assemble the request. The records share Impl::mu, and stop()
 * must end the acceptor before it joins the workers.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "support/test_ca.h"

namespace corvane::testsupport {

// The comparison is exact and stored names are lower-case, so ask for "content-type", not
// "Content-Type". The first match wins; a missing header gives an empty string.
std::string TestRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// Without a '?', find gives npos and the whole target is returned.
std::string TestRequest::Path() const { return target.substr(0, target.find('?')); }

std::string PriorityText(const Http2Priority& p) {
  if (!p.present) return "none";
  return "excl=" + std::to_string(p.exclusive ? 1 : 0) + " dep=" + std::to_string(p.depends_on) +
         " weight=" + std::to_string(p.weight);
}

// Flattens a connection's record into named text values in a fixed order, so two clients can be
// compared field by field. Settings 1=65536 and 4=6291456 become "1:65536,4:6291456". The stream
// fields describe only the first recorded stream.
Fields Http2Fields(const Http2ConnectionInfo& c) {
  auto join = [](const auto& values, auto each) {
    std::string out;
    for (const auto& v : values) {
      if (!out.empty()) out += ",";
      out += each(v);
    }
    return out;
  };
  Fields f;
  f.emplace_back("preface", c.preface ? "ok" : "missing");
  f.emplace_back("settings", join(c.settings, [](const std::pair<uint16_t, uint32_t>& s) {
                   return std::to_string(s.first) + ":" + std::to_string(s.second);
                 }));
  f.emplace_back("connection_window_increment", std::to_string(c.connection_window_increment));
  f.emplace_back("frames_before_headers", join(c.frames_before_headers, [](const std::string& s) { return s; }));
  f.emplace_back("priority_frames", std::to_string(c.priority_frames));
  // The two stream fields are present even without a request, so the list keeps the same names and
  // order.
  if (c.streams.empty()) {
    f.emplace_back("headers_priority", "(no request)");
    f.emplace_back("pseudo_header_order", "(no request)");
  } else {
    f.emplace_back("headers_priority", PriorityText(c.streams[0].priority));
    f.emplace_back("pseudo_header_order", join(c.streams[0].pseudo_headers, [](const std::string& s) { return s; }));
  }
  return f;
}

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Applies to both protocols; the header limit above is used only for HTTP/1.1.
constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;

std::string lowerAscii(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool writeAll(SSL* ssl, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB.
    int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

const char* frameName(uint8_t type, uint8_t flags) {
  switch (type) {
    case 0: return "DATA";
    case 1: return "HEADERS";
    case 2: return "PRIORITY";
    case 3: return "RST_STREAM";
    // For SETTINGS, flag bit 1 means an acknowledgement, which gets its own name so that the two
    // can be told apart.
    case 4: return (flags & 1) ? "SETTINGS_ACK" : "SETTINGS";
    case 5: return "PUSH_PROMISE";
    case 6: return "PING";
    case 7: return "GOAWAY";
    case 8: return "WINDOW_UPDATE";
    case 9: return "CONTINUATION";
    default: return "UNKNOWN";
  }
}

// Needs at least four bytes. Each goes through uint8_t first, as a negative char would otherwise
// spread its sign over the higher bits.
uint32_t be32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

// The record of `stream`, added when new. nghttp2 decodes header fields as
// their bytes arrive, so a stream's pseudo-headers may be recorded before its
// HEADERS frame has been read whole; either side may come first.
Http2StreamInfo& StreamRecord(Http2ConnectionInfo& info, int32_t stream) {
  // The stream is almost always the newest one.
  for (auto st = info.streams.rbegin(); st != info.streams.rend(); ++st)
    if (st->stream_id == stream) return *st;
  info.streams.emplace_back().stream_id = stream;
  return info.streams.back();
}

// Reads the client's side of an HTTP/2 connection frame by frame as the bytes
// arrive (before nghttp2 interprets them), so the record shows what was on
// the wire. Only the first bytes of each payload that matter are kept; the
// rest is skipped, so memory stays bounded whatever the client sends.
class FrameScanner {
 public:
  // `info` is the connection's record, updated in place.
  void Feed(Http2ConnectionInfo& info, std::string_view data) {
    // Set on every call because h2conns is a vector: another connection's arrival can move the
    // record between two calls.
    info_ = &info;
    while (!data.empty()) {
      if (preface_left_ > 0) {
        static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        // The preface may arrive in pieces. After 10 bytes 14 are left, so the next piece is
        // compared from offset 10. A mismatch is remembered, and the verdict is stored once all 24
        // bytes are in.
        size_t off = kPreface.size() - preface_left_;
        size_t n = std::min(preface_left_, data.size());
        if (data.substr(0, n) != kPreface.substr(off, n)) preface_bad_ = true;
        preface_left_ -= n;
        data.remove_prefix(n);
        if (preface_left_ == 0) info_->preface = !preface_bad_;
        continue;
      }
      if (head_.size() < 9) {
        // The 9-byte frame header can also be split over calls, so head_ gathers it: three length
        // bytes, type, flags and four bytes of stream id.
        size_t n = std::min(9 - head_.size(), data.size());
        head_.append(data.substr(0, n));
        data.remove_prefix(n);
        if (head_.size() < 9) return;
        length_ = static_cast<uint32_t>(static_cast<uint8_t>(head_[0])) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(head_[1])) << 8 | static_cast<uint8_t>(head_[2]);
        left_ = length_;
        payload_.clear();
        // Without this, an empty frame such as a SETTINGS acknowledgement would be recorded only
        // when more bytes arrive.
        if (left_ == 0) finishFrame();
        continue;
      }
      size_t n = std::min<size_t>(left_, data.size());
      // Stores up to kKeep bytes but counts all of them: with 16000 stored and 1000 arriving, 384
      // are kept and left_ drops by 1000.
      size_t keep = std::min(n, kKeep - std::min(kKeep, payload_.size()));
      payload_.append(data.substr(0, keep));
      left_ -= static_cast<uint32_t>(n);
      data.remove_prefix(n);
      if (left_ == 0) finishFrame();
    }
  }

 private:
  // SETTINGS payloads are at most 16384 bytes while the server keeps the
  // default frame size; HEADERS and WINDOW_UPDATE need only a few bytes.
  static constexpr size_t kKeep = 16384;

  void finishFrame() {
    const uint8_t type = static_cast<uint8_t>(head_[3]);
    const uint8_t flags = static_cast<uint8_t>(head_[4]);
    const uint32_t stream = be32(std::string_view(head_).substr(5, 4)) & 0x7fffffffu;
    // An empty head_ makes Feed() start on the next frame header. payload_ stays until that header
    // is complete, so the view below remains valid.
    head_.clear();
    std::string_view p = payload_;
    // Runs before seen_headers_ is set, so the first HEADERS frame is itself the last entry of the
    // list.
    if (!seen_headers_) info_->frames_before_headers.emplace_back(frameName(type, flags));
    switch (type) {
      case 1: {  // HEADERS
        seen_headers_ = true;
        if (stream <= last_stream_) break;  // trailers of a stream already open
        last_stream_ = stream;
        Http2StreamInfo& st = StreamRecord(*info_, static_cast<int32_t>(stream));
        if (flags & 0x08) p.remove_prefix(std::min<size_t>(1, p.size()));  // pad length
        // With the priority flag, five bytes come first: a dependency whose top bit means
        // exclusive, then the weight less one. 80 00 00 00 ff gives exclusive, dependency 0,
        // weight 256.
        if ((flags & 0x20) && p.size() >= 5) {
          uint32_t dep = be32(p);
          st.priority.present = true;
          st.priority.exclusive = (dep >> 31) != 0;
          st.priority.depends_on = dep & 0x7fffffffu;
          st.priority.weight = static_cast<uint8_t>(p[4]) + 1;
        }
        break;
      }
      case 2: ++info_->priority_frames; break;
      case 4:
        // Only the first SETTINGS frame that is not an acknowledgement counts; later ones leave
        // the record alone.
        if ((flags & 1) || stream != 0 || info_->settings_seen) break;
        info_->settings_seen = true;
        // Each entry is a two-byte id and a four-byte value: 00 04 00 60 00 00 gives 4 = 6291456.
        // The order sent is kept, and an incomplete entry at the end is ignored.
        for (size_t i = 0; i + 6 <= p.size(); i += 6) {
          uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(p[i]) << 8 | static_cast<uint8_t>(p[i + 1]));
          info_->settings.emplace_back(id, be32(p.substr(i + 2, 4)));
        }
        break;
      case 8:
        // Stream 0 is the connection itself. Zero means none seen yet, so the first non-zero
        // increment stays.
        if (stream == 0 && info_->connection_window_increment == 0 && p.size() >= 4)
          info_->connection_window_increment = be32(p) & 0x7fffffffu;
        break;
      default: break;
    }
  }

  Http2ConnectionInfo* info_ = nullptr;
  // Must equal the length of kPreface, since Feed() derives its offset from the difference.
  size_t preface_left_ = 24;
  bool preface_bad_ = false;
  bool seen_headers_ = false;
  uint32_t last_stream_ = 0;
  std::string head_;
  uint32_t length_ = 0;
  uint32_t left_ = 0;
  std::string payload_;
};

}  // namespace

struct TestHttpsServer::Impl {
  Options options;
  SslCtxPtr ctx;
  int listen_fd = -1;
  // A pipe that stop() writes to, so that acceptLoop() can wait in poll without a time-out.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // Guards the members from handler to conn_fds. The context, port and listening socket are set in
  // start() before any other thread exists, so workers read them without it.
  mutable std::mutex mu;
  TestHandler handler;
  std::vector<TestRequest> requests;
  std::vector<ClientHelloInfo> hellos;
  std::vector<Http2ConnectionInfo> h2conns;
  int connections = 0;
  std::vector<std::pair<int, bool>> resumed;  // connection id, resumed
  std::vector<std::thread> workers;
  std::vector<int> conn_fds;

  struct Conn {
    Impl* server;
    int id;
    ClientHelloInfo hello;
  };

  static ssl_select_cert_result_t helloCb(const SSL_CLIENT_HELLO* ch) {
    // serve() must store the Conn as app data before SSL_accept, because this callback runs inside
    // the handshake.
    auto* c = static_cast<Conn*>(SSL_get_app_data(ch->ssl));
    c->hello = ParseClientHello(
        std::string_view(reinterpret_cast<const char*>(ch->client_hello), ch->client_hello_len));
    // Recorded here, before the server answers, so that a client that has
    // finished its handshake always finds its hello recorded.
    std::lock_guard lk(c->server->mu);
    c->server->hellos.push_back(c->hello);
    return ssl_select_cert_success;
  }

  TestResponse dispatch(TestRequest& req) {
    // Set before the request is recorded, so copies from Requests() carry the pointer too. It
    // points into this Impl and must not be used once the server is gone.
    req.stopping = &stopping;
    TestHandler h;
    {
      // The handler is copied and runs without the lock, so it may call Requests() or
      // SetHandler(), and a slow one does not block other connections. The request is recorded
      // first, so a client that has its response finds it.
      std::lock_guard lk(mu);
      requests.push_back(req);
      h = handler;
    }
    if (!h) return TestResponse{404, {}, "no handler"};
    return h(req);
  }

  void start() {
    ctx = NewServerSslCtx(options.alpn, options.ca);
    SSL_CTX_set_select_certificate_cb(ctx.get(), helloCb);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd, 64) != 0)
      std::abort();
    socklen_t len = sizeof(addr);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Must exist before the acceptor starts, as that thread polls it at once.
    if (::pipe2(wake, O_CLOEXEC) != 0) std::abort();
    acceptor = std::thread([this] { acceptLoop(); });
  }

  void stop() {
    // Set first, so handlers that watch req.stopping can return; the joins below wait for them.
    stopping = true;
    char b = 1;
    (void)!::write(wake[1], &b, 1);
    // Once the acceptor has ended, no new connection or worker can appear.
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(mu);
      // Wakes workers blocked in SSL_read. A descriptor in the list is still open, because serve()
      // removes and closes it under this same lock.
      for (int fd : conn_fds) ::shutdown(fd, SHUT_RDWR);
      // Moved out so that the joins run without mu, which each worker takes on its way out.
      ws = std::move(workers);
    }
    for (auto& t : ws) t.join();
    ::close(listen_fd);
    ::close(wake[0]);
    ::close(wake[1]);
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so a client that arrives together with the stop signal is not
      // taken.
      if (fds[1].revents) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // Held while the worker starts, so its socket and thread are both listed before stop() can
      // look. Ids count from 1 in accept order.
      std::lock_guard lk(mu);
      int id = ++connections;
      conn_fds.push_back(fd);
      workers.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    Conn conn{this, id, {}};
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_app_data(ssl, &conn);
    SSL_set_fd(ssl, fd);
    // A failed handshake adds nothing to resumed, though its hello may already be recorded.
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lk(mu);
        resumed.emplace_back(id, SSL_session_reused(ssl) == 1);
      }
      const unsigned char* p = nullptr;
      unsigned int n = 0;
      SSL_get0_alpn_selected(ssl, &p, &n);
      std::string alpn(reinterpret_cast<const char*>(p), n);
      // Any other result, including no ALPN at all, is served as HTTP/1.1.
      if (alpn == "h2") {
        serveH2(ssl, id);
      } else {
        serveH1(ssl, id);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so it is closed here. Removal and close
    // share the lock so that stop() cannot shut down a number the system has already reused.
    std::lock_guard lk(mu);
    std::erase(conn_fds, fd);
    ::close(fd);
  }

  // ---- HTTP/1.1 ----

  void serveH1(SSL* ssl, int id) {
    // Lives across requests: bytes read past the end of one request are the start of the next.
    std::string buf;
    char tmp[16384];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHeaderBytes) return;
        int r = SSL_read(ssl, tmp, sizeof(tmp));
        if (r <= 0) return;
        buf.append(tmp, static_cast<size_t>(r));
      }
      TestRequest req;
      req.protocol = "HTTP/1.1";
      req.connection = id;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and
      // 6, which leaves the two characters "/a".
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The last header has no line end of its own, because head was cut before the blank line.
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string v = h.substr(colon + 1);
        // For a value of blanks only, find_first_not_of gives npos and the value becomes empty.
        v.erase(0, v.find_first_not_of(" \t"));
        req.headers.emplace_back(lowerAscii(h.substr(0, colon)), v);
      }
      req.authority = req.Header("host");
      // The body is measured by Content-Length alone; without that header it is empty.
      size_t clen = 0;
      std::string cl = req.Header("content-length");
      if (!cl.empty()) clen = std::stoul(cl);
      if (clen > kMaxBodyBytes) return;
      while (buf.size() < clen) {
        int r = SSL_read(ssl, tmp, sizeof(tmp));
        if (r <= 0) return;
        buf.append(tmp, static_cast<size_t>(r));
      }
      req.body = buf.substr(0, clen);
      buf.erase(0, clen);
      bool close_after = lowerAscii(req.Header("connection")) == "close";
      TestResponse resp = dispatch(req);
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      // Added for every response, so a handler that sets its own would send it twice.
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
      out += resp.body;
      if (!writeAll(ssl, out.data(), out.size()) || close_after || resp.close_connection) return;
    }
  }

  // ---- HTTP/2 ----

  struct Stream {
    TestRequest req;
    // The response body stays here because nghttp2 fetches it in pieces after onFrame() has
    // returned.
    std::string out;
    size_t sent = 0;
  };
  struct H2 {
    Impl* impl;
    int id;
    // An index, not a pointer, since h2conns can move its elements when another connection is
    // added.
    size_t record;  // index into h2conns
    nghttp2_session* session = nullptr;
    std::map<int32_t, Stream> streams;
  };

  // Called by nghttp2 whenever it can send DATA. With 20000 bytes and a length of 16384, it gives
  // 16384, then 3616 with the end flag. An empty body gives 0 bytes and the flag at once.
  static ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* h2 = static_cast<H2*>(user);
    auto it = h2->streams.find(stream_id);
    if (it == h2->streams.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    Stream& s = it->second;
    size_t n = std::min(length, s.out.size() - s.sent);
    std::memcpy(buf, s.out.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* h2 = static_cast<H2*>(user);
    // Only a request's opening HEADERS creates a stream; trailers are added to the one that
    // exists.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Stream& s = h2->streams[frame->hd.stream_id];
      s.req.protocol = "HTTP/2";
      s.req.connection = h2->id;
      const nghttp2_priority_spec& pri = frame->headers.pri_spec;
      s.req.h2_priority = {(frame->hd.flags & NGHTTP2_FLAG_PRIORITY) != 0, pri.exclusive != 0, pri.stream_id,
                           pri.weight};
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* h2 = static_cast<H2*>(user);
    auto it = h2->streams.find(frame->hd.stream_id);
    if (it == h2->streams.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      // Needed for the shared record only; the Stream belongs to this connection's thread.
      // serveH2() must therefore not hold mu while nghttp2 runs callbacks.
      std::lock_guard lk(h2->impl->mu);
      StreamRecord(h2->impl->h2conns[h2->record], frame->hd.stream_id).pseudo_headers.push_back(n);
    }
    TestRequest& r = it->second.req;
    if (n == ":method") r.method = v;
    else if (n == ":path") r.target = v;
    else if (n == ":authority") r.authority = v;
    else if (n[0] != ':') r.headers.emplace_back(n, v);
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* h2 = static_cast<H2*>(user);
    auto it = h2->streams.find(stream_id);
    if (it == h2->streams.end()) return 0;
    // This error makes nghttp2_session_mem_recv fail, so the whole connection ends, not only the
    // stream.
    if (it->second.req.body.size() + len > kMaxBodyBytes) return NGHTTP2_ERR_CALLBACK_FAILURE;
    it->second.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* h2 = static_cast<H2*>(user);
    // END_STREAM marks the request as complete, on HEADERS when there is no body and otherwise on
    // the last DATA frame or the trailers. The handler then runs on this connection's thread, so
    // its other streams wait until it returns.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto it = h2->streams.find(frame->hd.stream_id);
    if (it == h2->streams.end()) return 0;
    Stream& s = it->second;
    TestResponse resp = h2->impl->dispatch(s.req);
    s.out = std::move(resp.body);
    std::vector<std::string> store;
    store.reserve(2 + 2 * resp.headers.size() + 2);
    store.push_back(":status");
    store.push_back(std::to_string(resp.status));
    for (auto& [k, v] : resp.headers) {
      // HTTP/2 requires lower-case field names, whatever case the handler used.
      store.push_back(lowerAscii(k));
      store.push_back(v);
    }
    store.push_back("content-length");
    store.push_back(std::to_string(s.out.size()));
    // Built only when store is complete: the entries point into its strings, which a further
    // push_back could move. nghttp2 copies them on submit, so store may end with this function.
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i < store.size(); i += 2) {
      nva.push_back({reinterpret_cast<uint8_t*>(store[i].data()), reinterpret_cast<uint8_t*>(store[i + 1].data()),
                     store[i].size(), store[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd;
    prd.source.ptr = nullptr;
    prd.read_callback = readBody;
    // Only queues the response; the send loop in serveH2() writes it.
    nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), &prd);
    if (resp.close_connection) {
      // Announces the end of the connection while streams already accepted can still finish. After
      // that nghttp2 wants neither reads nor writes, and serveH2() leaves its loop.
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    static_cast<H2*>(user)->streams.erase(stream_id);
    return 0;
  }

  void serveH2(SSL* ssl, int id) {
    size_t record;
    {
      std::lock_guard lk(mu);
      // h2conns only grows, so this index stays valid for the life of the server.
      record = h2conns.size();
      h2conns.emplace_back().connection = id;
    }
    FrameScanner scanner;
    H2 h2{this, id, record, nullptr, {}};
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session_server_new(&h2.session, cbs, &h2);
    // The session has its own copy of the callbacks.
    nghttp2_session_callbacks_del(cbs);
    std::vector<nghttp2_settings_entry> iv{{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    if (options.no_rfc7540_priorities) iv.push_back({NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1});
    // Queued before the first send, so the server's SETTINGS go out before anything is read.
    nghttp2_submit_settings(h2.session, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    char buf[16384];
    for (;;) {
      // Everything queued is written before the blocking read; otherwise client and server could
      // each wait for the other.
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(h2.session, &data);
        if (n < 0) goto done;
        if (n == 0) break;
        if (!writeAll(ssl, data, static_cast<size_t>(n))) goto done;
      }
      if (!nghttp2_session_want_read(h2.session) && !nghttp2_session_want_write(h2.session)) break;
      int r = SSL_read(ssl, buf, sizeof(buf));
      if (r <= 0) break;
      {
        // Held for the scanner only: the nghttp2 call below runs onHeader() and dispatch(), which
        // lock mu themselves.
        std::lock_guard lk(mu);
        scanner.Feed(h2conns[record], std::string_view(buf, static_cast<size_t>(r)));
      }
      if (nghttp2_session_mem_recv(h2.session, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(r)) < 0)
        break;
    }
  done:
    nghttp2_session_del(h2.session);
  }
};

TestHttpsServer::TestHttpsServer() : TestHttpsServer(Options{}) {}

TestHttpsServer::TestHttpsServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The server is listening and its port is known when the constructor returns.
  impl_->start();
}

TestHttpsServer::~TestHttpsServer() { impl_->stop(); }

void TestHttpsServer::SetHandler(TestHandler handler) {
  // Takes effect from the next dispatched request; a handler already running is a copy and
  // finishes unchanged.
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

uint16_t TestHttpsServer::Port() const { return impl_->port; }
std::string TestHttpsServer::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string TestHttpsServer::BaseURL() const { return "https://" + HostPort(); }

std::vector<TestRequest> TestHttpsServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<ClientHelloInfo> TestHttpsServer::Hellos() const {
  std::lock_guard lk(impl_->mu);
  return impl_->hellos;
}

std::vector<Http2ConnectionInfo> TestHttpsServer::Http2Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->h2conns;
}

std::vector<bool> TestHttpsServer::Resumed() const {
  std::lock_guard lk(impl_->mu);
  auto sorted = impl_->resumed;
  // Handshakes can finish in any order, so sorting by id restores accept order: (2, true), (1,
  // false) gives {false, true}. Connections whose handshake failed have no entry, so a position
  // need not match an id.
  std::sort(sorted.begin(), sorted.end());
  std::vector<bool> out;
  for (const auto& [id, r] : sorted) out.push_back(r);
  return out;
}

int TestHttpsServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  // Counts accepted sockets, whether or not their TLS handshake succeeds.
  return impl_->connections;
}

}  // namespace corvane::testsupport
