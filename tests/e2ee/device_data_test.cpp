#include "e2ee/device_data.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "core/base64.h"

namespace corvane::e2ee {
namespace {

using core::Base64Encode;

Key32 keyOf(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

Device sampleDevice() {
  Device d;
  d.noise_key = KeyPair::FromPrivate(keyOf(1));
  d.identity_key = KeyPair::FromPrivate(keyOf(2));
  d.signed_pre_key.key_pair = KeyPair::FromPrivate(keyOf(3));
  d.signed_pre_key.key_id = 1;
  Signature64 sig{};
  sig.fill(4);
  d.signed_pre_key.signature = sig;
  d.registration_id = 4321;
  d.adv_secret_key = Bytes(32, 5);
  d.facebook_uuid = UUID{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  return d;
}

std::string b64(const Key32& k) { return Base64Encode(k.data(), k.size()); }

TEST(DeviceDataTest, EncodesIndentedMembersInOrderWithSortedKeys) {
  DeviceStoreState st;
  st.device = sampleDevice();
  st.device->id = JID{"1000<&>", 0, 3, "msgr"};
  st.next_pre_key_id = 11;
  st.SetIdentity("b@msgr", keyOf(6));
  st.SetIdentity("a<x>&", keyOf(7));
  st.SetSession("s1", Bytes{1, 2, 3});
  for (uint32_t id : {2u, 10u, 1u}) st.SetPreKey(PreKey{KeyPair::FromPrivate(keyOf(uint8_t(id))), id, std::nullopt});
  Signature64 sig{};
  sig.fill(4);
  const std::string want = std::string("{\n") +
      "  \"noise_key_priv\": \"" + b64(keyOf(1)) + "\",\n" +
      "  \"identity_key_priv\": \"" + b64(keyOf(2)) + "\",\n" +
      "  \"signed_pre_key_priv\": \"" + b64(keyOf(3)) + "\",\n" +
      "  \"signed_pre_key_id\": 1,\n" +
      "  \"signed_pre_key_sig\": \"" + Base64Encode(sig.data(), sig.size()) + "\",\n" +
      "  \"registration_id\": 4321,\n" +
      "  \"adv_secret_key\": \"" + b64(keyOf(5)) + "\",\n" +
      "  \"facebook_uuid\": \"12345678-9abc-4def-8011-223344556677\",\n" +
      "  \"jid_user\": \"1000\\u003c\\u0026\\u003e\",\n" +
      "  \"jid_device\": 3,\n" +
      "  \"identities\": {\n" +
      "    \"a\\u003cx\\u003e\\u0026\": \"" + b64(keyOf(7)) + "\",\n" +
      "    \"b@msgr\": \"" + b64(keyOf(6)) + "\"\n" +
      "  },\n" +
      "  \"sessions\": {\n" +
      "    \"s1\": \"AQID\"\n" +
      "  },\n" +
      "  \"pre_keys\": {\n" +
      "    \"1\": \"" + b64(keyOf(1)) + "\",\n" +
      "    \"10\": \"" + b64(keyOf(10)) + "\",\n" +
      "    \"2\": \"" + b64(keyOf(2)) + "\"\n" +
      "  },\n" +
      "  \"next_pre_key_id\": 11\n" +
      "}";
  auto text = encodeDeviceData(st);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, want);
}

TEST(DeviceDataTest, LeavesOutEmptyTablesAndUnregisteredJid) {
  DeviceStoreState st;
  st.device = sampleDevice();
  st.next_pre_key_id = 0;
  auto text = encodeDeviceData(st);
  ASSERT_TRUE(text.ok());
  for (const char* member : {"jid_user", "jid_device", "identities", "sessions", "pre_keys", "sender_keys"}) {
    EXPECT_EQ(text->find(member), std::string::npos) << member;
  }
  EXPECT_NE(text->find("\"adv_secret_key\""), std::string::npos);
  EXPECT_TRUE(text->ends_with("  \"next_pre_key_id\": 0\n}"));
}

TEST(DeviceDataTest, RoundTripKeepsEverythingAndDerivesPublicKeys) {
  DeviceStoreState st;
  st.device = sampleDevice();
  st.device->id = JID{"100042", 0, 12, "msgr"};
  st.next_pre_key_id = 812;
  st.SetIdentity("peer.0:1", keyOf(9));
  st.SetSession("peer.0:1", Bytes{0, 1, 2, 250});
  st.SetSession("empty", Bytes{});
  st.SetSenderKey("group@g.us:peer.0:1", Bytes(100, 8));
  st.SetPreKey(PreKey{KeyPair::FromPrivate(keyOf(20)), 811, std::nullopt});
  auto text = encodeDeviceData(st);
  ASSERT_TRUE(text.ok());
  auto doc = readDeviceDocument(*text, "bad");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Device& d = doc->device;
  const Device& s = *st.device;
  EXPECT_EQ(d.noise_key, s.noise_key);
  EXPECT_EQ(d.identity_key, s.identity_key);
  EXPECT_EQ(d.signed_pre_key, s.signed_pre_key);
  EXPECT_EQ(d.registration_id, s.registration_id);
  EXPECT_EQ(d.adv_secret_key, s.adv_secret_key);
  EXPECT_EQ(d.facebook_uuid, s.facebook_uuid);
  ASSERT_TRUE(d.id.has_value());
  EXPECT_EQ(d.id->String(), "100042:12@msgr");
  EXPECT_EQ(doc->next_pre_key_id, 812u);
  EXPECT_EQ(doc->tables.identities.at("peer.0:1"), keyOf(9));
  EXPECT_EQ(doc->tables.sessions.at("peer.0:1"), (Bytes{0, 1, 2, 250}));
  EXPECT_EQ(doc->tables.sessions.at("empty"), Bytes{});
  EXPECT_EQ(doc->tables.sender_keys.at("group@g.us:peer.0:1"), Bytes(100, 8));
  const PreKey& pk = doc->tables.pre_keys.at(811);
  EXPECT_EQ(pk.key_pair.pub, DerivePublicKey(keyOf(20)));
  EXPECT_FALSE(pk.signature.has_value());

  DeviceStoreState again(&doc->tables);
  again.device = doc->device;
  again.next_pre_key_id = doc->next_pre_key_id;
  auto text2 = encodeDeviceData(again);
  ASSERT_TRUE(text2.ok());
  EXPECT_EQ(*text2, *text);
}

TEST(DeviceDataTest, EntryCapAtEncoding) {
  DeviceTables tables;
  for (size_t i = 0; i < kMaxDeviceEntries; ++i) tables.sessions.emplace("s" + std::to_string(i), Bytes{1});
  DeviceStoreState st(&tables);
  st.device = sampleDevice();
  EXPECT_TRUE(encodeDeviceData(st).ok());
  st.SetIdentity("one more", keyOf(1));
  auto r = encodeDeviceData(st);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(ErrEntryCapExceeded()));
  EXPECT_EQ(r.error().Text(), "device store entry cap exceeded");
  st.DeleteSession("s7");  // back to 16,384
  EXPECT_TRUE(encodeDeviceData(st).ok());
}

TEST(DeviceDataTest, SizeCapAtEncoding) {
  DeviceStoreState st;
  st.device = sampleDevice();
  auto small = encodeDeviceData(st);
  ASSERT_TRUE(small.ok());
  // Fill to exactly the cap, then one byte more. A session line is
  //   ,\n    "k": "<b64>"  or  "sessions": {\n    "k": "<b64>"\n  },\n
  std::string key = "k";
  size_t room = 0;
  for (;; key += "k") {
    const size_t overhead = ("  \"sessions\": {\n    \"" + key + "\": \"\"\n  },\n").size();
    room = kMaxDeviceDataBytes - small->size() - overhead;
    if (room % 4 == 0) break;
  }
  st.SetSession(key, Bytes(room / 4 * 3, 0x11));
  auto exact = encodeDeviceData(st);
  ASSERT_TRUE(exact.ok()) << exact.error().Text();
  EXPECT_EQ(exact->size(), kMaxDeviceDataBytes);
  st.SetSession("other", Bytes{});
  auto over = encodeDeviceData(st);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "device data exceeds 2MiB cap");
}

std::string docWith(std::string_view extra_members, std::string noise = "") {
  if (noise.empty()) noise = b64(keyOf(1));
  Signature64 sig{};
  std::string s = "{\"noise_key_priv\":\"" + noise + "\",\"identity_key_priv\":\"" + b64(keyOf(2)) +
                  "\",\"signed_pre_key_priv\":\"" + b64(keyOf(3)) + "\",\"signed_pre_key_sig\":\"" +
                  Base64Encode(sig.data(), sig.size()) + "\"";
  if (!extra_members.empty()) {
    s += ",";
    s += extra_members;
  }
  return s + "}";
}

TEST(DeviceDataTest, ReadingRejectsWrongKeyLengths) {
  Bytes k33(33, 1);
  auto r = readDeviceDocument(docWith("", Base64Encode(k33)), "invalid key lengths in device data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid key lengths in device data");
  // A bad Base64 character cuts the key short: the bytes before it count.
  std::string broken = b64(keyOf(1));
  broken[20] = '!';
  r = readDeviceDocument(docWith("", broken), "invalid key lengths in stored device");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid key lengths in stored device");
  EXPECT_FALSE(readDeviceDocument("{}", "x").ok());
  EXPECT_FALSE(readDeviceDocument("null", "x").ok());
}

TEST(DeviceDataTest, ReadingToleratesBadEntries) {
  std::string good = b64(keyOf(9));
  std::string short31 = Base64Encode(Bytes(31, 9));
  std::string bad_tail = good;
  bad_tail[43] = '*';
  auto r = readDeviceDocument(
      docWith("\"identities\":{\"ok\":\"" + good + "\",\"short\":\"" + short31 + "\",\"bad\":\"" + bad_tail +
              "\"},\"sessions\":{\"s\":\"AQID*AAA\",\"n\":null},"
              "\"pre_keys\":{\"7\":\"" + good + "\",\"x\":\"" + b64(keyOf(8)) + "\",\"9\":\"" + short31 +
              "\",\"99999999999\":\"" + b64(keyOf(6)) + "\"},"
              "\"jid_device\":4,\"facebook_uuid\":\"not a uuid\",\"unknown\":[1,{\"a\":2}],\"registration_id\":77"),
      "x");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->tables.identities.size(), 1u);
  EXPECT_EQ(r->tables.identities.count("ok"), 1u);
  EXPECT_EQ(r->tables.sessions.at("s"), (Bytes{1, 2, 3}));
  EXPECT_EQ(r->tables.sessions.at("n"), Bytes{});
  // "x" and the out-of-range id both read as 0; one of them is kept.
  EXPECT_EQ(r->tables.pre_keys.size(), 2u);
  EXPECT_EQ(r->tables.pre_keys.count(7), 1u);
  EXPECT_EQ(r->tables.pre_keys.count(0), 1u);
  EXPECT_EQ(r->tables.pre_keys.count(9), 0u);
  EXPECT_FALSE(r->device.id.has_value()) << "jid_device without jid_user is unregistered";
  EXPECT_EQ(r->device.facebook_uuid, UUID{});
  EXPECT_EQ(r->next_pre_key_id, 0u) << "missing next_pre_key_id reads as 0";
  EXPECT_EQ(r->device.registration_id, 77u);
}

TEST(DeviceDataTest, ReadingRejectsMalformedJson) {
  for (std::string bad : {docWith("") + "x", docWith("\"registration_id\":-1"), docWith("\"registration_id\":1.5"),
                          docWith("\"registration_id\":4294967296"), docWith("\"jid_device\":65536"),
                          docWith("\"jid_user\":5"), docWith("\"sessions\":[]"), docWith("\"sessions\":{\"a\":1}"),
                          std::string("[]"), docWith("").substr(0, 40)}) {
    EXPECT_FALSE(readDeviceDocument(bad, "x").ok()) << bad;
  }
  EXPECT_TRUE(readDeviceDocument(docWith("\"registration_id\":4294967295,\"jid_device\":65535"), "x").ok());
}

TEST(DeviceDataTest, UUIDForms) {
  const UUID want{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  for (std::string_view s : {"12345678-9abc-4def-8011-223344556677", "123456789ABC4DEF8011223344556677",
                             "urn:uuid:12345678-9abc-4def-8011-223344556677",
                             "URN:UUID:12345678-9abc-4def-8011-223344556677",
                             "{12345678-9abc-4def-8011-223344556677}"}) {
    UUID u{};
    EXPECT_TRUE(ParseUUID(s, u)) << s;
    EXPECT_EQ(u, want) << s;
  }
  UUID u{};
  EXPECT_FALSE(ParseUUID("12345678-9abc-4def-8011-2233445566", u));  // wrong length
  EXPECT_EQ(u, UUID{});
  EXPECT_FALSE(ParseUUID("12345678-9abc-4dxf-8011-223344556677", u));  // fault in the 8th byte
  EXPECT_EQ(u, (UUID{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d}));
  EXPECT_EQ(FormatUUID(want), "12345678-9abc-4def-8011-223344556677");
}

TEST(DeviceDataTest, Base64PrefixDecoding) {
  struct Case {
    std::string in;
    Bytes want;
  } cases[] = {
      {"", {}},
      {"AQID", {1, 2, 3}},
      {"AQIDBA==", {1, 2, 3, 4}},
      {"AQIDBAU=", {1, 2, 3, 4, 5}},
      {"AQ\r\nID", {1, 2, 3}},
      {"AQIDBA", {1, 2, 3}},         // truncated last quantum: dropped
      {"AQIDB!==", {1, 2, 3}},       // bad character: quantum dropped
      {"AQIDBA==AQID", {1, 2, 3, 4}},  // data after padding: stops after the padded quantum
      {"AQIDB===", {1, 2, 3}},
      {"A===", {}},
      {"AQ=x", {}},
      {"AR==", {1}},                 // non-zero trailing bits are accepted
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Prefix(c.in), c.want) << c.in;
}

TEST(DeviceDataTest, PreKeyOrderIsDecimalTextOrder) {
  std::mt19937 rng(7);
  std::vector<uint32_t> ids = {0, 1, 2, 9, 10, 11, 19, 20, 99, 100, 101, 4294967295u, 429496729u, 42949672u};
  for (int i = 0; i < 2000; ++i) ids.push_back(rng() >> (rng() % 32));
  std::vector<uint32_t> by_text = ids;
  std::sort(by_text.begin(), by_text.end(),
            [](uint32_t a, uint32_t b) { return std::to_string(a) < std::to_string(b); });
  std::vector<uint32_t> by_cmp = ids;
  std::stable_sort(by_cmp.begin(), by_cmp.end(), DecimalTextLess());
  std::stable_sort(by_text.begin(), by_text.end(),
                   [](uint32_t a, uint32_t b) { return std::to_string(a) < std::to_string(b); });
  EXPECT_EQ(by_cmp, by_text);
  DecimalTextLess less;
  for (uint32_t a : ids) EXPECT_FALSE(less(a, a));
}

TEST(DeviceDataTest, StateReadsThroughAndRecordsChanges) {
  DeviceTables base;
  base.sessions.emplace("a", Bytes{1});
  base.sessions.emplace("c", Bytes{3});
  DeviceStoreState st(&base);
  st.SetSession("b", Bytes{2});
  st.DeleteSession("a");
  st.SetSession("c", Bytes{33});
  st.DeleteSession("zz");  // absent: no effect
  EXPECT_EQ(st.Entries(), 2u);
  EXPECT_EQ(st.Session("a"), nullptr);
  EXPECT_EQ(*st.Session("c"), Bytes{33});
  std::vector<std::string> seen;
  st.ForEachSession([&](std::string_view k, const Bytes&) { seen.emplace_back(k); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(base.sessions.at("c"), Bytes{3}) << "base untouched before ApplyTo";
  std::move(st).ApplyTo(base);
  EXPECT_EQ(base.sessions.size(), 2u);
  EXPECT_EQ(base.sessions.at("b"), Bytes{2});
  EXPECT_EQ(base.sessions.at("c"), Bytes{33});
}

}  // namespace
}  // namespace corvane::e2ee
