// Device lists: the server's answer for one user, checked before use.
//
// A list is used only when its signedList parses as a
// SignedICDCIdentityList whose signature (XEdDSA by
// devices[signingDeviceIndex]) verifies, every entry's identity key is
// among the signed devices and no two entries share one, there are 1..16
// entries, and its seq is not lower than one already accepted for the
// user (no rollback; the caller keeps the seq it accepted).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/result.h"
#include "e2ee/jid.h"
#include "e2ee/keys.h"
#include "e2ee/proto/stanza.pb.h"

namespace corvane::e2ee::client {

inline constexpr size_t kMaxDevicesPerUser = 16;

struct VerifiedDeviceList {
  JID user;
  int32_t seq = 0;
  std::map<uint16_t, Key32> devices;  // device number -> identity key
};

// Checks `ud` (see the top) against the seq already accepted for its user
// (none: any). Errors: "device list for %s does not verify" with the
// reason as cause.
core::Result<VerifiedDeviceList> VerifyDeviceList(const pb::wire::UserDevices& ud,
                                                  std::optional<int32_t> accepted_seq);

}  // namespace corvane::e2ee::client
