/*
 * Checks the parts a connection is built from, without a network: cutting a stanza into chunks and
 * putting it together again, taking the host from a websocket URL, and refusing certificates. The
 * chunk tests run the cutter's output through the assembler and then feed the assembler broken
 * input.
 */
#include "e2ee/client/connection.h"

#include <gtest/gtest.h>

#include "e2ee/client/server_cert.h"
#include "e2ee/proto/stanza_codec.h"

namespace corvane::e2ee::client {
namespace {

TEST(ConnectionTest, ChunkingRoundTripsAndBoundsReassembly) {
  // The sizes sit around the limit: one byte, exactly full, one byte over, and several chunks with
  // a short last one.
  for (size_t size : {size_t{1}, kMaxChunkData, kMaxChunkData + 1, 3 * kMaxChunkData + 5}) {
    Bytes stanza(size);
    for (size_t i = 0; i < size; ++i) stanza[i] = static_cast<uint8_t>(i * 7);
    auto chunks = ChunkStanza(stanza);
    // Division rounding up: one byte over the limit gives 2 chunks, and the largest size gives 4.
    EXPECT_EQ(chunks.size(), (size + kMaxChunkData - 1) / kMaxChunkData);
    ChunkAssembler a;
    std::optional<Bytes> out;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].size(), 65535u - 16);
      auto r = a.Add(chunks[i]);
      ASSERT_TRUE(r.ok());
      // The stanza appears with the last chunk and not before.
      EXPECT_EQ(r->has_value(), i + 1 == chunks.size());
      if (r->has_value()) out = **r;
    }
    EXPECT_EQ(out, stanza);
  }
  // The first byte of a chunk is a flag: 1 announces more, 0 ends the stanza. The last case never
  // ends, so the number of chunks has to be limited.
  struct Case {
    std::vector<Bytes> chunks;
    const char* err;
  } cases[] = {
      {{{}}, "empty chunk"},
      {{{2, 1}}, "bad chunk flag 2"},
      {{{0}}, "empty stanza"},
      {std::vector<Bytes>(65, Bytes{1, 9}), "too many chunks in one stanza"},
  };
  for (const auto& tc : cases) {
    ChunkAssembler a;
    core::Error err;
    for (const auto& c : tc.chunks) {
      auto r = a.Add(c);
      if (!r.ok()) {
        err = r.error();
        break;
      }
    }
    EXPECT_EQ(err.Text(), tc.err);
  }
}

TEST(ConnectionTest, WebsocketHost) {
  // The host comes back in lower case without the port, and an IPv6 address without its brackets.
  EXPECT_EQ(*WebsocketHost("wss://Chat.Example:443/ws/chat"), "chat.example");
  EXPECT_EQ(*WebsocketHost("wss://127.0.0.1/ws"), "127.0.0.1");
  EXPECT_EQ(*WebsocketHost("wss://[::1]:8443/ws"), "::1");
  EXPECT_EQ(WebsocketHost("ws://chat/ws").error().Text(), "e2ee websocket URL must use wss");
  EXPECT_EQ(WebsocketHost("wss://u:p@chat/ws").error().Text(), "e2ee websocket URL must not carry user information");
  EXPECT_EQ(WebsocketHost("wss:///ws").error().Text(), "invalid e2ee websocket URL");
}

TEST(ConnectionTest, CertificateVerificationNeedsARoot) {
  pb::wire::NoiseCertificate cert;
  const Bytes key(32, 1);
  EXPECT_EQ(VerifyServerCertificate(cert, ServerTrust{}, key, "h", 0).Text(), "no E2EE server trust root configured");
  // A root that is present but unusable gets past the first check, so the certificate's own errors
  // become visible.
  ServerTrust junk{{Bytes{1, 2, 3}}};
  EXPECT_EQ(VerifyServerCertificate(cert, junk, key, "h", 0).Text(),
            "untrusted E2EE server certificate: certificate incomplete");
  cert.set_details("x");
  cert.set_signature(std::string(1025, 's'));
  EXPECT_EQ(VerifyServerCertificate(cert, junk, key, "h", 0).Text(),
            "untrusted E2EE server certificate: signature too long");
}

}  // namespace
}  // namespace corvane::e2ee::client
