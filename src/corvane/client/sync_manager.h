// SyncManager: keeps Meta's server-side databases in step with the server.
//
// For each of 21 databases it remembers the last applied cursor (or whether
// the database sends its parameter text instead), and for sync groups 1 and
// 95 how far back the thread list has been loaded. It syncs three ways:
// from the sync transactions a page carried (SyncTransactions), over the
// LightSpeed GraphQL request (SyncDataGraphQL), and over the DGW socket
// (ensureSyncedSocket), where each database gets a persistent stream that
// is followed cursor by cursor and then stays open for the server's pushes.
// Every table a socket sync returns goes to the client's event handler.
//
// A new manager is made on every page load. Only database 1 can fail a
// socket sync as a whole; the others are logged.
//
// Thread-safety: every method may be called from any thread; one lock
// guards the store and the key store (it is never held across a request).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json_record.h"
#include "core/result.h"
#include "corvane/dgw/socket.h"
#include "corvane/table/records_gen.h"
#include "corvane/types/scheduler_config.h"

namespace corvane::client {

class Client;

struct QueryMetadata {
  int64_t DatabaseID = 0;  // used only in update requests
  bool SendSyncParams = false;
  std::optional<std::string> LastAppliedCursor;
  int64_t CurrentSeqID = 0;
  core::JsonAny SyncParams;  // not used
  int64_t SyncChannel = 0;   // 1 mailbox, 2 contact, other e2ee
};

struct KeyStoreData {
  int64_t ParentThreadKey = -1;
  int64_t MinLastActivityTimestampMs = 9999999999999;
  bool HasMoreBefore = false;
  int64_t MinThreadKey = 0;
  bool operator==(const KeyStoreData&) const = default;
  // True while the thread range has not moved from where a fresh store
  // starts; HasMoreBefore says nothing about where the range is.
  bool AtStart() const {
    const KeyStoreData start;
    return ParentThreadKey == start.ParentThreadKey && MinThreadKey == start.MinThreadKey &&
           MinLastActivityTimestampMs == start.MinLastActivityTimestampMs;
  }
};

using SyncTransaction = std::shared_ptr<const table::LSExecuteFirstBlockForSyncTransactionV4>;

// The table's LSExecuteFirstBlockForSyncTransactionV4 rows, or, when it has
// none, its LSExecuteFirstBlockForSyncTransaction rows in that form.
std::vector<SyncTransaction> SyncTransactionsOf(const table::LSTable& table);

// Databases whose socket sync follows the cursor onwards.
bool IsRecursiveDatabase(int64_t database_id);

class SyncManager {
 public:
  explicit SyncManager(Client* client);

  // Syncs the databases over the socket at the same time; the error of
  // database 1 only. A database whose thread cannot be started is synced on
  // the calling thread instead.
  core::Error ensureSyncedSocket(const core::Context& ctx, const std::vector<int64_t>& databases);
  // Test seam: how ensureSyncedSocket starts a thread (std::thread by
  // default; it may throw std::system_error as std::thread does).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  void SetThreadStarterForTest(ThreadStarter starter);
  // Syncs the databases one after the other over GraphQL; the table of
  // database 1 (null when it is not listed).
  core::Result<std::shared_ptr<table::LSTable>> SyncDataGraphQL(const core::Context& ctx,
                                                                const std::vector<int64_t>& databases);
  core::Error SyncTransactions(const std::vector<SyncTransaction>& transactions);
  core::Error UpdateDatabaseSyncParams(const std::vector<QueryMetadata>& entries);
  core::Error updateThreadRanges(const std::vector<std::shared_ptr<table::LSUpsertSyncGroupThreadsRange>>& rows);
  std::optional<KeyStoreData> getSyncGroupKeyStore(int64_t sync_group) const;
  core::Error updateSyncGroupCursors(const table::LSTable& table);

  void SetSyncParams(types::LSPlatformMessengerSyncParams params);
  // Snapshots for readers.
  std::optional<QueryMetadata> GetQueryMetadata(int64_t database_id) const;
  std::optional<std::string> GetLastAppliedCursor(int64_t database_id) const;

 private:
  core::Error syncSocketDatabase(const core::Context& ctx, int64_t database_id);
  core::Error syncSocketRounds(const core::Context& ctx, int64_t database_id);
  // The parameter text a database sends; the caller holds mu_.
  std::string syncParamsTextLocked(int64_t database_id, const QueryMetadata& m) const;
  std::string metadataJsonLocked(int64_t database_id) const;

  Client* client_;
  ThreadStarter start_thread_;  // set before use, by tests only
  mutable std::mutex mu_;
  std::map<int64_t, QueryMetadata> store_;          // guarded by mu_
  std::map<int64_t, KeyStoreData> key_store_;       // guarded by mu_
  types::LSPlatformMessengerSyncParams sync_params_;  // guarded by mu_
};

}  // namespace corvane::client
