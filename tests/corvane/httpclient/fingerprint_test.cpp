// What the HTTP client and the websocket dial put on the wire, decoded by the
// loopback server and compared with the browser profile: the TLS ClientHello
// (suites, extensions and their permutation, GREASE, groups, key shares,
// signature algorithms, ALPN, ALPS, certificate compression, SCT, OCSP, ECH
// GREASE, tickets) and the HTTP/2 first flight (SETTINGS, connection window,
// HEADERS priority, pseudo-header order).
#include <algorithm>
#include <fstream>
#include <map>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/dgw/ws_conn.h"
#include "corvane/httpclient/h2_session.h"
#include "corvane/httpclient/tls_session_cache.h"
#include "fingerprint_support.h"

namespace corvane::httpclient {
namespace {

using namespace fingerprint;
using testsupport::ClientHelloInfo;
using testsupport::IsGrease;
using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;
using testsupport::WithoutGrease;

constexpr int kConnections = 5;

// What Chromium 156 offered (tests/fixtures/tls/chromium156.bin.*), less what
// BoringSSL cannot offer: the post-quantum group and the ML-DSA signature
// algorithms. Pinned here, not read from the profile, so that a change of the
// profile shows as a difference from the browser.
const std::vector<uint16_t> kChromiumCiphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                                0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromiumGroups = {0x001d, 0x0017, 0x0018};
const std::vector<uint16_t> kChromiumSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

TestResponse echo(const TestRequest& r) { return TestResponse{200, {}, r.method + " " + r.Path()}; }

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/tls/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string describe(const std::vector<testsupport::FieldDiff>& diffs) {
  std::string out;
  for (const auto& d : diffs) out += "\n  " + d.field + ": [" + d.a + "] vs [" + d.b + "]";
  return out;
}

// Hellos of `n` fresh connections (a new Transport each, so no session is
// resumed), each carrying one GET.
std::vector<ClientHelloInfo> helloOfFreshConnections(TestHttpsServer& server, int n) {
  for (int i = 0; i < n; ++i) {
    Transport t(TrustingSettings());
    auto r = Fetch(t, SiteURL(server, "/c" + std::to_string(i)));
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }
  return server.Hellos();
}

class FingerprintTest : public ::testing::Test {
 protected:
  FingerprintTest() { server_.SetHandler(echo); }
  TestHttpsServer server_;
};

// Every field of the hello, connection after connection, as the profile and
// Chrome have it.
TEST_F(FingerprintTest, ClientHelloFollowsTheProfile) {
  auto hellos = helloOfFreshConnections(server_, kConnections);
  ASSERT_EQ(hellos.size(), size_t{kConnections});
  const std::set<uint16_t> want_extensions = {0,  5,  10, 11, 13, 16,    18,    23,
                                              27, 35, 43, 45, 51, 17513, 65037, 65281};
  int padded_hellos = 0;
  for (const ClientHelloInfo& h : hellos) {
    ASSERT_TRUE(h.complete);
    EXPECT_EQ(h.legacy_version, 0x0303);
    EXPECT_EQ(h.session_id_len, 32u);
    EXPECT_EQ(h.compression, std::vector<uint8_t>{0});
    // GREASE: first suite, first and last extension, first group, first
    // version, and a one-byte key share for the GREASE group.
    ASSERT_FALSE(h.ciphers.empty());
    EXPECT_TRUE(IsGrease(h.ciphers[0]));
    EXPECT_EQ(WithoutGrease(h.ciphers), kChromiumCiphers);
    EXPECT_EQ(h.ciphers.size(), kChromiumCiphers.size() + 1);
    ASSERT_GE(h.extensions.size(), 3u);
    // A hello of 256 to 511 bytes gets BoringSSL's padding extension after
    // the last GREASE one, as Chrome's would at that size (its post-quantum
    // key share keeps it larger).
    const bool padded = h.extensions.back() == 21;
    padded_hellos += padded;
    const uint16_t last_grease = h.extensions[h.extensions.size() - (padded ? 2 : 1)];
    EXPECT_TRUE(IsGrease(h.extensions.front()));
    EXPECT_TRUE(IsGrease(last_grease));
    EXPECT_NE(h.extensions.front(), last_grease);
    EXPECT_EQ(h.extensions.size(), WithoutGrease(h.extensions).size() + 2);
    EXPECT_EQ(h.extension_bodies.at(h.extensions.front()), "");
    EXPECT_EQ(h.extension_bodies.at(last_grease).size(), 1u);
    if (padded) {
      EXPECT_EQ(h.raw.size() + 4, 512u) << "padding fills the hello to 512 bytes";
    }
    ASSERT_FALSE(h.groups.empty());
    EXPECT_TRUE(IsGrease(h.groups[0]));
    EXPECT_EQ(WithoutGrease(h.groups), kChromiumGroups);
    ASSERT_EQ(h.versions.size(), 3u);
    EXPECT_TRUE(IsGrease(h.versions[0]));
    EXPECT_EQ(WithoutGrease(h.versions), (std::vector<uint16_t>{0x0304, 0x0303}));
    ASSERT_EQ(h.key_shares.size(), 2u) << "GREASE and X25519 only";
    EXPECT_EQ(h.key_shares[0].first, h.groups[0]);
    EXPECT_EQ(h.key_shares[0].second, 1u);
    EXPECT_EQ(h.key_shares[1], (std::pair<uint16_t, size_t>{0x001d, 32}));
    EXPECT_EQ(h.sigalgs, kChromiumSigalgs);

    // The extension set: Chrome's less what BoringSSL cannot offer; padding
    // only if BoringSSL pads a hello of this size, as Chrome would.
    std::vector<uint16_t> ids = WithoutGrease(h.extensions);
    std::set<uint16_t> got(ids.begin(), ids.end());
    EXPECT_EQ(got.size(), ids.size()) << "an extension appears twice";
    got.erase(21);
    EXPECT_EQ(got, want_extensions);
    EXPECT_FALSE(h.Has(22)) << "encrypt_then_mac: Chrome never sends it";
    EXPECT_FALSE(h.Has(49)) << "post_handshake_auth: Chrome never sends it";

    EXPECT_EQ(h.sni, "localhost");
    EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(h.alps_codepoint, 17513);
    EXPECT_EQ(h.alps, std::vector<std::string>{"h2"});
    EXPECT_EQ(h.cert_compression, std::vector<uint16_t>{2}) << "brotli";
    EXPECT_EQ(h.extension_bodies.at(18), "") << "SCT request";
    EXPECT_EQ(h.extension_bodies.at(5), std::string("\x01\x00\x00\x00\x00", 5)) << "OCSP status_request";
    EXPECT_EQ(h.extension_bodies.at(35), "") << "session ticket, none held";
    EXPECT_GT(h.extension_bodies.at(65037).size(), 32u) << "ECH GREASE";
    EXPECT_EQ(h.extension_bodies.at(65281), std::string(1, '\0'));
    EXPECT_EQ(h.point_formats, std::vector<uint8_t>{0});
    EXPECT_EQ(h.psk_modes, std::vector<uint8_t>{1});
  }
  std::cout << "[ hellos padded by BoringSSL ] " << padded_hellos << " of " << hellos.size() << "\n";
}

// The extension order is drawn anew for every connection; only the two
// GREASE extensions keep their places (checked above).
TEST_F(FingerprintTest, ExtensionOrderIsPermutedPerConnection) {
  auto hellos = helloOfFreshConnections(server_, kConnections);
  ASSERT_EQ(hellos.size(), size_t{kConnections});
  std::set<std::vector<uint16_t>> orders;
  for (const auto& h : hellos) orders.insert(WithoutGrease(h.extensions));
  // 16 extensions give 16! orders: a repeat among five means no permutation.
  EXPECT_EQ(orders.size(), size_t{kConnections});
}

// The pinned lists are the capture's.
TEST(ChromiumCaptureTest, PinnedListsAreTheCapturedOnes) {
  for (const char* capture : {"chromium156.bin.0", "chromium156.bin.1"}) {
    ClientHelloInfo chromium = WithoutUnproducible(testsupport::ParseClientHelloRecord(readFixture(capture)));
    ASSERT_TRUE(chromium.complete) << capture;
    EXPECT_EQ(WithoutGrease(chromium.ciphers), kChromiumCiphers) << capture;
    EXPECT_EQ(WithoutGrease(chromium.groups), kChromiumGroups) << capture;
    EXPECT_EQ(chromium.sigalgs, kChromiumSigalgs) << capture;
  }
}

// Against the captured hello of Chromium 156 with what BoringSSL cannot
// produce taken out of it, every compared field is the same.
TEST_F(FingerprintTest, ClientHelloMatchesCapturedChromium) {
  auto hellos = helloOfFreshConnections(server_, 1);
  ASSERT_EQ(hellos.size(), 1u);
  for (const char* capture : {"chromium156.bin.0", "chromium156.bin.1"}) {
    ClientHelloInfo chromium = testsupport::ParseClientHelloRecord(readFixture(capture));
    ASSERT_TRUE(chromium.complete) << capture;
    auto diffs = testsupport::CompareFields(testsupport::HelloFields(WithoutUnproducible(chromium)),
                                            testsupport::HelloFields(WithoutUnproducible(hellos[0])));
    EXPECT_TRUE(diffs.empty()) << capture << " (Chromium) vs ours:" << describe(diffs);
  }
}

// The websocket dial: the same profile, but ALPN http/1.1 only and so no
// ALPS. The server refuses the upgrade; the hello is what counts here.
TEST_F(FingerprintTest, WebsocketDialHelloIsHttp11OnlyWithoutAlps) {
  auto https = helloOfFreshConnections(server_, 1);
  ASSERT_EQ(https.size(), 1u);
  WebsocketDialSettings ws;
  ws.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  ws.timeout = std::chrono::seconds(10);
  std::string url = "wss://localhost:" + std::to_string(server_.Port()) + "/ws";
  auto dialed = dgw::DialWebsocket(core::Context::Background(), url, {}, ws);
  EXPECT_FALSE(dialed.ok()) << "the test server answers no upgrade";
  auto hellos = server_.Hellos();
  ASSERT_EQ(hellos.size(), 2u);
  const ClientHelloInfo& h = hellos[1];
  ASSERT_TRUE(h.complete);
  EXPECT_EQ(h.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(h.alps_codepoint, 0) << "ALPS belongs to h2";
  EXPECT_EQ(h.sni, "localhost");
  std::vector<std::string> differing;
  // Padding comes and goes with the hello's size; it is left out here.
  for (const auto& d : testsupport::CompareFields(testsupport::HelloFields(WithoutUnproducible(https[0])),
                                                  testsupport::HelloFields(WithoutUnproducible(h))))
    differing.push_back(d.field);
  EXPECT_EQ(differing, (std::vector<std::string>{"alpn", "alps", "extension_set"}));
  std::vector<uint16_t> ids = WithoutGrease(h.extensions);
  std::set<uint16_t> got(ids.begin(), ids.end());
  got.erase(21);
  EXPECT_EQ(got, (std::set<uint16_t>{0, 5, 10, 11, 13, 16, 18, 23, 27, 35, 43, 45, 51, 65037, 65281}));
}

// A later connection to the origin resumes the session of the first: its
// hello is the first one's with pre_shared_key added (last, as TLS 1.3
// requires) and nothing else changed. The same holds for the websocket
// dial, which keeps its own sessions.
TEST_F(FingerprintTest, ResumedHelloIsTheProfilesWithAPreSharedKey) {
  Transport t(TrustingSettings());
  ASSERT_TRUE(Fetch(t, SiteURL(server_, "/a")).ok());
  t.CloseIdleConnections();
  ASSERT_TRUE(Fetch(t, SiteURL(server_, "/b")).ok());

  WebsocketDialSettings ws;
  ws.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  ws.timeout = std::chrono::seconds(10);
  ws.sessions = TlsSessionCache::New();
  const std::string ws_url = "wss://localhost:" + std::to_string(server_.Port()) + "/ws";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(dgw::DialWebsocket(core::Context::Background(), ws_url, {}, ws).ok());

  ASSERT_EQ(server_.Resumed(), (std::vector<bool>{false, true, false, true}));
  auto hellos = server_.Hellos();
  ASSERT_EQ(hellos.size(), 4u);
  for (size_t first : {0, 2}) {
    SCOPED_TRACE(first == 0 ? "transport" : "websocket dial");
    const ClientHelloInfo& fresh = hellos[first];
    const ClientHelloInfo& resumed = hellos[first + 1];
    ASSERT_TRUE(resumed.complete);
    EXPECT_FALSE(fresh.Has(41));
    ASSERT_TRUE(resumed.Has(41)) << "pre_shared_key";
    EXPECT_EQ(resumed.extensions.back(), 41) << "pre_shared_key comes last";
    EXPECT_EQ(resumed.psk_modes, std::vector<uint8_t>{1}) << "psk_dhe_ke, as in every hello";
    EXPECT_EQ(resumed.extension_bodies.at(35), "") << "a TLS 1.3 ticket travels in pre_shared_key";
    EXPECT_EQ(resumed.session_id_len, 32u);
    std::vector<std::string> differing;
    for (const auto& d : testsupport::CompareFields(testsupport::HelloFields(WithoutUnproducible(fresh)),
                                                    testsupport::HelloFields(WithoutUnproducible(resumed))))
      differing.push_back(d.field);
    EXPECT_EQ(differing, (std::vector<std::string>{"extension_set", "pre_shared_key"}));
    std::vector<uint16_t> fresh_set = WithoutGrease(fresh.extensions), resumed_set = WithoutGrease(resumed.extensions);
    std::erase(fresh_set, 21);
    std::erase(resumed_set, 21);
    fresh_set.push_back(41);
    std::sort(fresh_set.begin(), fresh_set.end());
    std::sort(resumed_set.begin(), resumed_set.end());
    EXPECT_EQ(resumed_set, fresh_set) << "the fresh hello's extensions and pre_shared_key";
  }
}

// ---- HTTP/2 ----

// Chromium 156's first flight as nghttpd logged it
// (tests/fixtures/http2/chromium156-http2-first-flight.log): the first
// SETTINGS the client sent, its connection WINDOW_UPDATE, the first
// request's pseudo-headers in order and its HEADERS priority.
testsupport::Http2ConnectionInfo chromiumFirstFlight() {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/http2/chromium156-http2-first-flight.log");
  testsupport::Http2ConnectionInfo got;
  testsupport::Http2StreamInfo stream;
  enum { kOther, kSettings } section = kOther;
  bool settings_done = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("recv SETTINGS frame") != std::string::npos) {
      section = (!settings_done && line.find("flags=0x00") != std::string::npos) ? kSettings : kOther;
      continue;
    }
    if (line.find("] recv ") != std::string::npos || line.find("] send ") != std::string::npos) {
      if (section == kSettings) settings_done = true;
      section = kOther;
    }
    if (section == kSettings) {
      // "[SETTINGS_HEADER_TABLE_SIZE(0x01):65536]"
      auto open = line.find("(0x"), colon = line.find("):");
      if (open != std::string::npos && colon != std::string::npos)
        got.settings.emplace_back(static_cast<uint16_t>(std::stoul(line.substr(open + 3, colon - open - 3), nullptr, 16)),
                                  static_cast<uint32_t>(std::stoul(line.substr(colon + 2))));
      continue;
    }
    if (auto at = line.find("window_size_increment="); at != std::string::npos && got.connection_window_increment == 0)
      got.connection_window_increment = static_cast<uint32_t>(std::stoul(line.substr(at + 22)));
    if (auto at = line.find("recv (stream_id=1) :"); at != std::string::npos)
      stream.pseudo_headers.push_back(line.substr(at + 19, line.find(':', at + 20) - at - 19));
    if (auto at = line.find("dep_stream_id="); at != std::string::npos && !stream.priority.present) {
      stream.priority.present = true;
      stream.priority.depends_on = static_cast<uint32_t>(std::stoul(line.substr(at + 14)));
      stream.priority.weight = std::stoi(line.substr(line.find("weight=") + 7));
      stream.priority.exclusive = line.find("exclusive=1") != std::string::npos;
    }
  }
  got.preface = true;
  got.settings_seen = !got.settings.empty();
  // The log shows no order of frames; Chromium sends SETTINGS,
  // WINDOW_UPDATE, then HEADERS, as the log's receive order has them.
  got.frames_before_headers = {"SETTINGS", "WINDOW_UPDATE", "HEADERS"};
  got.streams.push_back(stream);
  return got;
}

// The capture reads as the browser's known first flight.
TEST(ChromiumCaptureTest, FirstFlightOfTheCapture) {
  auto chromium = chromiumFirstFlight();
  EXPECT_EQ(chromium.settings,
            (std::vector<std::pair<uint16_t, uint32_t>>{{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}}));
  EXPECT_EQ(chromium.connection_window_increment, 15663105u);
  ASSERT_EQ(chromium.streams.size(), 1u);
  EXPECT_EQ(chromium.streams[0].pseudo_headers, (std::vector<std::string>{":method", ":authority", ":scheme", ":path"}));
  EXPECT_EQ(testsupport::PriorityText(chromium.streams[0].priority), "excl=1 dep=0 weight=256");
}

class Http2FingerprintTest : public ::testing::TestWithParam<bool> {};

// The first flight is Chromium's: SETTINGS in its order, the connection window
// raised at once, then HEADERS. Every request of the connection carries
// Chrome's pseudo-header order and an exclusive priority of weight 256 on
// stream 0, even after the server said it ignores RFC 7540 priorities.
TEST_P(Http2FingerprintTest, FirstFlightAndEveryHeadersFollowTheProfile) {
  TestHttpsServer::Options opts;
  opts.no_rfc7540_priorities = GetParam();
  TestHttpsServer server(opts);
  server.SetHandler(echo);
  Transport t(TrustingSettings());
  for (const char* method : {"GET", "POST", "GET"}) {
    auto r = Fetch(t, SiteURL(server, "/r"), method, std::string(method) == "POST" ? "a=1" : "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->response.Proto, "HTTP/2.0");
    EXPECT_EQ(r->body, std::string(method) + " /r");
  }
  auto conns = server.Http2Connections();
  ASSERT_EQ(conns.size(), 1u) << "three requests, one connection";
  const auto& c = conns[0];
  const auto chromium = chromiumFirstFlight();
  auto diffs = testsupport::CompareFields(testsupport::Http2Fields(chromium), testsupport::Http2Fields(c));
  EXPECT_TRUE(diffs.empty()) << "Chromium vs ours:" << describe(diffs);

  const std::vector<std::string>& order = chromium.streams.at(0).pseudo_headers;
  ASSERT_EQ(c.streams.size(), 3u);
  for (size_t i = 0; i < c.streams.size(); ++i) {
    const auto& s = c.streams[i];
    EXPECT_EQ(s.stream_id, static_cast<int32_t>(2 * i + 1));
    EXPECT_EQ(testsupport::PriorityText(s.priority), "excl=1 dep=0 weight=256") << "stream " << s.stream_id;
    EXPECT_EQ(s.pseudo_headers, order) << "stream " << s.stream_id;
  }
  EXPECT_EQ(c.priority_frames, 0);
}

class IgnoringHandler : public H2Session::StreamHandler {
 public:
  void OnHeaders(int, types::Headers) override {}
  core::Error OnData(const char*, size_t) override { return core::Error(); }
  void OnClose(const core::Error&, bool, bool) override {}
};

// Frame types of client output after the connection preface.
std::vector<std::string> frameTypes(std::string_view out) {
  static const std::map<uint8_t, std::string> kNames = {
      {1, "HEADERS"}, {2, "PRIORITY"}, {4, "SETTINGS"}, {6, "PING"}, {8, "WINDOW_UPDATE"}};
  std::vector<std::string> types;
  out.remove_prefix(std::min<size_t>(24, out.size()));
  while (out.size() >= 9) {
    size_t len = size_t{static_cast<uint8_t>(out[0])} << 16 | size_t{static_cast<uint8_t>(out[1])} << 8 |
                 static_cast<uint8_t>(out[2]);
    uint8_t type = static_cast<uint8_t>(out[3]), flags = static_cast<uint8_t>(out[4]);
    auto it = kNames.find(type);
    std::string name = it == kNames.end() ? std::to_string(type) : it->second;
    types.push_back(type == 4 && (flags & 1) ? "SETTINGS_ACK" : name);
    out.remove_prefix(std::min(out.size(), 9 + len));
  }
  return types;
}

// However the transport's reads and writes interleave, a server SETTINGS
// that arrives before the first flight went out is acknowledged after it,
// as Chrome does, not between our SETTINGS and WINDOW_UPDATE.
TEST(Http2SessionOrderTest, ServerSettingsBeforeTheFirstFlightAreAcknowledgedAfterIt) {
  H2Session session(ChromeProfile());
  ASSERT_FALSE(session.Start());
  const char server_settings[] = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 100};
  ASSERT_FALSE(session.Receive(server_settings, sizeof(server_settings)));
  types::Headers headers;
  IgnoringHandler handler;
  auto id = session.Submit({"GET", "https", "localhost", "/", &headers}, "", &handler);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  std::string out;
  ASSERT_FALSE(session.TakeOutput(out));
  EXPECT_EQ(frameTypes(out), (std::vector<std::string>{"SETTINGS", "WINDOW_UPDATE", "HEADERS", "SETTINGS_ACK"}));
}

INSTANTIATE_TEST_SUITE_P(ServerPriorities, Http2FingerprintTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NoRfc7540Priorities" : "Default"; });

}  // namespace
}  // namespace corvane::httpclient
