/*
 * Turns the answer of an identity fetch into the pieces of a registration request. Decoded keys go
 * through PlanIdentityList, which settles their order, the signer's position and the sequence
 * number; the plan is then serialised, and those bytes are wrapped together with a signature made
 * elsewhere. RegisterForm takes the finished list and the separately computed hash as arguments.
 * No state is kept between calls, so the caller carries each result to the next step.
 */
#include "corvane/e2eereg/icdc.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/big_endian.h"
#include "e2ee/crypto/hash.h"
#include "e2ee/device_data.h"
#include "e2ee/proto/icdc.pb.h"

namespace corvane::e2eereg {

core::Result<std::vector<e2ee::Key32>> DeviceIdentityBytes(const ICDCFetchResponse& r) {
  // Exactly 256 identities pass; 257 fail before the reserve.
  if (r.device_identities.size() > kMaxDeviceIdentities)
    return core::Error::Format("too many device identities ({})", r.device_identities.size());
  std::vector<e2ee::Key32> out;
  out.reserve(r.device_identities.size());
  for (const std::string& text : r.device_identities) {
    auto bytes = core::Base64URLDecode(text);
    if (!bytes.ok()) return bytes.error();
    // The copy below writes as many bytes as were decoded, so the length must match the fixed-size
    // key first. 43 unpadded characters decode to 32 bytes and pass; 42 give 31 and fail.
    if (bytes->size() != 32) return core::Error::New("device identity is not 32 bytes long");
    e2ee::Key32 k;
    std::copy(bytes->begin(), bytes->end(), k.begin());
    out.push_back(k);
  }
  return out;
}

std::array<uint8_t, kIdentitiesHashSize> calculateIdentitiesHash(std::vector<e2ee::Key32> identities) {
  // Sorting makes the hash independent of the order of the list. The parameter is a copy, so the
  // caller's list keeps the order its signing index refers to.
  std::sort(identities.begin(), identities.end());
  e2ee::crypto::Sha256Hasher h;
  for (const auto& k : identities) h.Update(k);
  const e2ee::crypto::Digest32 d = h.Final();
  std::array<uint8_t, kIdentitiesHashSize> out;
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

IdentityListPlan PlanIdentityList(std::vector<e2ee::Key32> identities, const e2ee::Key32& own, int64_t icdc_seq) {
  IdentityListPlan plan;
  plan.seq = icdc_seq;
  auto it = std::find(identities.begin(), identities.end(), own);
  if (it != identities.end()) {
    plan.signing_index = it - identities.begin();
  } else {
    // With three fetched keys, ours absent and icdc_seq 7, the plan holds four devices,
    // signing_index 3 and seq 8. Had ours been the third, it would hold three devices, index 2 and
    // seq 7.
    identities.push_back(own);
    plan.signing_index = static_cast<int64_t>(identities.size()) - 1;
    // At the largest value the sequence number cannot grow; marshalling
    // refuses it as out of range.
    plan.seq = icdc_seq < std::numeric_limits<int64_t>::max() ? icdc_seq + 1 : icdc_seq;
  }
  plan.devices = std::move(identities);
  return plan;
}

namespace {
bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}
}  // namespace

core::Result<std::string> MarshalIdentityList(const IdentityListPlan& plan, int64_t timestamp) {
  // Checked before the casts below, which would otherwise narrow silently: 2147483647 passes,
  // 2147483648 is refused.
  if (!fitsInt32(plan.seq)) return core::Error::Format("icdc_seq {} out of range", plan.seq);
  if (!fitsInt32(plan.signing_index)) return core::Error::Format("signing index {} out of range", plan.signing_index);
  e2ee::pb::ICDCIdentityList list;
  list.set_seq(static_cast<int32_t>(plan.seq));
  list.set_timestamp(timestamp);
  // Devices keep the plan's order, since the signing index counts into it.
  for (const auto& k : plan.devices) list.add_devices(reinterpret_cast<const char*>(k.data()), k.size());
  list.set_signingdeviceindex(static_cast<int32_t>(plan.signing_index));
  std::string out;
  if (!list.SerializeToString(&out)) return core::Error::New("serialisation failed");
  return out;
}

core::Result<std::string> MarshalSignedIdentityList(const std::string& details, const e2ee::Signature64& signature) {
  e2ee::pb::SignedICDCIdentityList signed_list;
  // The details go in as the very bytes given, not parsed and rebuilt, so a signature over them
  // still matches.
  signed_list.set_details(details);
  signed_list.set_signature(reinterpret_cast<const char*>(signature.data()), signature.size());
  std::string out;
  if (!signed_list.SerializeToString(&out)) return core::Error::New("serialisation failed");
  return out;
}

std::map<std::string, std::string> FetchForm(int64_t fbid, const std::string& cat, int64_t app_id,
                                             const e2ee::UUID& uuid) {
  return {
      {"fbid", std::to_string(fbid)},
      {"fb_cat", cat},
      {"app_id", std::to_string(app_id)},
      {"device_id", e2ee::FormatUUID(uuid)},
  };
}

std::map<std::string, std::string> RegisterForm(int64_t fbid, const std::string& cat, int64_t app_id,
                                                const e2ee::UUID& uuid, const RegistrationKeys& keys,
                                                const std::string& signed_list, int64_t timestamp, int64_t seq,
                                                const std::array<uint8_t, kIdentitiesHashSize>& ihash) {
  auto b64 = [](const auto& bytes) { return core::Base64Encode(bytes.data(), bytes.size()); };
  std::map<std::string, std::string> form = FetchForm(fbid, cat, app_id, uuid);
  const std::array<uint8_t, 1> key_type{kCurve25519KeyType};
  // Integers are encoded as fixed-width big-endian bytes, not as decimal text: registration id 1
  // becomes four bytes, "AAAAAQ==", while signed pre-key id 1 below becomes three, "AAAB".
  form["e_regid"] = b64(core::PutUint32BE(keys.registration_id));
  form["e_keytype"] = b64(key_type);
  form["e_ident"] = b64(keys.identity);
  form["e_skey_id"] = b64(core::PutUint24BE(keys.signed_pre_key_id));
  form["e_skey_val"] = b64(keys.signed_pre_key);
  form["e_skey_sig"] = b64(keys.signed_pre_key_signature);
  form["icdc_list"] = core::Base64Encode(signed_list);
  // Nothing here compares the time and sequence number with those inside signed_list; the caller
  // must pass the same values.
  form["icdc_ts"] = std::to_string(timestamp);
  form["icdc_seq"] = std::to_string(seq);
  form["ihash"] = b64(ihash);
  return form;
}

}  // namespace corvane::e2eereg
