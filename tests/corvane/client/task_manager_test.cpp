/*
 * Checks how tasks are batched into one JSON payload. AddNewTask logs and drops a task that cannot
 * be marshalled or has no queue name, and FinalizePayload builds the payload and empties the
 * batch.
 */
#include "corvane/client/task_manager.h"

#include "corvane/client/client_fixture.h"
#include "corvane/socket/tasks.h"

namespace corvane::client {
namespace {

using testing_support::ClientFixture;

class TaskManagerTest : public ClientFixture {};

TEST_F(TaskManagerTest, TaskIdsRiseAcrossBatchesAndBadTasksAreSkipped) {
  Client& c = NewTestClient();
  {
    std::unique_lock lk(c.GetConfigs()->mu);
    c.GetConfigs()->VersionID = 42;
  }
  TaskManager first(&c);
  socket::DeleteMessageTask d;
  d.message_id = "m";
  first.AddNewTask(d);
  // The value is cut-off JSON, so marshalling fails although a queue name is set.
  table::LSIssueNewTask broken;
  broken.QueueName = "q";
  broken.TaskValue = "{broken";
  socket::IssueNewTask issued(broken);
  first.AddNewTask(issued);
  socket::UpdatePresenceTask typing;
  first.AddNewTask(typing);
  EXPECT_EQ(first.Size(), 1u);
  EXPECT_EQ(sink_->Count("failed to marshal task payload"), 1u);
  EXPECT_EQ(sink_->Count("no queue name provided for task"), 1u);
  auto p1 = first.FinalizePayload();
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(first.Size(), 0u);
  EXPECT_NE(p1->find(R"("tasks":[{"failure_count":null,"label":"33","payload":"{\"message_id\":\"m\"}","queue_name":"unsend_message","task_id":0}],"version_id":"42"})"),
            std::string::npos)
      << *p1;
  EXPECT_EQ(p1->rfind(R"({"epoch_id":)", 0), 0u);

  // Ids continue at 1 in a new manager on the same client, so the counter outlives a batch and the
  // two dropped tasks used up no id.
  TaskManager second(&c);
  second.AddNewTask(d);
  auto p2 = second.FinalizePayload();
  ASSERT_TRUE(p2.ok());
  EXPECT_NE(p2->find(R"("task_id":1})"), std::string::npos) << *p2;
}

}  // namespace
}  // namespace corvane::client
