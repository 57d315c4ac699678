// The SubProtocol codec: a nested message carried as bytes with the
// version of its schema (WACommon.SubProtocol).
//
// Decoding checks the version before it parses anything, so a payload of
// another schema version is never read as this one. Every SubProtocol
// version this project writes is 1 (kSubProtocolVersion).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

#include <google/protobuf/message_lite.h>

#include "core/result.h"
#include "e2ee/proto/wa_common.pb.h"

namespace corvane::e2ee::proto {

inline constexpr int32_t kSubProtocolVersion = 1;

// "subprotocol has no payload"
const core::Error& ErrSubProtocolNoPayload();
// "invalid subprotocol payload"
const core::Error& ErrSubProtocolPayload();
// "unsupported subprotocol version" (the returned error names the versions
// and has this sentinel as its cause)
const core::Error& ErrSubProtocolVersion();

// Serialises `msg` into a SubProtocol with `version`.
core::Result<pb::WACommon::SubProtocol> EncodeSubProtocol(const google::protobuf::MessageLite& msg,
                                                          int32_t version = kSubProtocolVersion);

// Parses `sp.payload` into `out` when `sp.version` is `want_version`.
// Fails with "unsupported subprotocol version %d (want %d)" (version absent
// reads as 0), ErrSubProtocolNoPayload, or ErrSubProtocolPayload; `out` is
// cleared first and left cleared on failure.
core::Error DecodeSubProtocol(const pb::WACommon::SubProtocol& sp, google::protobuf::MessageLite& out,
                              int32_t want_version = kSubProtocolVersion);

// The typed form of DecodeSubProtocol.
template <typename T>
core::Result<T> DecodeSubProtocolAs(const pb::WACommon::SubProtocol& sp, int32_t want_version = kSubProtocolVersion) {
  T out;
  if (core::Error e = DecodeSubProtocol(sp, out, want_version)) return e;
  return out;
}

}  // namespace corvane::e2ee::proto
