/*
 * Wraps a protobuf message as versioned bytes and unwraps it again, with the version compared
 * before the payload is parsed.
 */
#include "e2ee/proto/subprotocol.h"

namespace corvane::e2ee::proto {

using core::Error;

const Error& ErrSubProtocolNoPayload() {
  static const Error& e = Error::Sentinel("subprotocol has no payload");
  return e;
}

const Error& ErrSubProtocolPayload() {
  static const Error& e = Error::Sentinel("invalid subprotocol payload");
  return e;
}

const Error& ErrSubProtocolVersion() {
  static const Error& e = Error::Sentinel("unsupported subprotocol version");
  return e;
}

core::Result<pb::WACommon::SubProtocol> EncodeSubProtocol(const google::protobuf::MessageLite& msg, int32_t version) {
  pb::WACommon::SubProtocol sp;
  if (!msg.SerializeToString(sp.mutable_payload())) {
    return Error::New("cannot serialise subprotocol payload");
  }
  sp.set_version(version);
  return sp;
}

Error DecodeSubProtocol(const pb::WACommon::SubProtocol& sp, google::protobuf::MessageLite& out,
                        int32_t want_version) {
  // Clearing comes before the checks, so an early return cannot leave the caller with fields from
  // a previous use.
  out.Clear();
  const int32_t got = sp.has_version() ? sp.version() : 0;
  if (got != want_version) {
    return Error::WithCause(fmt::format("unsupported subprotocol version {} (want {})", got, want_version),
                            ErrSubProtocolVersion());
  }
  // Tests presence, not length: a payload that is present but empty still goes to the parser.
  if (!sp.has_payload()) return ErrSubProtocolNoPayload();
  if (!out.ParseFromString(sp.payload())) {
    // A failed parse can leave some fields already filled in, so they are dropped here.
    out.Clear();
    return ErrSubProtocolPayload();
  }
  return Error();
}

}  // namespace corvane::e2ee::proto
