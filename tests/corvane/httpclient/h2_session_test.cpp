// The HTTP/2 session's bytes on the wire, decoded frame by frame: the first
// flight and each request's HEADERS are the profile's.
#include "corvane/httpclient/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::httpclient {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream = 0;
  std::string payload;
};

std::vector<Frame> frames(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    auto b = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
    Frame f;
    f.type = b[3];
    f.flags = b[4];
    f.stream = static_cast<int32_t>(((uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8]) &
                                    0x7fffffff);
    if (bytes.size() < 9 + len) break;
    f.payload = std::string(bytes.substr(9, len));
    out.push_back(std::move(f));
    bytes.remove_prefix(9 + len);
  }
  EXPECT_TRUE(bytes.empty()) << "trailing bytes";
  return out;
}

uint32_t be32(std::string_view p) {
  auto b = reinterpret_cast<const uint8_t*>(p.data());
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A HEADERS frame's priority and decoded fields.
struct Headers {
  bool priority = false;
  bool exclusive = false;
  int32_t depends_on = -1;
  int weight = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Hpack {
 public:
  Hpack() { nghttp2_hd_inflate_new(&inflater_); }
  ~Hpack() { nghttp2_hd_inflate_del(inflater_); }

  Headers Decode(const Frame& f) {
    Headers h;
    std::string_view p = f.payload;
    EXPECT_FALSE(f.flags & 0x8) << "padded";
    if (f.flags & 0x20) {
      h.priority = true;
      uint32_t dep = be32(p);
      h.exclusive = (dep & 0x80000000u) != 0;
      h.depends_on = static_cast<int32_t>(dep & 0x7fffffff);
      h.weight = static_cast<uint8_t>(p[4]) + 1;
      p.remove_prefix(5);
    }
    auto in = reinterpret_cast<const uint8_t*>(p.data());
    size_t left = p.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      EXPECT_GE(n, 0);
      if (n < 0) break;
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        h.fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                              std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
    return h;
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

class NullHandler : public H2Session::StreamHandler {
 public:
  void OnHeaders(int s, types::Headers) override { status = s; }
  core::Error OnData(const char*, size_t) override { return core::Error(); }
  void OnClose(const core::Error& e, bool, bool) override {
    closed = true;
    error = e;
  }
  int status = 0;
  bool closed = false;
  core::Error error;
};

std::string frameHeader(size_t len, uint8_t type, uint8_t flags, int32_t stream) {
  const char h[9] = {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
                     static_cast<char>(type),      static_cast<char>(flags),    static_cast<char>(stream >> 24),
                     static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return std::string(h, 9);
}

// A response header block for `stream` as HEADERS and CONTINUATION frames,
// compressed with the server's deflater `d`.
std::string responseHeaders(nghttp2_hd_deflater* d, int32_t stream,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string block(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(block.data()), block.size(), nva.data(), nva.size());
  block.resize(static_cast<size_t>(n));
  std::string out;
  for (size_t pos = 0; pos < block.size(); pos += 16384) {
    size_t len = std::min<size_t>(16384, block.size() - pos);
    const bool last = pos + len == block.size();
    out += frameHeader(len, pos == 0 ? 0x1 : 0x9, last ? 0x4 : 0x0, stream);
    out += block.substr(pos, len);
  }
  return out;
}

// A server SETTINGS frame carrying the given entries.
std::string settingsFrame(std::vector<std::pair<uint16_t, uint32_t>> entries) {
  std::string f(9, '\0');
  f[2] = static_cast<char>(entries.size() * 6);
  f[3] = 0x4;
  for (auto [id, value] : entries) {
    const char e[6] = {static_cast<char>(id >> 8), static_cast<char>(id),         static_cast<char>(value >> 24),
                       static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
    f.append(e, 6);
  }
  return f;
}

types::Headers callerHeaders() {
  types::Headers h;
  h.Add("Accept", "*/*");
  h.Add("user-agent", "UA");
  h.Add("sec-ch-ua-mobile", "?0");
  h.Add("Cookie", "a=1");
  h.Add("connection", "keep-alive");  // not allowed on HTTP/2: dropped
  return h;
}

TEST(H2SessionTest, FirstFlightAndRequestsFollowTheProfile) {
  const BrowserProfile& profile = ChromeProfile();
  H2Session s(profile);
  ASSERT_FALSE(s.Start());
  NullHandler handler;
  types::Headers h = callerHeaders();
  auto id = s.Submit({"GET", "https", "example.com", "/a?b=1", &h}, "", &handler);
  ASSERT_TRUE(id.ok());
  std::string out;
  ASSERT_FALSE(s.TakeOutput(out));
  ASSERT_EQ(out.substr(0, kPreface.size()), kPreface);
  auto fs = frames(std::string_view(out).substr(kPreface.size()));
  ASSERT_EQ(fs.size(), 3u);

  // SETTINGS: exactly the profile's entries, in order.
  EXPECT_EQ(fs[0].type, 0x4);
  EXPECT_EQ(fs[0].payload, Http2SettingsPayload(profile));
  // The connection's WINDOW_UPDATE.
  EXPECT_EQ(fs[1].type, 0x8);
  EXPECT_EQ(fs[1].stream, 0);
  EXPECT_EQ(be32(fs[1].payload), profile.h2_connection_window_increment);
  // HEADERS: priority, pseudo-headers in the profile's order, then the
  // caller's fields as given (lower-cased), nothing added.
  EXPECT_EQ(fs[2].type, 0x1);
  EXPECT_EQ(fs[2].stream, *id);
  EXPECT_TRUE(fs[2].flags & 0x1) << "END_STREAM";
  Hpack hpack;
  Headers got = hpack.Decode(fs[2]);
  EXPECT_TRUE(got.priority);
  EXPECT_EQ(got.exclusive, profile.h2_priority_exclusive);
  EXPECT_EQ(got.depends_on, profile.h2_priority_depends_on);
  EXPECT_EQ(got.weight, profile.h2_priority_weight);
  std::vector<std::pair<std::string, std::string>> want = {
      {":method", "GET"}, {":authority", "example.com"}, {":scheme", "https"}, {":path", "/a?b=1"},
      {"accept", "*/*"},  {"user-agent", "UA"},          {"sec-ch-ua-mobile", "?0"}, {"cookie", "a=1"}};
  EXPECT_EQ(got.fields, want);
  ASSERT_EQ(profile.h2_pseudo_header_order.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got.fields[i].first, profile.h2_pseudo_header_order[i]);
}

// After the server's SETTINGS_NO_RFC7540_PRIORITIES=1 nghttp2 drops the
// priority of later requests; the session puts it back.
TEST(H2SessionTest, PriorityStaysAfterNoRfc7540Priorities) {
  const BrowserProfile& profile = ChromeProfile();
  for (bool no_rfc7540 : {false, true}) {
    SCOPED_TRACE(no_rfc7540);
    H2Session s(profile);
    ASSERT_FALSE(s.Start());
    std::string out;
    ASSERT_FALSE(s.TakeOutput(out));
    std::string server = settingsFrame({{3, 100}});
    if (no_rfc7540) server = settingsFrame({{3, 100}, {9, 1}});
    ASSERT_FALSE(s.Receive(server.data(), server.size()));
    NullHandler handler;
    Hpack hpack;
    types::Headers h = callerHeaders();
    std::string body = "a=1&b=2";
    auto first = s.Submit({"POST", "https", "example.com", "/api", &h}, body, &handler);
    auto second = s.Submit({"GET", "https", "example.com", "/", &h}, "", &handler);
    ASSERT_TRUE(first.ok() && second.ok());
    std::string more;
    ASSERT_FALSE(s.TakeOutput(more));
    int headers_seen = 0;
    for (const Frame& f : frames(more)) {
      if (f.type == 0x4) {
        EXPECT_TRUE(f.flags & 0x1) << "only our ACK of the server's SETTINGS";
        continue;
      }
      if (f.type == 0x0) {
        EXPECT_EQ(f.stream, *first);
        EXPECT_EQ(f.payload, body);
        continue;
      }
      ASSERT_EQ(f.type, 0x1);
      ++headers_seen;
      Headers got = hpack.Decode(f);
      EXPECT_TRUE(got.priority) << "stream " << f.stream;
      EXPECT_EQ(got.exclusive, profile.h2_priority_exclusive);
      EXPECT_EQ(got.depends_on, profile.h2_priority_depends_on);
      EXPECT_EQ(got.weight, profile.h2_priority_weight);
      ASSERT_GE(got.fields.size(), 5u);
      EXPECT_EQ(got.fields[0].first, ":method");
      if (f.stream == *first) {
        // The framing's own length field leads the caller's fields.
        EXPECT_EQ(got.fields[4], (std::pair<std::string, std::string>{"content-length", "7"}));
      }
    }
    EXPECT_EQ(headers_seen, 2);
  }
}

// The connection's owner writes only when something is owed: the first
// flight, a request, the acknowledgement of SETTINGS or PING.
TEST(H2SessionTest, WantsToWriteOnlyWhenSomethingIsOwed) {
  H2Session s(ChromeProfile());
  ASSERT_FALSE(s.Start());
  EXPECT_TRUE(s.WantsToWrite()) << "the first flight";
  std::string out;
  ASSERT_FALSE(s.TakeOutput(out));
  EXPECT_FALSE(s.WantsToWrite());

  std::string settings = settingsFrame({{3, 100}});
  ASSERT_FALSE(s.Receive(settings.data(), settings.size()));
  EXPECT_TRUE(s.WantsToWrite()) << "the SETTINGS acknowledgement";
  ASSERT_FALSE(s.TakeOutput(out));
  EXPECT_FALSE(s.WantsToWrite());

  std::string ping = frameHeader(8, 0x6, 0x0, 0) + std::string(8, 'p');
  ASSERT_FALSE(s.Receive(ping.data(), ping.size()));
  EXPECT_TRUE(s.WantsToWrite()) << "the PING acknowledgement";
  ASSERT_FALSE(s.TakeOutput(out));
  EXPECT_FALSE(s.WantsToWrite());

  NullHandler handler;
  types::Headers h = callerHeaders();
  ASSERT_TRUE(s.Submit({"GET", "https", "example.com", "/", &h}, "", &handler).ok());
  EXPECT_TRUE(s.WantsToWrite()) << "a request";
}

// A header list past the bound ends the stream (the connection stays).
TEST(H2SessionTest, OversizedResponseHeaderListResetsTheStream) {
  H2Session s(ChromeProfile());
  ASSERT_FALSE(s.Start());
  NullHandler big, small;
  types::Headers h = callerHeaders();
  auto first = s.Submit({"GET", "https", "example.com", "/", &h}, "", &big);
  auto second = s.Submit({"GET", "https", "example.com", "/", &h}, "", &small);
  ASSERT_TRUE(first.ok() && second.ok());
  std::string out;
  ASSERT_FALSE(s.TakeOutput(out));
  std::vector<std::pair<std::string, std::string>> fields = {{":status", "200"}};
  for (int i = 0; i < 40; ++i) fields.emplace_back("x-big-" + std::to_string(i), std::string(8000, 'h'));
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  std::string in = settingsFrame({}) + responseHeaders(d, *first, fields) +
                   responseHeaders(d, *second, {{":status", "204"}});
  nghttp2_hd_deflate_del(d);
  in += frameHeader(0, 0x0, 0x1, *second);  // END_STREAM
  core::Error e = s.Receive(in.data(), in.size());
  ASSERT_FALSE(e) << e.Text() << " / " << s.LastError();
  out.clear();
  ASSERT_FALSE(s.TakeOutput(out));
  EXPECT_TRUE(big.closed);
  EXPECT_EQ(big.error.Text(), "http2: response header list exceeds 262144 bytes");
  EXPECT_EQ(big.status, 0);
  EXPECT_TRUE(small.closed);
  EXPECT_FALSE(small.error) << small.error.Text();
  EXPECT_EQ(small.status, 204);
  EXPECT_TRUE(s.Usable());
}

}  // namespace
}  // namespace corvane::httpclient
