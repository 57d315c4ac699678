// What a delivery carries, decoded: the checks on a messageDelivery's
// fields, the padding of a Signal plaintext, the DevicePlaintext, the
// MessageApplication and its application message, and the dedupe key K of
// a delivery. Every input here comes from the server or a peer.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/base64.h"
#include "core/result.h"
#include "e2ee/client/events.h"
#include "e2ee/jid.h"
#include "e2ee/proto/stanza.pb.h"

namespace corvane::e2ee::client {

using core::Bytes;

inline constexpr size_t kMaxMessageID = 128;
inline constexpr size_t kMaxApplication = 65536;
inline constexpr size_t kMaxPairwiseCiphertext = 70000;

// Removes the padding (N bytes of value N, 1 <= N <= 16). Errors: "empty
// plaintext", "invalid padding".
core::Result<Bytes> Unpad(std::span<const uint8_t> padded);
// Appends N = 1 + (random_byte mod 16) bytes of value N.
Bytes Pad(std::span<const uint8_t> plaintext, uint8_t random_byte);

// Unpads and parses a DevicePlaintext of version 1.
core::Result<pb::wire::DevicePlaintext> DecodeDevicePlaintext(std::span<const uint8_t> padded);

struct DecodedApplication {
  pb::MessageApplication envelope;
  ApplicationMessage application;
};
// Decodes DevicePlaintext.application: the MessageApplication (version 1,
// at most kMaxApplication bytes) and the application message its payload
// names (ConsumerApplication or Armadillo, version 1; any other kind is
// OtherApplication).
core::Result<DecodedApplication> DecodeApplication(const pb::WACommon::SubProtocol& sp);

// A messageDelivery whose fields passed the checks.
struct CheckedDelivery {
  JID sender;  // a device JID
  JID chat;    // the server's chat (used for groups only)
  std::string message_id;
  std::optional<int> pairwise_type;  // libsignal's type: 2 MSG, 3 PKMSG
};
// Checks bounds, ids and JIDs ("malformed delivery: <why>").
core::Result<CheckedDelivery> CheckDelivery(const pb::wire::MessageDelivery& d);

// K of the no-loss rule: SHA-256 over "corvane-e2ee delivery" 0x00, the
// sender device JID text, 0x00, messageID, 0x00, SHA-256(type byte ||
// pairwise ciphertext), SHA-256(group ciphertext).
std::string DeliveryKey(const pb::wire::MessageDelivery& d);

// True for 1..128 printable ASCII bytes.
bool ValidMessageID(std::string_view id);

}  // namespace corvane::e2ee::client
