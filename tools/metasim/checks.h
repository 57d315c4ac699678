// What the simulator checks in every request, as strictly as Meta would.
//
// The Inspector reads each request the client sends (the GraphQL LightSpeed
// form, the request envelope of every DGW data frame, task batches and
// their tasks, stateless tasks, database sync queries, the establish
// parameters and ack ids of streams) and records a violation for every
// member that is missing, unknown, out of order, of the wrong JSON kind
// (numbers and texts are not interchangeable) or of a wrong value: document
// ids, form fields and headers, app id, request ids, request types, task
// labels, queue names and task ids, epoch ids, the LightSpeed version, sync
// parameters, and cursors this simulator never issued.
//
// It still returns what it could read, so the simulator answers as well as
// it can; the violations fail the test that caused them (tests assert that
// Violations() is empty at their end) and the program prints them.
//
// Thread-safety: all methods are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "corvane/dgw/ws_accept.h"

namespace corvane::metasim {

// What the served page tells the client, which its requests must repeat.
// Empty members are not checked (a page of another shape).
struct PageFacts {
  std::string app_id;     // the current user's APP_ID
  std::string device_id;  // MqttWebDeviceID's clientID
  int64_t version = 0;    // the LightSpeed version id of the preload
  // The sync parameter texts by channel.
  std::string mailbox;
  std::string contact;
  std::string e2ee;
  // What the page's preloaded sync blocks tell, by database: the cursors,
  // and the sync-parameter flags with their channels.
  std::map<int64_t, std::set<std::string>> cursors;
  std::map<int64_t, std::set<std::pair<bool, int64_t>>> told;
};
PageFacts ReadPageFacts(std::string_view page);

// A request envelope of a DGW data frame.
struct Envelope {
  std::string app_id;
  std::string payload;
  int64_t request_id = 0;
  int64_t type = 0;
};

// Request types of the envelope.
inline constexpr int64_t kSyncWithParams = 1;
inline constexpr int64_t kSyncWithCursor = 2;
inline constexpr int64_t kTaskBatch = 3;
inline constexpr int64_t kStatelessTask = 4;

// One task of a batch (or a stateless task), its payload parsed.
struct TaskSeen {
  int64_t label = 0;
  boost::json::object payload;
  std::string queue_name;
  int64_t task_id = -1;
};

// A database sync query, over the socket or GraphQL.
struct SyncQuery {
  int64_t database = 0;
  std::optional<std::string> cursor;
  bool with_params = false;
};

// Task labels the client uses.
inline constexpr int64_t kLabelUpdatePresence = 3;
inline constexpr int64_t kLabelThreadMarkRead = 21;
inline constexpr int64_t kLabelSendReaction = 29;
inline constexpr int64_t kLabelDeleteMessage = 33;
inline constexpr int64_t kLabelSendMessage = 46;
inline constexpr int64_t kLabelFetchThreads = 145;
inline constexpr int64_t kLabelFetchMessages = 228;
inline constexpr int64_t kLabelCreateWhatsAppThread = 388;
inline constexpr int64_t kLabelEditMessage = 742;

// The GraphQL document of the LightSpeed request and its id.
inline constexpr std::string_view kLSQueryName = "LSPlatformGraphQLLightspeedRequestQuery";
inline constexpr std::string_view kLSQueryDocID = "9697184873702141";

class Inspector {
 public:
  // Violations kept; later ones are counted only.
  static constexpr size_t kMaxKept = 1000;

  // `base_url`: "https://<host>" the pages are served from; `platform`:
  // "facebook" or "messenger".
  Inspector(PageFacts facts, std::string platform, std::string base_url);

  // Called with every violation as it is recorded (the program prints them).
  void OnViolation(std::function<void(const std::string&)> f);

  // A POST to /api/graphql/: form, headers and the LightSpeed variables.
  std::optional<SyncQuery> GraphQL(const dgw::PlainHttpRequest& r);
  // The envelope of a data frame's payload on `connection`.
  std::optional<Envelope> ReadEnvelope(int connection, std::string_view payload);
  // The tasks of a task batch (type 3).
  std::vector<TaskSeen> TaskBatch(std::string_view inner);
  // A stateless task (type 4).
  std::optional<TaskSeen> StatelessTask(std::string_view inner);
  // A database sync query (types 1 and 2).
  std::optional<SyncQuery> SocketSync(int64_t type, std::string_view inner);

  // What the simulator told the client: a cursor of `database`, and the
  // database's sync-parameter flag and channel.
  void Issued(int64_t database, const std::string& cursor);
  void Told(int64_t database, bool send_sync_params, int64_t channel);

  // Records a violation found elsewhere (the peer's frame checks).
  void Violation(std::string what);
  std::vector<std::string> Violations() const;
  // Violations recorded, the ones past kMaxKept included.
  size_t Count() const;

 private:
  struct DatabaseRules {
    std::set<bool> params_flags;  // flags the client may hold
    std::set<int64_t> channels;   // channels it may send parameters for
  };
  // Requires mu_.
  void violation(std::string what);
  std::optional<TaskSeen> task(const boost::json::value& entry, bool stateless);
  void checkTaskPayload(TaskSeen& t, const std::string& payload_text, bool stateless);
  std::optional<SyncQuery> syncQuery(const boost::json::object& q, int64_t type, bool graphql);
  std::string paramsText(int64_t database, int64_t channel) const;

  const PageFacts facts_;
  const std::string platform_;
  const std::string base_url_;
  mutable std::mutex mu_;
  std::function<void(const std::string&)> on_violation_;  // guarded by mu_
  std::vector<std::string> violations_;                   // guarded by mu_
  size_t count_ = 0;                                      // guarded by mu_
  std::map<int64_t, std::set<std::string>> issued_;       // guarded by mu_
  std::map<int64_t, DatabaseRules> rules_;                // guarded by mu_
  std::map<int, std::set<int64_t>> request_ids_;          // by connection; guarded by mu_
  std::set<int64_t> task_ids_;                            // of the current client; guarded by mu_
  std::optional<int64_t> graphql_request_id_;             // the last one; guarded by mu_
};

// A form-encoded text decoded (%XX and '+').
std::string FormDecode(std::string_view in);

// Members of a JSON object as a record fixes them, in order.
enum class Kind { Int, Text, Decimal, Bool, Null, Any, TextOrNull, IntList, Object };
struct Member {
  std::string name;
  Kind kind;
  bool omit_zero = false;             // left out when zero/empty, so never present as zero
  std::vector<Member> nested = {};    // for Kind::Object
};
// Checks `o` against `members`: each present member in the record's order,
// of its kind, required ones present, no others. Problems are appended to
// `out`, each beginning with `where`.
void CheckMembers(const boost::json::object& o, const std::vector<Member>& members, const std::string& where,
                  std::vector<std::string>& out);

}  // namespace corvane::metasim
