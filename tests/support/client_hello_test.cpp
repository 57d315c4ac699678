// The ClientHello decoder on captured hellos of Chromium, a BoringSSL client
// with the browser profile and libcurl on OpenSSL: every field as a
// byte-by-byte reading of the records gives it.
#include "support/client_hello.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvane::testsupport {
namespace {

constexpr uint16_t G = 0x0a0a;  // stands for "any GREASE value" in the tables below

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/tls/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// GREASE values differ per connection; the tables write each as G.
std::vector<uint16_t> greaseAsG(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out;
  for (uint16_t x : v) out.push_back(IsGrease(x) ? G : x);
  return out;
}

struct Capture {
  const char* file;
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> groups;
  std::vector<std::pair<uint16_t, size_t>> key_shares;
  std::vector<uint16_t> sigalgs;
  std::vector<uint16_t> versions;
  uint16_t alps_codepoint;
  std::vector<uint8_t> point_formats;
  std::string sni;
  size_t ech_len;
  size_t padding_len;
};

const std::vector<uint16_t> kChromeCiphers = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                              0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kProfileSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kChromeSigalgs = {G,      0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                                              0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

TEST(ClientHelloDecoderTest, CapturedHellos) {
  const Capture cases[] = {
      {"chromium156.bin.0", kChromeCiphers,
       {G, 16, 35, 65037, 51, 13, 65281, 45, 17613, 10, 11, 5, 0, 23, 43, 18, 51764, 27, G},
       {G, 4588, 29, 23, 24}, {{G, 1}, {4588, 1216}, {29, 32}}, kChromeSigalgs, {G, 0x0304, 0x0303}, 17613, {0},
       "www.example.com", 186, 0},
      {"chromium156.bin.1", kChromeCiphers,
       {G, 51, 35, 17613, 23, 5, 0, 13, 18, 65281, 27, 11, 45, 43, 51764, 65037, 10, 16, G},
       {G, 4588, 29, 23, 24}, {{G, 1}, {4588, 1216}, {29, 32}}, kChromeSigalgs, {G, 0x0304, 0x0303}, 17613, {0},
       "www.example.com", 250, 0},
      {"debian-boringssl-chrome-profile.bin", kChromeCiphers,
       {G, 43, 35, 18, 10, 16, 65037, 65281, 13, 0, 27, 45, 5, 11, 17513, 23, 51, G},
       {G, 29, 23, 24}, {{G, 1}, {29, 32}}, kProfileSigalgs, {G, 0x0304, 0x0303}, 17513, {0}, "www.example.com", 282,
       0},
      {"current-openssl-libcurl.bin",
       {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
        0x0035, 0x00ff},
       {0, 11, 10, 5, 16, 23, 49, 13, 43, 45, 51, 21}, {29, 23, 24}, {{29, 32}}, kProfileSigalgs, {0x0304, 0x0303}, 0,
       {0, 1, 2}, "localhost", 0, 247},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string rec = readFixture(c.file);
    ASSERT_FALSE(rec.empty());
    ClientHelloInfo h = ParseClientHelloRecord(rec);
    ASSERT_TRUE(h.complete);
    EXPECT_EQ(h.legacy_version, 0x0303);
    EXPECT_EQ(h.session_id_len, 32u);
    EXPECT_EQ(greaseAsG(h.ciphers), c.ciphers);
    EXPECT_EQ(h.compression, std::vector<uint8_t>{0});
    EXPECT_EQ(greaseAsG(h.extensions), c.extensions);
    EXPECT_EQ(greaseAsG(h.groups), c.groups);
    std::vector<std::pair<uint16_t, size_t>> shares;
    for (auto [g, n] : h.key_shares) shares.emplace_back(IsGrease(g) ? G : g, n);
    EXPECT_EQ(shares, c.key_shares);
    EXPECT_EQ(greaseAsG(h.sigalgs), c.sigalgs);
    EXPECT_EQ(greaseAsG(h.versions), c.versions);
    EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(h.alps_codepoint, c.alps_codepoint);
    EXPECT_EQ(h.alps, c.alps_codepoint ? std::vector<std::string>{"h2"} : std::vector<std::string>{});
    EXPECT_EQ(h.point_formats, c.point_formats);
    EXPECT_EQ(h.psk_modes, std::vector<uint8_t>{1});
    EXPECT_EQ(h.sni, c.sni);
    EXPECT_EQ(h.extension_bodies[5], std::string("\x01\x00\x00\x00\x00", 5));  // OCSP status_request
    if (c.ech_len) {
      EXPECT_EQ(h.cert_compression, std::vector<uint16_t>{2});  // brotli
      EXPECT_EQ(h.extension_bodies[65037].size(), c.ech_len);
      EXPECT_EQ(h.extension_bodies[65281], std::string(1, '\0'));
      // A GREASE extension first with an empty body, another last with one byte.
      EXPECT_EQ(h.extension_bodies[h.extensions.front()].size(), 0u);
      EXPECT_EQ(h.extension_bodies[h.extensions.back()].size(), 1u);
    }
    if (c.padding_len) {
      EXPECT_EQ(h.extension_bodies[21].size(), c.padding_len);
    }
  }
}

// What compare_hellos.py reports for these captures: two Chromium
// connections differ only in what is per connection anyway, and the
// BoringSSL profile differs from Chromium only where the library cannot
// follow (post-quantum group, ALPS code point, ML-DSA and GREASE signature
// algorithms, trust_anchors).
TEST(ClientHelloDecoderTest, FieldComparisonMatchesTheReferenceTool) {
  Fields chrome0 = HelloFields(ParseClientHelloRecord(readFixture("chromium156.bin.0")));
  Fields chrome1 = HelloFields(ParseClientHelloRecord(readFixture("chromium156.bin.1")));
  Fields profile = HelloFields(ParseClientHelloRecord(readFixture("debian-boringssl-chrome-profile.bin")));
  EXPECT_TRUE(CompareFields(chrome0, chrome1).empty());

  std::vector<std::string> differing;
  for (const auto& d : CompareFields(chrome0, profile)) differing.push_back(d.field);
  EXPECT_EQ(differing, (std::vector<std::string>{"groups", "key_share", "sigalgs", "alps", "trust_anchors(0xca34)",
                                                  "extension_set"}));
  Fields curl = HelloFields(ParseClientHelloRecord(readFixture("current-openssl-libcurl.bin")));
  EXPECT_GE(CompareFields(chrome0, curl).size(), 12u);
}

TEST(ClientHelloDecoderTest, TruncatedOrForeignInputIsIncomplete) {
  std::string rec = readFixture("debian-boringssl-chrome-profile.bin");
  ASSERT_GT(rec.size(), 100u);
  for (size_t cut : {size_t{0}, size_t{3}, size_t{9}, size_t{60}, rec.size() - 1}) {
    EXPECT_FALSE(ParseClientHelloRecord(rec.substr(0, cut)).complete) << cut;
  }
  // The message body alone, cut inside the extensions.
  EXPECT_FALSE(ParseClientHello(rec.substr(9, rec.size() - 20)).complete);
  std::string alert = rec;
  alert[0] = 21;
  EXPECT_FALSE(ParseClientHelloRecord(alert).complete);
}

}  // namespace
}  // namespace corvane::testsupport
