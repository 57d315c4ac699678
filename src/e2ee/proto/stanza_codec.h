// The stanza codec: one Stanza of our wire (stanza.proto) to and from the
// bytes of a reassembled stanza.
//
// Both directions enforce the envelope's rules: at most kMaxStanzaSize
// bytes, version kStanzaVersion. Decoding refuses a stanza with another
// version or none before anything else of it is used. Which body is set is
// the caller's business (an unknown body reads as BODY_NOT_SET).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base64.h"
#include "core/result.h"
#include "e2ee/proto/stanza.pb.h"

namespace corvane::e2ee::proto {

inline constexpr uint32_t kStanzaVersion = 1;
inline constexpr size_t kMaxStanzaSize = 4 * 1024 * 1024;

// "stanza is empty"
const core::Error& ErrStanzaEmpty();
// "stanza too large"
const core::Error& ErrStanzaTooLarge();
// "invalid stanza"
const core::Error& ErrStanzaMalformed();
// "unsupported stanza version" (the returned error names the version and
// has this sentinel as its cause)
const core::Error& ErrStanzaVersion();

// Serialises `st` with its version set to kStanzaVersion (whatever it held).
core::Result<core::Bytes> EncodeStanza(pb::wire::Stanza st);

// Parses one stanza. Errors: ErrStanzaEmpty, ErrStanzaTooLarge,
// ErrStanzaMalformed, or "unsupported stanza version %d" (absent reads 0).
core::Result<pb::wire::Stanza> DecodeStanza(std::span<const uint8_t> data);

}  // namespace corvane::e2ee::proto
