/*
 * Converts a Stanza to and from bytes, applying the same size limit and version in both
 * directions, so what EncodeStanza returns also passes DecodeStanza's size and version checks.
 */
#include "e2ee/proto/stanza_codec.h"

namespace corvane::e2ee::proto {

using core::Error;
using core::Result;

const Error& ErrStanzaEmpty() {
  static const Error& e = Error::Sentinel("stanza is empty");
  return e;
}

const Error& ErrStanzaTooLarge() {
  static const Error& e = Error::Sentinel("stanza too large");
  return e;
}

const Error& ErrStanzaMalformed() {
  static const Error& e = Error::Sentinel("invalid stanza");
  return e;
}

const Error& ErrStanzaVersion() {
  static const Error& e = Error::Sentinel("unsupported stanza version");
  return e;
}

Result<core::Bytes> EncodeStanza(pb::wire::Stanza st) {
  st.set_version(kStanzaVersion);
  const size_t size = st.ByteSizeLong();
  // Checked before the buffer is allocated and before the size is narrowed to int; the limit of
  // 4194304 fits.
  if (size > kMaxStanzaSize) return ErrStanzaTooLarge();
  core::Bytes out(size);
  if (!st.SerializeToArray(out.data(), static_cast<int>(out.size()))) return ErrStanzaMalformed();
  return out;
}

Result<pb::wire::Stanza> DecodeStanza(std::span<const uint8_t> data) {
  if (data.empty()) return ErrStanzaEmpty();
  if (data.size() > kMaxStanzaSize) return ErrStanzaTooLarge();
  pb::wire::Stanza st;
  if (!st.ParseFromArray(data.data(), static_cast<int>(data.size()))) return ErrStanzaMalformed();
  // An absent version becomes 0, which is not 1, so it is refused by the same branch as a wrong
  // one.
  const uint32_t version = st.has_version() ? st.version() : 0;
  if (version != kStanzaVersion) {
    return Error::WithCause(fmt::format("unsupported stanza version {}", version), ErrStanzaVersion());
  }
  return st;
}

}  // namespace corvane::e2ee::proto
