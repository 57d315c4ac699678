// The test server's record of an HTTP/2 client's first flight, driven by a
// raw nghttp2 client whose frames are known exactly and which writes them
// one byte per TLS record, so that every frame arrives split.
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "support/test_ca.h"

namespace corvane::testsupport {
namespace {

// The callbacks get this object back through the user pointer given to nghttp2_session_client_new,
// so it must stay at one address while the session lives. It has no destructor: the test frees
// session and ssl itself and can still read server_settings afterwards.
struct RawClient {
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  int closed_streams = 0;
  std::vector<std::pair<int32_t, uint32_t>> server_settings;

  // nghttp2 expects the padded payload length here, not the number of padding bytes. A 40-byte
  // HEADERS payload returns 47, capped at max_payloadlen; returning the length unchanged means no
  // padding.
  static ssize_t padding(nghttp2_session*, const nghttp2_frame* frame, size_t max_payloadlen, void*) {
    // HEADERS padded, which moves the priority block one byte on.
    if (frame->hd.type != NGHTTP2_HEADERS) return static_cast<ssize_t>(frame->hd.length);
    return static_cast<ssize_t>(std::min(frame->hd.length + 7, max_payloadlen));
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<RawClient*>(user);
    // An ACK carries no entries of its own, so only the server's real SETTINGS are collected.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (size_t i = 0; i < frame->settings.niv; ++i)
        c->server_settings.emplace_back(frame->settings.iv[i].settings_id, frame->settings.iv[i].value);
    }
    return 0;
  }
  // Counts every close whatever its error code, so a reset stream also ends the wait in readUntil.
  static int onClose(nghttp2_session*, int32_t, uint32_t, void* user) {
    ++static_cast<RawClient*>(user)->closed_streams;
    return 0;
  }

  // Sends everything nghttp2 has queued, one byte per TLS record.
  bool flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      // data points into memory owned by the session and is valid only until the next send call,
      // so the chunk is written out in full before looping. A result of 0 means nothing is left to
      // send.
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t i = 0; i < n; ++i)
        if (SSL_write(ssl, data + i, 1) != 1) return false;
    }
  }

  // Reads until `streams` streams have closed (bounded by the socket time-out).
  bool readUntil(int streams) {
    uint8_t buf[16384];
    // closed_streams is a total for the whole connection, so callers pass 1 and then 2, not 1
    // twice. The round limit stops a peer that keeps sending without closing a stream.
    for (int rounds = 0; closed_streams < streams && rounds < 1000; ++rounds) {
      int r = SSL_read(ssl, buf, sizeof(buf));
      // Received frames can make nghttp2 queue replies such as a SETTINGS ACK, which go out only
      // through flush. A socket time-out shows up as r <= 0 and returns false.
      if (r <= 0 || nghttp2_session_mem_recv(session, buf, static_cast<size_t>(r)) < 0 || !flush()) return false;
    }
    return closed_streams >= streams;
  }
};

// Returns the new stream's id, or a negative nghttp2 error. A null pri sends HEADERS without a
// priority block.
int32_t submitGet(nghttp2_session* s, const char* path, const nghttp2_priority_spec* pri) {
  auto nv = [](const char* n, const char* v) {
    // nghttp2_nv wants non-const pointers, but with NGHTTP2_NV_FLAG_NONE the library copies names
    // and values, so they need to live only until the submit call returns.
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)), reinterpret_cast<uint8_t*>(const_cast<char*>(v)),
                      strlen(n), strlen(v), NGHTTP2_NV_FLAG_NONE};
  };
  // Deliberately not the order nghttp2's own client tools use.
  nghttp2_nv hdrs[] = {nv(":method", "GET"), nv(":path", path), nv(":authority", "localhost"),
                       nv(":scheme", "https"), nv("accept", "*/*")};
  // The null data provider means no body, so the HEADERS frame also ends the client's side of the
  // stream.
  return nghttp2_submit_request(s, pri, hdrs, 5, nullptr, nullptr);
}

TEST(TestHttpsServerTest, RecordsTheHttp2FirstFlightAsSent) {
  TestHttpsServer::Options opts;
  opts.no_rfc7540_priorities = true;
  TestHttpsServer server(opts);
  server.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.Path()}; });

  SslCtxPtr ctx = NewClientSslCtx();
  // ALPN wire format: a length byte, then the name. Offering h2 alone leaves no HTTP/1.1 to fall
  // back to.
  static constexpr uint8_t kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  RawClient c;
  c.ssl = SSL_new(ctx.get());
  SSL_set_fd(c.ssl, fd);
  SSL_set_tlsext_host_name(c.ssl, "localhost");
  ASSERT_EQ(SSL_connect(c.ssl), 1);

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_select_padding_callback(cbs, RawClient::padding);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, RawClient::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, RawClient::onClose);
  nghttp2_session_client_new(&c.session, cbs, &c);
  // The session keeps its own copy of the callbacks, so the set can go now.
  nghttp2_session_callbacks_del(cbs);

  // The ids are deliberately out of numeric order, so a record that sorted them would fail the
  // comparison below.
  nghttp2_settings_entry iv[] = {{4, 1 << 20}, {2, 0}, {3, 77}};
  ASSERT_EQ(nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, iv, 3), 0);
  ASSERT_EQ(nghttp2_submit_window_update(c.session, NGHTTP2_FLAG_NONE, 0, 1000000), 0);
  nghttp2_priority_spec first;
  // Depends on stream 0 with weight 200, exclusive. A default priority would not do, as nghttp2
  // then omits the block.
  nghttp2_priority_spec_init(&first, 0, 200, 1);
  // Submitted before anything is read, so the session has not yet seen the server's SETTINGS and
  // no SETTINGS ACK can slip in ahead of the HEADERS.
  ASSERT_EQ(submitGet(c.session, "/a", &first), 1);
  ASSERT_TRUE(c.flush());
  ASSERT_TRUE(c.readUntil(1));
  ASSERT_EQ(submitGet(c.session, "/b", nullptr), 3);  // no priority block
  ASSERT_TRUE(c.flush());
  ASSERT_TRUE(c.readUntil(2));
  nghttp2_session_del(c.session);
  SSL_free(c.ssl);
  ::close(fd);

  auto conns = server.Http2Connections();
  ASSERT_EQ(conns.size(), 1u);
  const Http2ConnectionInfo& got = conns[0];
  EXPECT_EQ(got.connection, 1);
  EXPECT_TRUE(got.preface);
  EXPECT_EQ(got.settings, (std::vector<std::pair<uint16_t, uint32_t>>{{4, 1 << 20}, {2, 0}, {3, 77}}));
  EXPECT_EQ(got.connection_window_increment, 1000000u);
  // The list stops at the first HEADERS, so the second request adds nothing to it.
  EXPECT_EQ(got.frames_before_headers, (std::vector<std::string>{"SETTINGS", "WINDOW_UPDATE", "HEADERS"}));
  EXPECT_EQ(got.priority_frames, 0);
  ASSERT_EQ(got.streams.size(), 2u);
  EXPECT_EQ(got.streams[0].stream_id, 1);
  EXPECT_EQ(PriorityText(got.streams[0].priority), "excl=1 dep=0 weight=200");
  EXPECT_EQ(got.streams[1].stream_id, 3);
  EXPECT_EQ(PriorityText(got.streams[1].priority), "none");
  const std::vector<std::string> order{":method", ":path", ":authority", ":scheme"};
  EXPECT_EQ(got.streams[0].pseudo_headers, order);
  EXPECT_EQ(got.streams[1].pseudo_headers, order);
  EXPECT_EQ(server.Requests().size(), 2u);

  // The option reaches the server's SETTINGS.
  EXPECT_NE(std::find(c.server_settings.begin(), c.server_settings.end(),
                      std::pair<int32_t, uint32_t>{NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1}),
            c.server_settings.end());
}

}  // namespace
}  // namespace corvane::testsupport
