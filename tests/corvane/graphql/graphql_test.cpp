#include "corvane/graphql/graphql.h"

#include <gtest/gtest.h>

namespace corvane::graphql {
namespace {

TEST(GraphQLDocsTest, Defaults) {
  auto d = LookupGraphQLDoc("LSPlatformGraphQLLightspeedRequestQuery");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DocID, "9697184873702141");
  EXPECT_EQ(d->FriendlyName, "LSPlatformGraphQLLightspeedRequestQuery");
  EXPECT_EQ(d->Jsessw, "");
  EXPECT_EQ(LookupGraphQLDoc("LSPlatformGraphQLLightspeedRequestForIGDQuery")->DocID, "6195354443842040");
  EXPECT_EQ(LookupGraphQLDoc("MAWCatQuery")->Jsessw, "1");
  EXPECT_FALSE(LookupGraphQLDoc("Nope"));
}

TEST(LightspeedRecordsTest, MemberOrderAndOmission) {
  LSPlatformGraphQLLightspeedVariables v;
  EXPECT_EQ(core::ToJson(v), R"({"epoch_id":0,"last_applied_cursor":null})");
  v.Database = 95;
  v.EpochID = 7;
  v.SyncParams = std::string(R"({"locale":"en_US"})");
  v.LastAppliedCursor = std::string("c1");
  v.Version = 9;
  EXPECT_EQ(core::ToJson(v),
            R"({"database":95,"epoch_id":7,"sync_params":"{\"locale\":\"en_US\"}","last_applied_cursor":"c1","version":9})");

  LSPlatformGraphQLLightspeedRequestPayload p;
  EXPECT_EQ(core::ToJson(p), R"({"includeChatVisibility":false,"requestId":0,"requestType":0})");
  Variables back;
  EXPECT_EQ(core::ToJson(back), "{}");
  auto read = core::FromJson<Variables>(R"({"deviceId":"d","requestId":3,"requestPayload":"{}","requestType":1})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(core::ToJson(*read), R"({"deviceId":"d","requestId":3,"requestPayload":"{}","requestType":1})");
}

TEST(LightspeedRecordsTest, ResponseReadsErrorMembersAtTopLevel) {
  auto r = core::FromJson<LSPlatformGraphQLLightspeedRequestQuery>(
      R"({"error":5,"errorSummary":"s","errorDescription":"d","errors":[{"message":"m","path":["x"]}],)"
      R"("data":{"viewer":{"lightspeed_web_request":{"payload":"p","target":"t"}}},)"
      R"("extensions":{"server_metadata":{"request_start_time_ms":1,"time_at_flush_ms":2},"is_final":true}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ErrorCode, 5);
  EXPECT_EQ(r->ErrorSummary, "s");
  ASSERT_EQ(r->Errors.size(), 1u);
  ASSERT_NE(r->WebRequest(), nullptr);
  EXPECT_EQ(r->WebRequest()->Payload, "p");
  EXPECT_EQ(r->Ext.Metadata.TimeAtFlushMs, 2);
  EXPECT_TRUE(r->Ext.IsFinal);
}

}  // namespace
}  // namespace corvane::graphql
