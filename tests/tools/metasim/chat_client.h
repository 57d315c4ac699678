// A strict E2EE test client for the simulator's chat server: it dials
// "/ws/chat", runs the handshake as initiator (the E2EE layer's Noise, so
// that what is tested is the server), checks the server's certificate, and
// sends and reads chunked stanzas. Each step can be bent to commit a
// violation on purpose.
//
// Thread-safety: one test thread; a reader thread of its own feeds Next().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/sync.h"
#include "e2ee/keys.h"
#include "corvane/dgw/ws_conn.h"
#include "e2ee/noise/handshake_state.h"
#include "e2ee/proto/client_payload.pb.h"
#include "e2ee/proto/stanza.pb.h"
#include "metasim/sim_device.h"
#include "metasim/simulator.h"

namespace corvane::metasim::testing {

namespace wire = e2ee::pb::wire;

// A device of the account, registered with the simulator as a client
// device: its Signal party (to decrypt what friends send) and noise key.
struct TestDevice {
  std::unique_ptr<SimDevice> signal;
  e2ee::Key32 noise_priv{};
  uint32_t number = 0;
};
TestDevice RegisterTestDevice(Simulator& sim);

// The ClientPayload of the login, with every value the protocol wants.
e2ee::pb::ClientPayload GoodPayload(const TestDevice& d, const std::string& cat);

class ChatClient {
 public:
  ~ChatClient();
  // Dials the simulator's chat websocket.
  static core::Result<std::unique_ptr<ChatClient>> Dial(Simulator& sim);

  // The handshake up to message 2 (first message = `prologue` + message 1),
  // checking the certificate against the simulator's CA; the handshake
  // hash the proof signs.
  core::Result<std::string> Hello(const e2ee::Key32& noise_priv, std::string prologue = std::string(kChatPrologue));
  // Message 3 with `finish`, then the first stanza (the LoginResult).
  core::Result<wire::Stanza> Finish(const wire::ClientFinish& finish);
  // Hello and Finish with a good payload and proof.
  core::Result<wire::Stanza> Login(const TestDevice& d, const std::string& cat);

  // A stanza in chunks of at most `chunk` data bytes.
  core::Error Send(const wire::Stanza& s, size_t chunk = 65518);
  // A request: version 1 and the next id.
  core::Error Request(wire::Stanza s);
  core::Error SendRaw(const std::string& bytes, bool binary = true);
  core::Error SendEncrypted(const std::string& chunk);
  // The next stanza, or an error on close or after `timeout`.
  core::Result<wire::Stanza> Next(core::Duration timeout = std::chrono::seconds(10));
  // The next stanza with this body, skipping others (kept in Skipped()).
  core::Result<wire::Stanza> NextOf(wire::Stanza::BodyCase body, core::Duration timeout = std::chrono::seconds(10));
  // The server's close status, once the connection ended.
  std::optional<uint16_t> WaitClosed(core::Duration timeout = std::chrono::seconds(10));
  void Abort();
  uint64_t LastRequestID() const { return next_id_ - 1; }

 private:
  ChatClient() = default;
  core::Result<std::string> nextRaw(core::Duration timeout);

  std::shared_ptr<dgw::WsConnection> ws_;
  std::thread reader_;
  core::BoundedQueue<std::string> in_{4096};
  std::atomic<int> close_status_{-1};
  core::Event closed_;
  std::optional<e2ee::noise::HandshakeState> hs_;
  std::optional<e2ee::noise::TransportCiphers> t_;
  uint64_t next_id_ = 1;
};

}  // namespace corvane::metasim::testing
