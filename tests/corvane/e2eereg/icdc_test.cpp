/*
 * Pins down, with fixed inputs and exact expected values, how device identities are decoded,
 * hashed, listed and signed for, and how the register and fetch forms and JSON answers look.
 * Repeated-byte keys keep the expected results easy to work out by hand. The tests share no state
 * and can run in any order. In the list test a plan goes straight into marshalling and is parsed
 * back, so both steps are checked against the same expected numbers.
 */
#include "corvane/e2eereg/icdc.h"

#include <gmock/gmock.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "e2ee/proto/icdc.pb.h"

namespace corvane::e2eereg {
namespace {

e2ee::Key32 keyOf(uint8_t b) {
  e2ee::Key32 k;
  k.fill(b);
  return k;
}

std::string urlB64(size_t n, uint8_t fill) {
  std::vector<uint8_t> b(n, fill);
  return core::Base64URLEncode(b.data(), b.size());
}

TEST(ICDCTest, TheWebIdentityIsFixed) {
  EXPECT_EQ(kWebUserAgent.size(), 101u);
  EXPECT_EQ(kWebUserAgent,
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");
}

TEST(ICDCTest, DeviceIdentityBytes) {
  ICDCFetchResponse r;
  // Bytes of 0xfb encode to '-' and '_' in the URL alphabet, so this entry also covers the two
  // characters that differ from standard base64.
  r.device_identities = {urlB64(32, 1), urlB64(32, 0xfb)};
  auto keys = DeviceIdentityBytes(r);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(*keys, (std::vector<e2ee::Key32>{keyOf(1), keyOf(0xfb)}));

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {urlB64(33, 3), "device identity is not 32 bytes long"},
      {urlB64(31, 3), "device identity is not 32 bytes long"},
      {urlB64(32, 3) + "=", ""},  // padding refused by the decoder
      {core::Base64Encode(std::vector<uint8_t>(32, 0xfb)), ""},  // standard alphabet refused
  };
  for (const Case& tc : cases) {
    // The valid first entry shows that one bad identity fails the whole call instead of being
    // dropped from the result.
    r.device_identities = {urlB64(32, 1), tc.text};
    auto bad = DeviceIdentityBytes(r);
    ASSERT_FALSE(bad.ok()) << tc.text;
    // An empty error means that only the failure matters and its wording is not pinned.
    if (!tc.error.empty()) {
      EXPECT_EQ(bad.error().Text(), tc.error);
    }
  }
  r.device_identities.assign(kMaxDeviceIdentities + 1, urlB64(32, 1));
  EXPECT_FALSE(DeviceIdentityBytes(r).ok());
}

TEST(ICDCTest, IdentitiesHashSortsThenTakesTenBytes) {
  // Deliberately out of order: the expected digest is taken over the keys joined as 1, 5, 9, so
  // hashing in input order would not match.
  std::vector<e2ee::Key32> keys = {keyOf(9), keyOf(1), keyOf(5)};
  std::string sorted;
  for (uint8_t b : {1, 5, 9}) sorted += std::string(32, static_cast<char>(b));
  uint8_t want[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(sorted.data()), sorted.size(), want);
  auto h = calculateIdentitiesHash(keys);
  EXPECT_EQ(h.size(), 10u);
  // Only the length of h is compared, so this checks that the result is the first 10 of the 32
  // digest bytes.
  EXPECT_TRUE(std::equal(h.begin(), h.end(), want));
}

TEST(ICDCTest, ListPlanAndSequenceRule) {
  struct Case {
    const char* name;
    std::vector<e2ee::Key32> listed;
    int64_t seq;
    size_t devices;
    int64_t index;
    int64_t want_seq;
  };
  const e2ee::Key32 own = keyOf(0x42);
  // An own key that is missing is appended and raises the sequence by one: two others at 7 give
  // index 2 and sequence 8. An own key already listed keeps its place and the sequence.
  const Case cases[] = {
      {"two others", {keyOf(1), keyOf(2)}, 7, 3, 2, 8},
      {"own at 0", {own, keyOf(2)}, 7, 2, 0, 7},
      {"own at 1", {keyOf(1), own}, 3, 2, 1, 3},
      {"empty", {}, 0, 1, 0, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    IdentityListPlan p = PlanIdentityList(tc.listed, own, tc.seq);
    EXPECT_EQ(p.devices.size(), tc.devices);
    EXPECT_EQ(p.signing_index, tc.index);
    EXPECT_EQ(p.seq, tc.want_seq);
    EXPECT_EQ(p.devices[static_cast<size_t>(p.signing_index)], own);

    auto bytes = MarshalIdentityList(p, 1700000000);
    ASSERT_TRUE(bytes.ok());
    e2ee::pb::ICDCIdentityList parsed;
    ASSERT_TRUE(parsed.ParseFromString(*bytes));
    EXPECT_EQ(parsed.seq(), tc.want_seq);
    EXPECT_EQ(parsed.timestamp(), 1700000000);
    EXPECT_EQ(parsed.devices_size(), static_cast<int>(tc.devices));
    // Index 0 must be written explicitly, otherwise a signer in first place could not be told from
    // an unset field.
    EXPECT_TRUE(parsed.has_signingdeviceindex());
    EXPECT_EQ(parsed.signingdeviceindex(), tc.index);
  }
  // A sequence number past the 32-bit field cannot be signed.
  EXPECT_FALSE(MarshalIdentityList(PlanIdentityList({}, own, INT32_MAX), 1).ok());
  // With the own key already listed the sequence stays at INT32_MAX, which still fits; the empty
  // list above would need 2147483648.
  EXPECT_TRUE(MarshalIdentityList(PlanIdentityList({own}, own, INT32_MAX), 1).ok());
}

TEST(ICDCTest, RegisterFormValues) {
  RegistrationKeys k;
  k.registration_id = 0x01020304;
  k.identity = keyOf(0xfb);
  k.signed_pre_key_id = 0x01020304;
  k.signed_pre_key = keyOf(2);
  k.signed_pre_key_signature.fill(3);
  e2ee::UUID uuid{};
  uuid[6] = 0x40;
  uuid[8] = 0x80;
  std::array<uint8_t, kIdentitiesHashSize> ihash{};
  ihash.fill(0xff);
  auto f = RegisterForm(100001, "c+a/t", 77, uuid, k, "list", 1700000000, 5, ihash);
  // Each of the 14 fields is checked below, so adding one to the form means updating this count
  // too.
  EXPECT_EQ(f.size(), 14u);
  EXPECT_EQ(f["fbid"], "100001");
  // Values come back raw; '+' and '/' are not percent-encoded at this stage.
  EXPECT_EQ(f["fb_cat"], "c+a/t");
  EXPECT_EQ(f["app_id"], "77");
  EXPECT_EQ(f["device_id"], "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(f["e_regid"], "AQIDBA==");
  EXPECT_EQ(f["e_keytype"], "BQ==");
  EXPECT_EQ(f["e_ident"], core::Base64Encode(std::vector<uint8_t>(32, 0xfb)));
  // The signed pre-key id is sent as three big-endian bytes, 02 03 04, dropping the top byte of
  // 0x01020304, while the registration id above keeps all four.
  EXPECT_EQ(f["e_skey_id"], "AgME");
  EXPECT_EQ(f["e_skey_val"], core::Base64Encode(std::vector<uint8_t>(32, 2)));
  EXPECT_EQ(f["e_skey_sig"], core::Base64Encode(std::vector<uint8_t>(64, 3)));
  EXPECT_EQ(f["icdc_list"], "bGlzdA==");
  EXPECT_EQ(f["icdc_ts"], "1700000000");
  EXPECT_EQ(f["icdc_seq"], "5");
  EXPECT_EQ(f["ihash"], "/////////////w==");
  auto fetch = FetchForm(100001, "cat", 77, uuid);
  EXPECT_EQ(fetch.size(), 4u);
}

TEST(ICDCTest, AnswersDecode) {
  // "AQ" is a single byte, yet parsing succeeds: identities stay text here, and their length is
  // checked only in DeviceIdentityBytes.
  auto f = core::FromJson<ICDCFetchResponse>(R"({"device_identities":["AQ"],"icdc_seq":3,"status":200})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->icdc_seq, 3);
  // A quoted number is refused, not converted.
  EXPECT_FALSE(core::FromJson<ICDCFetchResponse>(R"({"icdc_seq":"3"})").ok());
  auto r = core::FromJson<ICDCRegisterResponse>(
      R"({"icdc_success":true,"product":"msgr","status":200,"type":"t","wa_device_id":4})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->wa_device_id, 4);
  auto c = core::FromJson<CATAnswer>(
      R"({"__ar":1,"lid":"l","data":{"secure_message_over_wa_cat_query":{"encrypted_serialized_cat":"C",)"
      R"("expiration_time_in_seconds":9}},"extensions":{"is_final":true}})");
  ASSERT_TRUE(c.ok());
  ASSERT_NE(c->Token(), nullptr);
  EXPECT_EQ(c->Token()->encrypted_serialized_cat, "C");
  EXPECT_EQ(c->Token()->expiration_time_in_seconds, 9);
  auto e = core::FromJson<CATAnswer>(R"({"error":5,"errorDescription":"d"})");
  ASSERT_TRUE(e.ok());
  // An answer without data has no token, so callers must test the pointer before using it.
  EXPECT_EQ(e->Token(), nullptr);
  EXPECT_EQ(e->Text(), "5: d");
}

}  // namespace
}  // namespace corvane::e2eereg
