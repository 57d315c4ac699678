/*
 * Checks how databases are synced over the socket and how the answers change the stored cursors,
 * metadata and key stores. Tests of the store alone use a client that is not connected. The others
 * call Connected(), whose initial sync already sends queries and leaves database 1 at cursor g1,
 * then replace the peer's script to decide the next answers. ensureSyncedSocket sends a query,
 * waits for its answer and follows the returned cursor where the database allows it. The tests
 * judge it by the requests the peer saw, the events raised and the cursor left behind.
 */
#include "corvane/client/sync_manager.h"

#include <system_error>
#include <thread>

#include "corvane/client/client_fixture.h"

namespace corvane::client {
namespace {

using testing_support::ClientFixture;
using namespace std::chrono_literals;

class SyncManagerTest : public ClientFixture {
 protected:
  // Returns the requests in the order the peer lists them. Those made while connecting are
  // included, so later tests compare with a count taken beforehand.
  std::vector<testsupport::LSRequestSeen> requestsFor(int64_t db) {
    std::vector<testsupport::LSRequestSeen> out;
    for (const auto& r : peer_.All()) {
      if (r.database == db) out.push_back(r);
    }
    return out;
  }
};

TEST_F(SyncManagerTest, InitialStore) {
  Client& c = NewTestClient();
  auto sm = c.GetSyncManager();
  int count = 0;
  // has_value adds one for each known id, so the sum is the number of databases from 0 to 299 that
  // the store starts with.
  for (int64_t id = 0; id < 300; ++id) count += sm->GetQueryMetadata(id).has_value();
  EXPECT_EQ(count, 21);
  EXPECT_FALSE(sm->GetQueryMetadata(1)->SendSyncParams);
  EXPECT_EQ(sm->GetQueryMetadata(1)->SyncChannel, 1);
  EXPECT_TRUE(sm->GetQueryMetadata(2)->SendSyncParams);
  EXPECT_EQ(sm->GetQueryMetadata(95)->SyncChannel, 2);
  EXPECT_TRUE(sm->GetQueryMetadata(202)->SendSyncParams);
  // No cursor yet is an empty optional, which differs from a stored empty string.
  EXPECT_FALSE(sm->GetLastAppliedCursor(1).has_value());
  EXPECT_EQ(*sm->getSyncGroupKeyStore(95), KeyStoreData{});
  EXPECT_FALSE(sm->getSyncGroupKeyStore(3).has_value());
  EXPECT_EQ(sink_->Count("could not get sync group keystore by databaseId"), 1u);
}

TEST_F(SyncManagerTest, RecursionFollowsTheCursorOnOneStreamUntilItRepeats) {
  auto script = testsupport::DefaultLSScript();
  // The last two SyncBlock arguments are the current and the next cursor. Database 1 asks with g1
  // and gets c2 as next, so it asks again with c2. That answer repeats c2 and ends the recursion
  // after two requests. Other databases get their own cursor back and stop after one.
  script.answer_sync = [](const testsupport::LSRequestSeen& r, const socket::DatabaseQuery& q) {
    std::string cur = q.last_applied_cursor.value_or("c0");
    if (r.database == 1 && cur == "g1") return std::optional(testsupport::SyncBlock(1, "c1", "c2"));
    return std::optional(testsupport::SyncBlock(r.database, cur, cur));
  };
  peer_.SetScript(script);
  Client& c = Connected();
  auto db1 = requestsFor(1);
  ASSERT_EQ(db1.size(), 2u);
  EXPECT_EQ(db1[0].stream, db1[1].stream);
  EXPECT_NE(db1[1].envelope.payload.find(R"("last_applied_cursor":"c2")"), std::string::npos);
  EXPECT_EQ(c.GetSyncManager()->GetLastAppliedCursor(1), "c2");
}

TEST_F(SyncManagerTest, EndConditionsLeaveTheCursorAlone) {
  Client& c = Connected();
  auto sm = c.GetSyncManager();
  ASSERT_EQ(sm->GetLastAppliedCursor(1), "g1");
  struct Case {
    int64_t db;
    std::string next;
    std::optional<std::string> stored;
  };
  // Database 5 is not recursive; "dummy_cursor" and "" end any recursion.
  for (const Case& k : {Case{1, "dummy_cursor", "g1"}, Case{1, "", "g1"}, Case{5, "n5", std::nullopt}}) {
    SCOPED_TRACE(k.next);
    auto script = testsupport::DefaultLSScript();
    script.answer_sync = [k](const testsupport::LSRequestSeen& r, const socket::DatabaseQuery& q) {
      // The current cursor "other" never equals the next one, so the repeat rule cannot end the
      // recursion. What stops it must be the next value itself or the database not being
      // recursive.
      return std::optional(testsupport::SyncBlock(r.database, "other", k.next));
    };
    peer_.SetScript(script);
    size_t before = requestsFor(k.db).size();
    size_t tables = events_.Count<TableEvent>();
    EXPECT_FALSE(sm->ensureSyncedSocket(core::Context::Background(), {k.db}));
    EXPECT_EQ(requestsFor(k.db).size(), before + 1);
    // The answer's table still reaches the event handler once, although its cursor is not stored.
    EXPECT_EQ(events_.Count<TableEvent>(), tables + 1);
    EXPECT_EQ(sm->GetLastAppliedCursor(k.db), k.stored);
  }
}

TEST_F(SyncManagerTest, Database7SendsItsFixedParametersAndEmptyAnswersEndQuietly) {
  Client& c = Connected();
  auto script = testsupport::DefaultLSScript();
  script.answer_sync = [](const testsupport::LSRequestSeen&, const socket::DatabaseQuery&) {
    return std::optional(testsupport::EmptyAnswer());
  };
  peer_.SetScript(script);
  size_t tables = events_.Count<TableEvent>();
  EXPECT_FALSE(c.GetSyncManager()->ensureSyncedSocket(core::Context::Background(), {7}));
  auto db7 = requestsFor(7);
  // Connecting does not query database 7, so the single request is the one made here.
  ASSERT_EQ(db7.size(), 1u);
  EXPECT_EQ(db7[0].envelope.type, 1);
  // sync_params is a JSON string that itself contains JSON, hence the escaped quotes inside the
  // payload.
  EXPECT_NE(db7[0].envelope.payload.find(R"("sync_params":"{\"mnet_rank_types\":[44]}")"), std::string::npos)
      << db7[0].envelope.payload;
  EXPECT_EQ(sink_->Count("No transactions found"), 1u);
  EXPECT_EQ(events_.Count<TableEvent>(), tables);
}

TEST_F(SyncManagerTest, ConnectionEndReleasesAWaitingSync) {
  Client& c = Connected();
  auto script = testsupport::DefaultLSScript();
  script.answer_sync = [](const testsupport::LSRequestSeen&, const socket::DatabaseQuery&) {
    // An empty optional makes the peer stay silent, unlike EmptyAnswer above, so the sync keeps
    // waiting until the connection ends.
    return std::optional<testsupport::LSAnswer>();
  };
  peer_.SetScript(script);
  core::Error err;
  const size_t before = requestsFor(1).size();
  std::thread t([&] { err = c.GetSyncManager()->ensureSyncedSocket(core::Context::Background(), {1}); });
  // The waiter is registered before the query goes out.
  for (int i = 0; i < 2000 && requestsFor(1).size() == before; ++i) std::this_thread::sleep_for(5ms);
  peer_.CloseCurrent(4000);
  // err is written on the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(err.Text(), "publish response data not received");
}

// A database whose sync thread cannot be started (std::thread throws when
// the process is out of threads) is synced on the calling thread; the
// threads already started are joined, not left to end the process.
TEST_F(SyncManagerTest, AThreadThatCannotStartSyncsOnTheCallingThread) {
  Client& c = Connected();
  auto sm = c.GetSyncManager();
  int starts = 0;
  sm->SetThreadStarterForTest([&starts](std::function<void()> fn) {
    // The counter is 1 on the second call, so that start throws while the first and third succeed.
    // starts still reaches 3, because the failed attempt is counted before the throw.
    if (starts++ == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  });
  const size_t before1 = requestsFor(1).size(), before2 = requestsFor(2).size(), before95 = requestsFor(95).size();
  EXPECT_FALSE(sm->ensureSyncedSocket(core::Context::Background(), {1, 2, 95}));
  sm->SetThreadStarterForTest(nullptr);
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(requestsFor(1).size(), before1 + 1);
  EXPECT_EQ(requestsFor(2).size(), before2 + 1);
  EXPECT_EQ(requestsFor(95).size(), before95 + 1);
  EXPECT_EQ(sink_->Count("Could not start a sync thread, syncing on the calling thread"), 1u);
}

TEST_F(SyncManagerTest, StoreUpdatesAndTheirErrors) {
  Client& c = NewTestClient();
  auto sm = c.GetSyncManager();
  auto tx = [](int64_t db, std::string next) {
    auto t = std::make_shared<table::LSExecuteFirstBlockForSyncTransactionV4>();
    t->DatabaseID = db;
    t->NextCursor = std::move(next);
    t->SendSyncParams = true;
    t->SyncChannel = 2;
    t->CurrentSeqID = 9;
    return SyncTransaction(t);
  };
  // The row for 2 comes before the unknown 999 and is stored, while the row for 5 after it is not.
  // An empty next cursor is stored here as it stands, although it ends a recursion.
  EXPECT_EQ(sm->SyncTransactions({tx(2, ""), tx(999, "x"), tx(5, "y")}).Text(),
            "failed to update database 999 by block transaction");
  EXPECT_EQ(sm->GetLastAppliedCursor(2), "");
  EXPECT_EQ(sm->GetQueryMetadata(2)->CurrentSeqID, 9);
  EXPECT_FALSE(sm->GetLastAppliedCursor(5).has_value());

  QueryMetadata known, unknown;
  known.DatabaseID = 1, known.SendSyncParams = true, known.SyncChannel = 2;
  unknown.DatabaseID = 3;
  EXPECT_EQ(sm->UpdateDatabaseSyncParams({known, unknown}).Text(), "failed to update sync params for database: 3");
  // The known database is updated although the call returns an error for the other one; its flag
  // was false in the initial store.
  EXPECT_TRUE(sm->GetQueryMetadata(1)->SendSyncParams);

  auto range = [](int64_t group, bool more) {
    auto r = std::make_shared<table::LSUpsertSyncGroupThreadsRange>();
    r->SyncGroup = group;
    r->HasMoreBefore = more;
    r->MinThreadKey = 11;
    r->MinLastActivityTimestampMS = 22;
    r->ParentThreadKey = 0;
    return r;
  };
  // Unlike SyncTransactions, an unknown group does not hold back the ranges after it: 95 is
  // updated despite the error for 3. Group 1 reports nothing more before it, and its key store
  // stays at the default.
  EXPECT_EQ(sm->updateThreadRanges({range(3, true), range(95, true), range(1, false)}).Text(),
            "could not find keyStore by database ID 3");
  EXPECT_EQ(*sm->getSyncGroupKeyStore(95), (KeyStoreData{0, 22, true, 11}));
  EXPECT_EQ(*sm->getSyncGroupKeyStore(1), KeyStoreData{});

  table::LSTable t;
  t.LSUpsertSyncGroupThreadsRange.push_back(range(3, true));
  auto v3 = std::make_shared<table::LSExecuteFirstBlockForSyncTransaction>();
  v3->DatabaseID = 998;
  t.LSExecuteFirstBlockForSyncTransaction.push_back(v3);
  // A failed range update does not prevent the cursor update. Both errors come back joined by a
  // newline, ranges first.
  EXPECT_EQ(sm->updateSyncGroupCursors(t).Text(),
            "could not find keyStore by database ID 3\nfailed to update database 998 by block transaction");
}

TEST_F(SyncManagerTest, GraphQLSyncOfUnknownDatabaseFails) {
  Client& c = NewTestClient();
  auto r = c.GetSyncManager()->SyncDataGraphQL(core::Context::Background(), {3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "could not find sync store for database: 3");
}

TEST_F(SyncManagerTest, TransactionsPreferTheV4Rows) {
  table::LSTable t;
  auto v3 = std::make_shared<table::LSExecuteFirstBlockForSyncTransaction>();
  v3->DatabaseID = 1;
  v3->NextCursor = "v3";
  v3->SyncChannel = 1;
  t.LSExecuteFirstBlockForSyncTransaction.push_back(v3);
  auto converted = SyncTransactionsOf(t);
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(converted[0]->NextCursor, "v3");
  EXPECT_EQ(converted[0]->CurrentSeqID, 0);
  auto v4 = std::make_shared<table::LSExecuteFirstBlockForSyncTransactionV4>();
  v4->NextCursor = "v4";
  t.LSExecuteFirstBlockForSyncTransactionV4.push_back(v4);
  // With both kinds of row present the older one is ignored, not merged, so the size stays 1.
  ASSERT_EQ(SyncTransactionsOf(t).size(), 1u);
  EXPECT_EQ(SyncTransactionsOf(t)[0]->NextCursor, "v4");
}

}  // namespace
}  // namespace corvane::client
