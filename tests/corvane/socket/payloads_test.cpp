/*
 * Fixes the exact JSON text of the socket payload structs and reads a publish response back.
 * Comparisons are on whole strings, so a change in member order, or in whether an empty member is
 * omitted or written as null, fails a test. The response test decodes twice: first the envelope,
 * then the JSON string inside it, which Parse turns into table rows.
 */
#include "corvane/socket/payloads.h"

#include <gtest/gtest.h>

namespace corvane::socket {
namespace {

TEST(PayloadsTest, TaskPayloadOmitsEmptyTasksAndTrace) {
  TaskPayload p;
  p.epoch_id = 12;
  p.version_id = "345";
  EXPECT_EQ(core::ToJson(p), R"({"epoch_id":12,"version_id":"345"})");
  p.tasks.push_back(TaskData{{}, "46", "{}", "100", 0});
  // Empty strings drop out of a task, while task_id is written even at 0 and an unset
  // failure_count appears as null.
  p.tasks.push_back(TaskData{{}, "", "", "", 1});
  EXPECT_EQ(core::ToJson(p),
            R"({"epoch_id":12,"tasks":[{"failure_count":null,"label":"46","payload":"{}","queue_name":"100","task_id":0},)"
            R"({"failure_count":null,"task_id":1}],"version_id":"345"})");
}

TEST(PayloadsTest, DatabaseQueryWritesNullsAndVersionNumber) {
  DatabaseQuery q;
  q.database = 1;
  q.epoch_id = 5;
  q.version = 678;
  EXPECT_EQ(core::ToJson(q),
            R"({"database":1,"last_applied_cursor":null,"sync_params":null,"epoch_id":5,"version":678,"failure_count":null})");
  // The parameters travel as a JSON string inside the JSON, so their quotes come out escaped
  // instead of nesting an object.
  q.sync_params = R"({"mnet_rank_types":[44]})";
  EXPECT_EQ(core::ToJson(q),
            R"({"database":1,"last_applied_cursor":null,"sync_params":"{\"mnet_rank_types\":[44]}","epoch_id":5,"version":678,"failure_count":null})");
}

TEST(PayloadsTest, EnvelopesInMemberOrder) {
  EXPECT_EQ(core::ToJson(SocketLSRequestPayload{"123", "{}", 1, 3}),
            R"({"app_id":"123","payload":"{}","request_id":1,"type":3})");
  EXPECT_EQ(core::ToJson(StatelessTaskData{"3", "{}", "9"}), R"({"label":"3","payload":"{}","version":"9"})");
  EXPECT_EQ(core::ToJson(StatelessTaskData{}), "{}");
}

TEST(PayloadsTest, PublishResponseParsesIntoTable) {
  auto p = core::FromJson<PublishResponseData>(
      R"({"request_id":4,"payload":"{\"name\":null,\"step\":[1,[5,\"executeFirstBlockForSyncTransaction\",[19,\"1\"],[19,\"1\"],\"c1\",\"c2\",[19,\"0\"],false,[19,\"0\"],false,[19,\"1\"]]]}","sp":["executeFirstBlockForSyncTransaction"],"target":7})");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->request_id, 4);
  EXPECT_EQ(p->target, 7);
  auto t = p->Parse();
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // The size must be asserted before row 0 is read, since indexing an empty table would be
  // invalid.
  ASSERT_EQ((*t)->LSExecuteFirstBlockForSyncTransaction.size(), 1u);
  EXPECT_EQ((*t)->LSExecuteFirstBlockForSyncTransaction[0]->NextCursor, "c2");
}

TEST(PayloadsTest, MissingMembersAreZeroAndBadPayloadFails) {
  auto p = core::FromJson<PublishResponseData>("{}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->request_id, 0);
  // A missing request_id reads as 0 without an error, whereas malformed text in payload surfaces
  // only once Parse runs.
  PublishResponseData bad;
  bad.payload = "{oops";
  EXPECT_FALSE(bad.Parse().ok());
}

}  // namespace
}  // namespace corvane::socket
