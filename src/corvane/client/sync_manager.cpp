/*
 * Keeps the sync state of the LightSpeed databases (cursor, sync channel, whether parameters are
 * sent) and the sync groups' thread ranges, and brings databases up to date over the socket or by
 * GraphQL. The socket way runs one thread per database; each repeats query and answer on one
 * stream, hands the table to the event handler and stores the cursor the next query starts from.
 * The GraphQL way makes one request per database. Both store answers through
 * updateSyncGroupCursors. One mutex guards the state and is never held across a request, a wait or
 * a handler call.
 */
#include "corvane/client/sync_manager.h"

#include <system_error>
#include <thread>
#include <utility>

#include "corvane/client/client.h"
#include "corvane/graphql/graphql.h"
#include "corvane/methods/epoch_id.h"
#include "corvane/socket/payloads.h"
#include "corvane/socket/task.h"
#include "corvane/table/table.h"

namespace corvane::client {
namespace {

// For these a socket sync keeps asking from each new cursor until it stops moving; other databases
// get a single round.
constexpr int64_t kRecursiveDatabases[] = {1, 2, 95, 104};
constexpr std::string_view kDatabase7Params = R"({"mnet_rank_types":[44]})";

std::string keyStoreJson(const KeyStoreData& k) {
  return fmt::format(R"({{"ParentThreadKey":{},"MinLastActivityTimestampMs":{},"HasMoreBefore":{},"MinThreadKey":{}}})",
                     k.ParentThreadKey, k.MinLastActivityTimestampMs, k.HasMoreBefore, k.MinThreadKey);
}

}  // namespace

bool IsRecursiveDatabase(int64_t database_id) {
  for (int64_t d : kRecursiveDatabases) {
    if (d == database_id) return true;
  }
  return false;
}

std::vector<SyncTransaction> SyncTransactionsOf(const table::LSTable& t) {
  std::vector<SyncTransaction> out;
  // V4 rows win: when there is at least one, rows of the older kind in the same table are ignored.
  // Otherwise each older row is converted, so callers handle one type.
  if (!t.LSExecuteFirstBlockForSyncTransactionV4.empty()) {
    out.assign(t.LSExecuteFirstBlockForSyncTransactionV4.begin(), t.LSExecuteFirstBlockForSyncTransactionV4.end());
    return out;
  }
  for (const auto& r : t.LSExecuteFirstBlockForSyncTransaction) {
    auto v4 = std::make_shared<table::LSExecuteFirstBlockForSyncTransactionV4>();
    v4->DatabaseID = r->DatabaseID;
    v4->EpochID = r->EpochID;
    v4->CurrentCursor = r->CurrentCursor;
    v4->NextCursor = r->NextCursor;
    // The older row contributes no sequence number, so SyncTransactions sets the stored one to 0
    // when it applies such a row.
    v4->CurrentSeqID = 0;
    v4->SyncStatus = r->SyncStatus;
    v4->SendSyncParams = r->SendSyncParams;
    v4->MinTimeToSyncTimestampMS = r->MinTimeToSyncTimestampMS;
    v4->CanIgnoreTimestamp = r->CanIgnoreTimestamp;
    v4->SyncChannel = r->SyncChannel;
    v4->Unrecognized = r->Unrecognized;
    out.push_back(std::move(v4));
  }
  return out;
}

// Seeds the databases this manager knows. No method here adds others later: a socket sync logs and
// skips an unknown id, while a GraphQL sync or a transaction naming one fails.
SyncManager::SyncManager(Client* client) : client_(client) {
  auto add = [&](int64_t id, bool send, int64_t channel) {
    QueryMetadata m;
    m.SendSyncParams = send;
    m.SyncChannel = channel;
    store_[id] = m;
  };
  add(1, false, 1);
  add(2, true, 2);
  add(95, false, 2);
  for (int64_t id : {5, 6, 7, 16, 26, 28, 89, 104, 120, 140, 141, 142, 143, 145, 196, 197, 198, 202}) add(id, true, 0);
  // Thread ranges are kept for groups 1 and 95 alone; a row with HasMoreBefore set for another
  // group makes updateThreadRanges return an error.
  key_store_[1] = KeyStoreData{};
  key_store_[95] = KeyStoreData{};
}

void SyncManager::SetSyncParams(types::LSPlatformMessengerSyncParams params) {
  std::lock_guard lk(mu_);
  sync_params_ = std::move(params);
}

std::optional<QueryMetadata> SyncManager::GetQueryMetadata(int64_t database_id) const {
  std::lock_guard lk(mu_);
  auto it = store_.find(database_id);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

// An empty result has two meanings: the database is unknown, or no cursor has been stored for it
// yet.
std::optional<std::string> SyncManager::GetLastAppliedCursor(int64_t database_id) const {
  std::lock_guard lk(mu_);
  auto it = store_.find(database_id);
  if (it == store_.end()) return std::nullopt;
  return it->second.LastAppliedCursor;
}

// Call with mu_ held. Database 7 is tested first, so its fixed text wins over its channel. A
// channel other than 1 and 2 takes the e2ee text: database 104, seeded with channel 0, sends that
// one.
std::string SyncManager::syncParamsTextLocked(int64_t database_id, const QueryMetadata& m) const {
  if (database_id == 7) return std::string(kDatabase7Params);
  switch (m.SyncChannel) {
    case 1: return sync_params_.mailbox;
    case 2: return sync_params_.contact;
    default: return sync_params_.e2ee;
  }
}

std::string SyncManager::metadataJsonLocked(int64_t database_id) const {
  auto it = store_.find(database_id);
  if (it == store_.end()) return "null";
  const QueryMetadata& m = it->second;
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("SendSyncParams");
  w.Bool(m.SendSyncParams);
  w.Key("LastAppliedCursor");
  if (m.LastAppliedCursor) {
    w.String(*m.LastAppliedCursor);
  } else {
    w.Null();
  }
  w.Key("CurrentSeqID");
  w.Int(m.CurrentSeqID);
  w.Key("SyncChannel");
  w.Int(m.SyncChannel);
  w.EndObject();
  return out;
}

// ---- socket sync -----------------------------------------------------------

void SyncManager::SetThreadStarterForTest(ThreadStarter starter) { start_thread_ = std::move(starter); }

// Syncs the databases in parallel and returns once all have ended. Only a failure of database 1 is
// reported to the caller; syncSocketDatabase logs the others and they are dropped here.
core::Error SyncManager::ensureSyncedSocket(const core::Context& ctx, const std::vector<int64_t>& databases) {
  // Sized before any thread starts: each task writes its own slot, so no lock is needed, and the
  // slots are read only after the joins.
  std::vector<core::Error> errors(databases.size());
  std::vector<std::thread> tasks;
  tasks.reserve(databases.size());
  for (size_t i = 0; i < databases.size(); ++i) {
    const int64_t id = databases[i];
    auto task = [this, &ctx, &errors, i, id] {
      // The event handler may run here (synced tables): the thread is the
      // connection's while the sync runs.
      const Client* saved = std::exchange(Client::own_thread_of_, client_);
      errors[i] = syncSocketDatabase(ctx, id);
      Client::own_thread_of_ = saved;
    };
    try {
      // The task is copied into the thread, not moved, because the catch branch may still have to
      // run it.
      tasks.push_back(start_thread_ ? start_thread_(task) : std::thread(task));
    } catch (const std::system_error& e) {
      // Out of threads: the sync still happens, one after the other, and
      // the threads already started are joined below (a joinable thread
      // left behind would end the process).
      client_->Logger.Warn().Int("database_id", id).Str("error", e.what()).Msg(
          "Could not start a sync thread, syncing on the calling thread");
      task();
    }
  }
  for (auto& t : tasks) t.join();
  for (size_t i = 0; i < databases.size(); ++i) {
    if (databases[i] == 1 && errors[i]) return errors[i];
  }
  return core::Error();
}

core::Error SyncManager::syncSocketDatabase(const core::Context& ctx, int64_t database_id) {
  const core::Logger& log = client_->Logger;
  {
    std::lock_guard lk(mu_);
    // An unknown database counts as success, so it cannot fail the whole sync. The check also
    // protects the store_.at calls in syncSocketRounds, which would throw for a missing id.
    if (!store_.count(database_id)) {
      log.Error().Int("database_id", database_id).Msg("Could not find sync store for database");
      return core::Error();
    }
  }
  core::Error err = syncSocketRounds(ctx, database_id);
  std::string meta;
  {
    std::lock_guard lk(mu_);
    meta = metadataJsonLocked(database_id);
  }
  if (err) {
    log.Error().Err(err).Int("database_id", database_id).RawJSON("database", meta).Msg(
        "Failed to sync database through socket");
    return err;
  }
  log.Debug().Int("database_id", database_id).RawJSON("database", meta).Msg("Synced database");
  return core::Error();
}

// One pass of the loop is one round: build the query from the stored state, register a waiter,
// send, wait, deliver the table, then store the new cursor or stop. The first round opens the
// stream and later ones reuse it.
core::Error SyncManager::syncSocketRounds(const core::Context& ctx, int64_t database_id) {
  const core::Logger& log = client_->Logger;
  std::shared_ptr<dgw::PersistentStream> stream;
  while (true) {
    socket::DatabaseQuery query;
    query.database = database_id;
    query.version = client_->versionID();
    query.epoch_id = methods::GenerateEpochID();
    std::optional<std::string> cursor;
    int64_t type = 0;
    {
      std::lock_guard lk(mu_);
      const QueryMetadata& m = store_.at(database_id);
      // Copied even when parameters are sent instead of it, because the stop test below compares
      // it with the answer's next cursor.
      cursor = m.LastAppliedCursor;
      if (m.SendSyncParams) {
        query.sync_params = syncParamsTextLocked(database_id, m);
        type = socket::kRequestTypeSyncParams;
      } else {
        query.last_applied_cursor = cursor;
        type = socket::kRequestTypeCursor;
      }
    }
    const std::string query_json = core::ToJson(query);
    auto env = client_->encodeLSRequest(query_json, type);
    if (!env.ok()) return core::Error::Wrap(env.error(), "failed to encode lightspeed request");
    // Registered before the query is sent; the answer arrives on another thread and could
    // otherwise come before anyone waits for it.
    auto waiter = client_->addSyncWaiter(env->request_id);
    log.Trace().RawJSON("payload", query_json).Int("database_id", database_id).Msg("Syncing database via socket");

    dgw::ByteSlice bytes = dgw::ByteSlice::FromString(std::move(env->json));
    if (stream) {
      if (core::Error err = stream->SendData(ctx, bytes)) {
        client_->removeSyncWaiter(env->request_id, waiter);
        return core::Error::Wrap(err, "failed to send recursive query");
      }
    } else {
      auto opened = client_->socket_->EstablishStream(
          ctx, dgw::ByteSlice(), bytes, fmt::format("db {}", database_id),
          [c = client_](const core::Context& fctx, const dgw::ByteSlice& p) { return c->handleFrame(fctx, p); },
          nullptr);
      if (!opened.ok()) {
        client_->removeSyncWaiter(env->request_id, waiter);
        return core::Error::Wrap(opened.error(), "failed to establish stream");
      }
      stream = std::move(*opened);
    }

    // The limit applies to each round, not to the whole sync: with 30 s, three rounds of 20 s each
    // pass.
    auto [wait_ctx, cancel_wait] = core::Context::WithTimeout(ctx, client_->settings_.Timings.sync_timeout);
    auto answer = waiter->Pop(wait_ctx);
    cancel_wait();
    if (!answer.ok()) {
      if (core::Is(answer.error(), core::ErrQueueClosed())) return core::Error::New("publish response data not received");
      // Looks at the caller's context, not wait_ctx: a cancelled caller gets its own error, while
      // a mere expiry of the round's limit is reported as a timeout.
      if (ctx.Err()) {
        client_->removeSyncWaiter(env->request_id, waiter);
        return ctx.Err();
      }
      client_->removeSyncWaiter(env->request_id, waiter);
      return core::Error::New("timeout waiting for database sync response");
    }
    auto parsed = answer->Parse(log);
    if (!parsed.ok()) return core::Error::Wrap(parsed.error(), "failed to parse table for syncing socket data");
    std::shared_ptr<table::LSTable> table = std::move(*parsed);

    if (!table->LSHandleSyncFailure.empty() && log.Enabled(core::LogLevel::kWarn)) {
      std::string rows = "[";
      for (size_t i = 0; i < table->LSHandleSyncFailure.size(); ++i) {
        if (i) rows += ',';
        core::JsonWriter w(rows);
        table->LSHandleSyncFailure[i]->WriteJson(w);
      }
      rows += ']';
      log.Warn().RawJSON("sync_failures", rows).Msg("Sync failures found");
    }

    std::vector<SyncTransaction> transactions = SyncTransactionsOf(*table);
    // Ends the sync as a success, with the cursor unchanged and the table not delivered to the
    // handler.
    if (transactions.empty()) {
      if (log.Enabled(core::LogLevel::kWarn)) {
        log.Warn()
            .Int("database_id", database_id)
            .RawJSON("payload", query_json)
            .Str("response", answer->payload)
            .RawJSON("table", table::TableToJson(*table))
            .Msg("No transactions found");
      }
      return core::Error();
    }
    const SyncTransaction& first = transactions.front();
    const std::string next = first->NextCursor;
    if (log.Enabled(core::LogLevel::kDebug)) {
      std::string block;
      core::JsonWriter w(block);
      first->WriteJson(w);
      std::vector<std::string> fields;
      for (std::string_view f : table::NonNilFields(table.get())) fields.emplace_back(f);
      log.Debug()
          .RawJSON("full_block", block)
          .RawJSON("block_response", block)
          .Int("database_id", database_id)
          .RawJSON("payload", query_json)
          .RawJSON("response_table_fields", core::ToJson(fields))
          .Msg("Synced database");
    }
    // Called without mu_, so the handler can call back into this manager. It comes before the stop
    // test, so the last table is delivered too.
    client_->HandleEvent(ctx, TableEvent(table));

    // A cursor that no longer moves ends the sync. Database 1 at cursor A that is answered with
    // next B stores B and asks again; when the next answer says B once more, it stops. The final
    // round returns before storing anything, and database 5 stops after one round whatever its
    // cursor.
    if (next == first->CurrentCursor || (cursor && next == *cursor) || next == "dummy_cursor" || next.empty() ||
        !IsRecursiveDatabase(database_id)) {
      return core::Error();
    }
    {
      std::lock_guard lk(mu_);
      QueryMetadata& m = store_.at(database_id);
      m.LastAppliedCursor = next;
      // The answer may switch the form of the next query: database 2 starts by sending parameters,
      // and once a row says false it sends the cursor instead.
      m.SendSyncParams = first->SendSyncParams;
      m.SyncChannel = first->SyncChannel;
    }
    if (core::Error err = updateSyncGroupCursors(*table)) return err;
  }
}

// ---- GraphQL sync and page transactions -----------------------------------

core::Result<std::shared_ptr<table::LSTable>> SyncManager::SyncDataGraphQL(const core::Context& ctx,
                                                                           const std::vector<int64_t>& databases) {
  // Stays null unless 1 is among the databases; the tables of the others only update the stored
  // state. Databases run one after the other, and the first error ends the call with earlier
  // updates kept.
  std::shared_ptr<table::LSTable> db1;
  for (int64_t id : databases) {
    graphql::LSPlatformGraphQLLightspeedVariables vars;
    {
      std::lock_guard lk(mu_);
      auto it = store_.find(id);
      if (it == store_.end()) return core::Error::Format("could not find sync store for database: {}", id);
      const QueryMetadata& m = it->second;
      vars.Database = id;
      if (m.LastAppliedCursor) vars.LastAppliedCursor = *m.LastAppliedCursor;
      vars.EpochID = 0;
      if (m.SendSyncParams) vars.SyncParams = syncParamsTextLocked(id, m);
    }
    vars.Version = client_->versionID();
    auto result = client_->GetHTTP()->MakeLSRequest(ctx, vars, socket::kRequestTypeSyncParams);
    if (!result.ok()) return result.error();
    std::shared_ptr<table::LSTable> t(std::move(*result));
    if (core::Error err = updateSyncGroupCursors(*t)) return err;
    if (id == 1) db1 = t;
  }
  return db1;
}

// Rows are applied in order, so for two rows of one database the later cursor stays. An unknown
// database ends the call, with the rows before it already applied.
core::Error SyncManager::SyncTransactions(const std::vector<SyncTransaction>& transactions) {
  for (const auto& t : transactions) {
    {
      std::lock_guard lk(mu_);
      auto it = store_.find(t->DatabaseID);
      if (it == store_.end()) return core::Error::Format("failed to update database {} by block transaction", t->DatabaseID);
      QueryMetadata& m = it->second;
      m.LastAppliedCursor = t->NextCursor;
      m.SendSyncParams = t->SendSyncParams;
      m.SyncChannel = t->SyncChannel;
      m.CurrentSeqID = t->CurrentSeqID;
    }
    client_->Logger.Debug()
        .Str("new_cursor", t->NextCursor)
        .Int("sync_channel", t->SyncChannel)
        .Bool("send_sync_params", t->SendSyncParams)
        .Int("current_seq_id", t->CurrentSeqID)
        .Int("database_id", t->DatabaseID)
        .Msg("Updated database by transaction...");
  }
  return core::Error();
}

core::Error SyncManager::UpdateDatabaseSyncParams(const std::vector<QueryMetadata>& entries) {
  std::lock_guard lk(mu_);
  // Takes over only the flag and the channel; cursors and sequence numbers in the entries are
  // ignored. Entries before an unknown database stay applied.
  for (const auto& e : entries) {
    auto it = store_.find(e.DatabaseID);
    if (it == store_.end()) return core::Error::Format("failed to update sync params for database: {}", e.DatabaseID);
    it->second.SendSyncParams = e.SendSyncParams;
    it->second.SyncChannel = e.SyncChannel;
  }
  return core::Error();
}

core::Error SyncManager::updateThreadRanges(
    const std::vector<std::shared_ptr<table::LSUpsertSyncGroupThreadsRange>>& rows) {
  // The loop goes on after an unknown group, unlike SyncTransactions, and the last error is
  // returned: with groups 3 and 4 both unknown, both are logged and the error names 4.
  core::Error last;
  for (const auto& row : rows) {
    if (!row->HasMoreBefore) continue;
    std::optional<KeyStoreData> updated;
    {
      std::lock_guard lk(mu_);
      auto it = key_store_.find(row->SyncGroup);
      if (it != key_store_.end()) {
        it->second.HasMoreBefore = row->HasMoreBefore;
        it->second.MinLastActivityTimestampMs = row->MinLastActivityTimestampMS;
        it->second.MinThreadKey = row->MinThreadKey;
        it->second.ParentThreadKey = row->ParentThreadKey;
        updated = it->second;
      }
    }
    if (updated) {
      client_->Logger.Debug().RawJSON("key_store", keyStoreJson(*updated)).Int("database_id", row->SyncGroup).Msg(
          "Updated thread ranges");
    } else {
      std::string row_json;
      core::JsonWriter w(row_json);
      row->WriteJson(w);
      client_->Logger.Error().RawJSON("sync_group_data", row_json).Int("database_id", row->SyncGroup).Msg(
          "Could not find key store by database ID");
      last = core::Error::Format("could not find keyStore by database ID {}", row->SyncGroup);
    }
  }
  return last;
}

std::optional<KeyStoreData> SyncManager::getSyncGroupKeyStore(int64_t sync_group) const {
  {
    std::lock_guard lk(mu_);
    auto it = key_store_.find(sync_group);
    if (it != key_store_.end()) return it->second;
  }
  client_->Logger.Warn().Int("databaseId", sync_group).Msg("could not get sync group keystore by databaseId");
  return std::nullopt;
}

// Both steps run whatever the first one returns, so an unknown sync group does not keep the
// cursors from being stored. SyncDataGraphQL and the socket rounds still stop on the joined error.
core::Error SyncManager::updateSyncGroupCursors(const table::LSTable& t) {
  core::Error ranges = updateThreadRanges(t.LSUpsertSyncGroupThreadsRange);
  core::Error transactions = SyncTransactions(SyncTransactionsOf(t));
  return core::Error::Join({ranges, transactions});
}

}  // namespace corvane::client
