// The E2EE device registration's records and pure steps: the answers of
// the ICDC fetch and register endpoints and of the "MAWCatQuery" GraphQL
// query, the identity list the registering device signs, the identities
// hash and the two request forms.
//
// The web client (corvane/client) does the requests and owns the state;
// everything here is a function of its arguments, so the parsers of the
// answers can be fuzzed and the forms checked without a server.
//
// Thread-safety: pure functions and plain records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "corvane/types/error_response.h"
#include "corvane/types/scheduler_config.h"
#include "e2ee/device.h"
#include "e2ee/keys.h"

namespace corvane::e2eereg {

// The fixed web identity of every registration request and login payload,
// whatever browser identity the HTTP layer presents.
inline constexpr std::string_view kWebUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";
static_assert(kWebUserAgent.size() == 101);

// The key type byte of a Curve25519 key (`e_keytype`).
inline constexpr uint8_t kCurve25519KeyType = 5;
// Bytes of the identities hash (`ihash`).
inline constexpr size_t kIdentitiesHashSize = 10;
// The most identities an ICDC fetch answer may list; the list is signed
// and sent back whole, so its size is bounded before anything is copied.
inline constexpr size_t kMaxDeviceIdentities = 256;

struct ICDCFetchResponse {
  std::vector<std::string> device_identities;  // URL-safe unpadded Base64, 32 bytes each
  int64_t icdc_seq = 0;
  int64_t status = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using T = ICDCFetchResponse;
    return std::make_tuple(JsonField("device_identities", &T::device_identities),
                           JsonField("icdc_seq", &T::icdc_seq), JsonField("status", &T::status));
  }
};

struct ICDCRegisterResponse {
  bool icdc_success = false;
  std::string product;
  int64_t status = 0;  // 200: registered
  std::string type;
  int64_t wa_device_id = 0;  // the new device number
  static constexpr auto JsonFields() {
    using core::JsonField;
    using T = ICDCRegisterResponse;
    return std::make_tuple(JsonField("icdc_success", &T::icdc_success), JsonField("product", &T::product),
                           JsonField("status", &T::status), JsonField("type", &T::type),
                           JsonField("wa_device_id", &T::wa_device_id));
  }
};

struct CATData {
  std::optional<types::CryptoAuthToken> secure_message_over_wa_cat_query;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        core::JsonField("secure_message_over_wa_cat_query", &CATData::secure_message_over_wa_cat_query));
  }
};

struct CATExtensions {
  bool is_final = false;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("is_final", &CATExtensions::is_final)); }
};

// The answer of "MAWCatQuery": the error members at the top level.
struct CATAnswer : types::ErrorResponse {
  int64_t ar = 0;  // "__ar"
  std::string lid;
  std::optional<CATData> data;
  std::optional<CATExtensions> extensions;

  // The token of the answer; empty when it carries none.
  const types::CryptoAuthToken* Token() const {
    return data && data->secure_message_over_wa_cat_query ? &*data->secure_message_over_wa_cat_query : nullptr;
  }

  static constexpr auto JsonFields() {
    using core::JsonField;
    using T = CATAnswer;
    return std::tuple_cat(types::ErrorResponse::JsonFields(),
                          std::make_tuple(JsonField("__ar", &T::ar), JsonField("lid", &T::lid),
                                          JsonField("data", &T::data), JsonField("extensions", &T::extensions)));
  }
};

// The identities of a fetch answer as 32-byte keys: each decoded from
// URL-safe unpadded Base64 (a decode failure is returned), each exactly 32
// bytes ("device identity is not 32 bytes long"), at most
// kMaxDeviceIdentities of them.
core::Result<std::vector<e2ee::Key32>> DeviceIdentityBytes(const ICDCFetchResponse& r);

// The first 10 bytes of the SHA-256 digest of the identities sorted in
// ascending byte order and concatenated.
std::array<uint8_t, kIdentitiesHashSize> calculateIdentitiesHash(std::vector<e2ee::Key32> identities);

// The list the registering device signs: the fetched identities with its
// own key appended when it was absent (and the sequence number one higher),
// and the position of its key.
struct IdentityListPlan {
  std::vector<e2ee::Key32> devices;
  int64_t signing_index = 0;
  int64_t seq = 0;
};
IdentityListPlan PlanIdentityList(std::vector<e2ee::Key32> identities, const e2ee::Key32& own, int64_t icdc_seq);

// The serialised ICDCIdentityList of the plan at `timestamp` (Unix
// seconds). A sequence number or index outside the 32-bit field fails.
core::Result<std::string> MarshalIdentityList(const IdentityListPlan& plan, int64_t timestamp);
// The serialised SignedICDCIdentityList.
core::Result<std::string> MarshalSignedIdentityList(const std::string& details, const e2ee::Signature64& signature);

// What registration sends of the device.
struct RegistrationKeys {
  uint32_t registration_id = 0;
  e2ee::Key32 identity{};
  uint32_t signed_pre_key_id = 0;
  e2ee::Key32 signed_pre_key{};
  e2ee::Signature64 signed_pre_key_signature{};
};

// The fetch form: fbid, fb_cat, app_id, device_id.
std::map<std::string, std::string> FetchForm(int64_t fbid, const std::string& cat, int64_t app_id,
                                             const e2ee::UUID& uuid);
// The register form: the fetch form and the device's keys, the signed
// list, its time and sequence number, and the identities hash, every
// Base64 value padded standard Base64.
std::map<std::string, std::string> RegisterForm(int64_t fbid, const std::string& cat, int64_t app_id,
                                                const e2ee::UUID& uuid, const RegistrationKeys& keys,
                                                const std::string& signed_list, int64_t timestamp, int64_t seq,
                                                const std::array<uint8_t, kIdentitiesHashSize>& ihash);

}  // namespace corvane::e2eereg
