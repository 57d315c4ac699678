// The simulator's strictness: each kind of check catches a wrong value
// (task envelope and ids, queue names, request types and envelopes,
// cursors, sync queries, the GraphQL form and headers, stream discipline),
// both in the inspector alone and end to end through a raw websocket.
#include "metasim/checks.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/dgw/ws_conn.h"
#include "metasim/simulator.h"
#include "metasim/wire.h"

namespace corvane::metasim {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Builds requests that the strictness checks accept, spoils them, and looks for the expected text
// among the recorded violations. The inspector tests call an Inspector directly: Batch,
// graphqlRequest and small local lambdas make the input, and tables of cases pair a change with
// the fragment it must produce. The simulator tests send such input as frames through RawClient,
// where a violation may be recorded after Send returns, so violationWith polls for it. Inspectors
// and simulators gather state (used ids, issued cursors, earlier violations), so the table loops
// make a new one for every case.
constexpr int64_t kVersion = 9477666248971112;
// The left number sits above the low 22 bits and 42 fills those bits. The result, about 7.13e18,
// still fits a signed 64-bit integer, whose limit is about 9.22e18. The cases that send 12345 or 0
// instead expect "is not an epoch id".
constexpr int64_t kEpoch = (int64_t{1700000000000} << 22) | 42;

// These are the values an Inspector compares requests with, so the literals in the cases depend on
// them. Changing the contact text here, for example, means changing the sync of database 2 as
// well, which sends the same text back.
PageFacts facts() {
  PageFacts f;
  f.app_id = "2220391788200892";
  f.device_id = "device-1";
  f.version = kVersion;
  f.mailbox = R"({"locale":"en_US"})";
  f.contact = R"({"contact":1})";
  f.e2ee = R"({"e2ee":1})";
  return f;
}

// Texts of the violations that contain `part`, and all of them for the
// failure message.
bool has(const std::vector<std::string>& v, const std::string& part) {
  // Matches a fragment anywhere in a violation, so a case needs no full message and tolerates
  // further violations beside its own. An empty list gives false.
  for (const auto& s : v) {
    if (s.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string all(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "  " + s + "\n";
  return out;
}

// A task batch as the client builds it, in three parts a case may spoil.
struct Batch {
  // Kept as an object, although it travels as a text inside the entry, so that a case can change a
  // single member before Text() serializes it.
  json::object payload;
  json::object entry;
  json::object batch;

  static Batch SendMessage() {
    Batch b;
    // The order of the members counts: boost::json objects keep insertion order, and the inspector
    // reports a member that is out of order. New members must go in at the place where the
    // inspector expects them.
    b.payload = {{"thread_id", 5},       {"otid", "7"},         {"source", 65537},      {"send_type", 1},
                 {"sync_group", 1},      {"text", "hi"},        {"skip_url_preview_gen", 0},
                 {"text_has_links", 0},  {"multitab_env", 0}};
    // The empty payload is a placeholder that Text() fills. The queue name "5" is the thread id 5
    // of the payload written as a text, so the two must change together.
    b.entry = {{"failure_count", nullptr}, {"label", "46"}, {"payload", ""}, {"queue_name", "5"}, {"task_id", 0}};
    b.batch = {{"epoch_id", kEpoch}, {"tasks", json::array()}, {"version_id", std::to_string(kVersion)}};
    return b;
  }
  std::string Text() const {
    json::object e = entry;
    // Fills in only the untouched placeholder. A case that puts "{" here keeps it, which is how
    // text that is not JSON gets as far as the inspector. The work is done on copies, so Text()
    // can be called again with the same result.
    if (e["payload"] == "") e["payload"] = json::serialize(payload);
    json::object b = batch;
    // Nests the entry only while the task list is still the empty array from SendMessage(), so a
    // list set by a case would stay as it is.
    if (b.contains("tasks") && b["tasks"].is_array() && b["tasks"].as_array().empty()) b["tasks"] = json::array{e};
    return json::serialize(b);
  }
};

// Moves member `key` of `o` to the end.
void toEnd(json::object& o, const std::string& key) {
  // The value is copied first because the erase destroys it. Assigning to a key that is no longer
  // there appends it, while assigning without the erase would leave the member at its old place.
  // The key must exist, or a null member is added.
  json::value v = o[key];
  o.erase(key);
  o[key] = v;
}

// First shows that the unspoiled batch yields no violation at all, then applies each change to a
// new copy. Without the first part, a fragment found later could come from a fault in the base
// batch and not from the change.
TEST(InspectorTest, TaskBatchesTheirTasksIdsAndQueues) {
  {
    Inspector in(facts(), "facebook", "https://127.0.0.1:1");
    auto tasks = in.TaskBatch(Batch::SendMessage().Text());
    EXPECT_EQ(in.Violations(), std::vector<std::string>{});
    // Has to be an ASSERT, because the next lines index the first task and would read past the end
    // of an empty vector.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].label, kLabelSendMessage);
    EXPECT_EQ(tasks[0].task_id, 0);
  }
  struct Case {
    const char* name;
    // Changes the batch before it is serialized. It may touch any of the three parts, and the ones
    // it leaves alone stay valid.
    std::function<void(Batch&)> spoil;
    const char* found;
  };
  // Each row breaks one rule. In "wrong queue", for example, the payload keeps thread_id 5 while
  // the entry says queue "6", so the violation names "5" as the wanted value and "6" as the one it
  // got. The JSON type matters as much as the value: label 46 is refused as a number, and
  // thread_id "5" as a text.
  const Case cases[] = {
      {"label as a number", [](Batch& b) { b.entry["label"] = 46; }, R"(member "label" must be a text holding)"},
      {"otid as a number", [](Batch& b) { b.payload["otid"] = 7; }, R"(member "otid" must be a text holding)"},
      {"thread id as a text", [](Batch& b) { b.payload["thread_id"] = "5"; }, R"(member "thread_id" must be an integer)"},
      {"wrong queue", [](Batch& b) { b.entry["queue_name"] = "6"; }, R"(queue_name must be "5", got "6")"},
      {"no failure_count", [](Batch& b) { b.entry.erase("failure_count"); }, R"(member "failure_count" is missing)"},
      {"failure_count not null", [](Batch& b) { b.entry["failure_count"] = 0; }, R"(member "failure_count" must be null)"},
      {"unknown task member", [](Batch& b) { b.entry["priority"] = 1; }, R"(unknown member "priority")"},
      {"unknown payload member", [](Batch& b) { b.payload["txt"] = "x"; }, R"(unknown member "txt")"},
      {"members out of order", [](Batch& b) { toEnd(b.payload, "otid"); }, R"(member "otid" out of order)"},
      {"empty text sent", [](Batch& b) { b.payload["text"] = ""; }, R"(member "text" must be left out when empty)"},
      {"unknown label", [](Batch& b) { b.entry["label"] = "47"; }, "task 47: not a label the client sends"},
      {"stateless kind in a batch", [](Batch& b) { b.entry["label"] = "3"; }, "task 3: must travel as a stateless task"},
      {"negative task id", [](Batch& b) { b.entry["task_id"] = -1; }, "task_id -1 is negative"},
      {"task id as text", [](Batch& b) { b.entry["task_id"] = "0"; }, R"(member "task_id" must be an integer)"},
      {"wrong version", [](Batch& b) { b.batch["version_id"] = "1"; }, R"(version_id must be "9477666248971112")"},
      {"version as a number", [](Batch& b) { b.batch["version_id"] = kVersion; }, R"(member "version_id" must be a text)"},
      {"epoch not an epoch id", [](Batch& b) { b.batch["epoch_id"] = 12345; }, "epoch_id 12345 is not an epoch id"},
      {"data trace id sent", [](Batch& b) { b.batch["data_trace_id"] = "t"; }, "data_trace_id must not be sent"},
      {"payload not JSON", [](Batch& b) { b.entry["payload"] = "{"; }, "task 46 payload: not a JSON object"},
  };
  for (const Case& c : cases) {
    Inspector in(facts(), "facebook", "https://127.0.0.1:1");
    Batch b = Batch::SendMessage();
    c.spoil(b);
    (void)in.TaskBatch(b.Text());
    // Prints the case name and every recorded violation on failure, since the line number alone is
    // the same for all rows.
    EXPECT_TRUE(has(in.Violations(), c.found)) << c.name << "\n" << all(in.Violations());
  }
}

// Uses one Inspector for several batches, because the rule on task ids spans batches. The queue
// names are then checked with an Inspector for each attempt, so that the task id 0 they all share
// plays no part.
TEST(InspectorTest, TaskIdsRiseAcrossBatchesAndQueuesFollowEachKind) {
  Inspector in(facts(), "facebook", "https://127.0.0.1:1");
  (void)in.TaskBatch(Batch::SendMessage().Text());
  Batch again = Batch::SendMessage();  // task id 0 again: a new client
  (void)in.TaskBatch(again.Text());
  EXPECT_EQ(in.Violations(), std::vector<std::string>{});
  // Id 0 has now come twice without a violation, as it marks a new client. Id 1 is accepted once
  // and reported when the identical text is sent again.
  Batch next = Batch::SendMessage();
  next.entry["task_id"] = 1;
  (void)in.TaskBatch(next.Text());
  (void)in.TaskBatch(next.Text());  // 1 twice
  EXPECT_TRUE(has(in.Violations(), "task_id 1 used twice")) << all(in.Violations());

  // Queue names of the other kinds.
  struct Kind {
    // The label selects the rules for the payload and the queue name. The payload in the same row
    // must be complete and in order, or the run with the right queue would record violations of
    // its own.
    const char* label;
    json::object payload;
    const char* queue;
  };
  // Some queue names are derived from the payload: message m1 gives ["reaction","m1"], thread_id 5
  // gives "5" and thread_key 5 gives "mrq.5". The names for labels 33, 742 and 145 hold nothing
  // from their payloads.
  const Kind kinds[] = {
      {"29",
       {{"timestamp_ms", 1}, {"message_id", "m1"}, {"actor_id", 1}, {"reaction", "x"}, {"reaction_style", nullptr},
        {"sync_group", 1}, {"send_attribution", 0}},
       R"(["reaction","m1"])"},
      {"33", {{"message_id", "m1"}}, "unsend_message"},
      {"742", {{"message_id", "m1"}, {"text", "t"}}, "edit_message"},
      {"21", {{"thread_id", 5}, {"last_read_watermark_ts", 1}, {"sync_group", 1}}, "5"},
      {"228",
       {{"thread_key", 5}, {"direction", 0}, {"reference_timestamp_ms", 0}, {"reference_message_id", ""},
        {"sync_group", 1}, {"cursor", ""}},
       "mrq.5"},
      {"145",
       {{"is_after", 0}, {"parent_thread_key", -1}, {"reference_thread_key", 0}, {"reference_activity_timestamp", 0},
        {"additional_pages_to_fetch", 0}, {"cursor", nullptr}, {"messaging_tag", nullptr}, {"sync_group", 1}},
       "trq"},
  };
  for (const Kind& k : kinds) {
    // Runs every kind twice with only the queue name changed. The right name must leave the list
    // empty, which also proves the payload valid, so the violation in the second run can be put
    // down to the queue.
    for (bool right : {true, false}) {
      Inspector one(facts(), "facebook", "https://127.0.0.1:1");
      Batch b = Batch::SendMessage();
      // Only the payload, the label and the queue name differ between kinds. The rest of the entry
      // and the batch around it are reused from the send-message batch.
      b.payload = k.payload;
      b.entry["label"] = k.label;
      b.entry["queue_name"] = right ? k.queue : "other";
      (void)one.TaskBatch(b.Text());
      if (right) {
        EXPECT_EQ(one.Violations(), std::vector<std::string>{}) << k.label;
      } else {
        // The expected queue goes into the message without escaping. For label 29 the text is
        // therefore queue_name must be "["reaction","m1"]", with the inner quotes bare.
        EXPECT_TRUE(has(one.Violations(), std::string("queue_name must be \"") + k.queue + "\", got \"other\""))
            << k.label << "\n" << all(one.Violations());
      }
    }
  }
  // A reaction's sync group is always 1.
  Inspector one(facts(), "facebook", "https://127.0.0.1:1");
  Batch b = Batch::SendMessage();
  // Relies on the reaction being the first row of the table. A row placed before it would give
  // this check the wrong payload for label 29.
  b.payload = kinds[0].payload;
  // Assigning to an existing member keeps its position, so the order stays right and the value 0
  // is what gets reported.
  b.payload["sync_group"] = 0;
  b.entry["label"] = "29";
  b.entry["queue_name"] = R"(["reaction","m1"])";
  (void)one.TaskBatch(b.Text());
  EXPECT_TRUE(has(one.Violations(), "sync_group must be 1")) << all(one.Violations());
}

// Covers the outer request envelope first, then the tasks that travel alone. The envelope cases
// read only the envelope, so the "{}" they carry as payload is never judged as a task batch.
TEST(InspectorTest, EnvelopesAndStatelessTasks) {
  auto envelope = [](json::object o) { return json::serialize(o); };
  // Const, because every case starts from a copy of it. The payload is a text holding JSON, not a
  // nested object, and one of the cases swaps in an object to show that this is refused.
  const json::object good = {{"app_id", "2220391788200892"}, {"payload", "{}"}, {"request_id", 1}, {"type", 3}};
  {
    Inspector in(facts(), "facebook", "https://127.0.0.1:1");
    auto e = in.ReadEnvelope(1, envelope(good));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->request_id, 1);
    EXPECT_EQ(in.Violations(), std::vector<std::string>{});
    (void)in.ReadEnvelope(1, envelope(good));
    // The same envelope was read twice with connection number 1. The first reading was clean, so
    // the violation comes from the repeated request id alone.
    EXPECT_TRUE(has(in.Violations(), "request_id 1 used twice on connection 1")) << all(in.Violations());
  }
  struct Case {
    const char* name;
    std::function<void(json::object&)> spoil;
    const char* found;
  };
  // The request id cases sit just outside both ends of the range: 0 is one below the lowest id,
  // and 65536 is one above 65535.
  const Case cases[] = {
      {"wrong app id", [](json::object& o) { o["app_id"] = "1"; }, R"(app_id must be "2220391788200892")"},
      {"request id 0", [](json::object& o) { o["request_id"] = 0; }, "request_id 0 is not in 1 to 65535"},
      {"request id too big", [](json::object& o) { o["request_id"] = 65536; }, "request_id 65536 is not in 1 to 65535"},
      {"unknown type", [](json::object& o) { o["type"] = 5; }, "type 5 is not a request type"},
      {"type as a text", [](json::object& o) { o["type"] = "3"; }, R"(member "type" must be an integer)"},
      {"payload as an object", [](json::object& o) { o["payload"] = json::object(); }, R"(member "payload" must be a text)"},
      {"extra member", [](json::object& o) { o["target"] = 1; }, R"(unknown member "target")"},
  };
  for (const Case& c : cases) {
    Inspector in(facts(), "facebook", "https://127.0.0.1:1");
    json::object o = good;
    c.spoil(o);
    (void)in.ReadEnvelope(1, envelope(o));
    EXPECT_TRUE(has(in.Violations(), c.found)) << c.name << "\n" << all(in.Violations());
  }

  Inspector in(facts(), "facebook", "https://127.0.0.1:1");
  const json::object typing = {{"is_group_thread", 0}, {"is_typing", 1}, {"attribution", 0}, {"sync_group", 1},
                               {"thread_type", 1}};
  // Here the version is written as a text, as in a task batch, whereas a sync query carries the
  // same number as an integer.
  json::object stateless = {{"label", "3"}, {"payload", json::serialize(typing)}, {"version", std::to_string(kVersion)}};
  (void)in.StatelessTask(json::serialize(stateless));
  EXPECT_EQ(in.Violations(), std::vector<std::string>{});
  // Two faults go into one task on purpose. Both must be reported, which shows that the inspector
  // does not stop at the first one it finds. The same Inspector can be reused because its list was
  // just shown to be empty.
  stateless["label"] = "46";
  stateless["version"] = "2";
  (void)in.StatelessTask(json::serialize(stateless));
  EXPECT_TRUE(has(in.Violations(), "task 46: must travel in a task batch")) << all(in.Violations());
  EXPECT_TRUE(has(in.Violations(), R"(stateless task: version must be "9477666248971112")")) << all(in.Violations());
}

TEST(InspectorTest, SyncQueriesAndTheCursorsTheyCarry) {
  // Takes the cursor and the parameters as JSON values so that a case can pass null, a text or a
  // value of the wrong type. Cases that drop or alter another member have to build their object by
  // hand, because this always writes all six.
  auto query = [](int64_t db, json::value cursor, json::value params) {
    json::object o = {{"database", db}, {"last_applied_cursor", cursor}, {"sync_params", params},
                      {"epoch_id", kEpoch}, {"version", kVersion}, {"failure_count", nullptr}};
    return json::serialize(o);
  };
  // Plays one session from start to end, so the order matters: the first syncs carry a null
  // cursor, and a cursor may come back only after it was issued. Databases 1 and 95 sync by cursor
  // here, while 2, 104 and 7 send their parameters.
  Inspector in(facts(), "facebook", "https://127.0.0.1:1");
  // The first syncs of each database, as the client's store starts.
  (void)in.SocketSync(kSyncWithCursor, query(1, nullptr, nullptr));
  (void)in.SocketSync(kSyncWithParams, query(2, nullptr, R"({"contact":1})"));
  (void)in.SocketSync(kSyncWithCursor, query(95, nullptr, nullptr));
  (void)in.SocketSync(kSyncWithParams, query(104, nullptr, R"({"e2ee":1})"));
  (void)in.SocketSync(kSyncWithParams, query(7, nullptr, R"({"mnet_rank_types":[44]})"));
  // Registers the cursor as one handed out for database 1. Without this call the next query would
  // be reported as carrying a cursor that was never issued.
  in.Issued(1, "metasim:1:4");
  auto q = in.SocketSync(kSyncWithCursor, query(1, "metasim:1:4", nullptr));
  // Checks both the query and the cursor inside it, since the next line dereferences the two of
  // them.
  ASSERT_TRUE(q && q->cursor);
  EXPECT_EQ(*q->cursor, "metasim:1:4");
  EXPECT_EQ(in.Violations(), std::vector<std::string>{});

  struct Case {
    const char* name;
    // Kept apart from the inner text because the rules depend on the pair: the same query can be
    // right for one request type and wrong for another.
    int64_t type;
    // A std::string and not a const char*, because the text is serialized while the table is being
    // built and the row has to own it.
    std::string inner;
    const char* found;
  };
  // Every row runs against an Inspector that knows the one cursor "metasim:1:4", issued for
  // database 1. Sending it for database 95 is refused although the text is known, because cursors
  // are kept for each database. "metasim:1:99" names the right database but was never handed out.
  const Case cases[] = {
      {"a cursor never issued", kSyncWithCursor, query(1, "metasim:1:99", nullptr),
       R"(cursor "metasim:1:99" of database 1 was never issued)"},
      {"another database's cursor", kSyncWithCursor, query(95, "metasim:1:4", nullptr),
       R"(cursor "metasim:1:4" of database 95 was never issued)"},
      {"parameters where a cursor goes", kSyncWithParams, query(1, nullptr, R"({"locale":"en_US"})"),
       "database 1 must not send its sync parameters"},
      {"a cursor where parameters go", kSyncWithCursor, query(2, nullptr, nullptr),
       "database 2 must send its sync parameters"},
      {"the wrong channel's text", kSyncWithParams, query(2, nullptr, R"({"locale":"en_US"})"),
       "sync_params of database 2 must be"},
      {"params with a cursor query", kSyncWithCursor, query(1, nullptr, "x"), "a query by cursor carries no sync_params"},
      {"a database the client lacks", kSyncWithCursor, query(3, nullptr, nullptr),
       "database 3 is not one the client keeps"},
      {"a task type", kTaskBatch, query(1, nullptr, nullptr), "request type 3 is not a sync"},
      {"cursor as a number", kSyncWithCursor, query(1, 4, nullptr), R"(member "last_applied_cursor" must be a text or null)"},
      {"no failure_count", kSyncWithCursor,
       json::serialize(json::object{{"database", 1}, {"last_applied_cursor", nullptr}, {"sync_params", nullptr},
                                    {"epoch_id", kEpoch}, {"version", kVersion}}),
       R"(member "failure_count" is missing)"},
      {"wrong version", kSyncWithCursor,
       json::serialize(json::object{{"database", 1}, {"last_applied_cursor", nullptr}, {"sync_params", nullptr},
                                    {"epoch_id", kEpoch}, {"version", 1}, {"failure_count", nullptr}}),
       "version must be 9477666248971112, got 1"},
      {"epoch 0", kSyncWithCursor,
       json::serialize(json::object{{"database", 1}, {"last_applied_cursor", nullptr}, {"sync_params", nullptr},
                                    {"epoch_id", 0}, {"version", kVersion}, {"failure_count", nullptr}}),
       "epoch_id 0 is not an epoch id"},
  };
  for (const Case& c : cases) {
    Inspector one(facts(), "facebook", "https://127.0.0.1:1");
    one.Issued(1, "metasim:1:4");
    (void)one.SocketSync(c.type, c.inner);
    EXPECT_TRUE(has(one.Violations(), c.found)) << c.name << "\n" << all(one.Violations());
  }
  // What the simulator tells a database changes what it may send.
  Inspector told(facts(), "facebook", "https://127.0.0.1:1");
  // After this call, database 1 may send its parameters. The same query is refused in the table
  // above, in the row "parameters where a cursor goes", so the call is the only thing that makes
  // the difference.
  told.Told(1, true, 1);
  (void)told.SocketSync(kSyncWithParams, query(1, nullptr, R"({"locale":"en_US"})"));
  EXPECT_EQ(told.Violations(), std::vector<std::string>{});
}

// A GraphQL LightSpeed request as the client posts it.
dgw::PlainHttpRequest graphqlRequest(std::map<std::string, std::string> form, int64_t request_id = 0) {
  // This object becomes a text inside the variables, which are themselves serialized into a form
  // field. Its epoch_id is 0, unlike in the socket queries, and a case that sends 5 is refused.
  json::object inner = {{"database", 1}, {"epoch_id", 0}, {"last_applied_cursor", nullptr}, {"version", kVersion}};
  json::object vars = {{"deviceId", "device-1"},
                       {"includeChatVisibility", false},
                       {"requestId", request_id},
                       {"requestPayload", json::serialize(inner)},
                       {"requestType", 1}};
  // A case that supplies its own variables keeps them, and request_id then has no effect. The map
  // is a copy, so the caller's form does not gain the field.
  if (!form.count("variables")) form["variables"] = json::serialize(vars);
  std::string body;
  // std::map walks its keys in sorted order, which is the order the inspector demands of the form
  // fields. Keys are written as they are and only values are escaped, so a key must not need
  // escaping.
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += "&";
    body += k + "=";
    // The unsigned type matters: passing a negative char to std::isalnum is undefined, and the hex
    // form needs a value from 0 to 255. Every byte that is not a letter or digit is escaped, so
    // "{" becomes %7B and a quote becomes %22.
    for (unsigned char c : v) {
      if (std::isalnum(c)) {
        body += static_cast<char>(c);
      } else {
        body += fmt::format("%{:02X}", c);
      }
    }
  }
  dgw::PlainHttpRequest r;
  r.method = "POST";
  r.target = "/api/graphql/";
  // The cases change headers by index, so the order is fixed: 0 is the content type, 1 the
  // friendly name, 3 the fetch mode, 5 the origin and 6 the referer. The origin equals the address
  // given to the Inspector.
  r.headers = {{"content-type", "application/x-www-form-urlencoded"},
               {"x-fb-friendly-name", "LSPlatformGraphQLLightspeedRequestQuery"},
               {"sec-fetch-dest", "empty"},
               {"sec-fetch-mode", "cors"},
               {"sec-fetch-site", "same-origin"},
               {"origin", "https://127.0.0.1:1"},
               {"referer", "https://127.0.0.1:1/messages/"}};
  r.body = body;
  return r;
}

// Leaves out the variables, which graphqlRequest adds. Each call returns a new map, so a case can
// change its form freely.
std::map<std::string, std::string> goodForm() {
  return {{"__a", "1"},
          {"doc_id", "9697184873702141"},
          {"fb_api_caller_class", "RelayModern"},
          {"fb_api_req_friendly_name", "LSPlatformGraphQLLightspeedRequestQuery"},
          {"server_timestamps", "true"}};
}

TEST(InspectorTest, GraphQLDocumentFormAndHeaders) {
  {
    // One Inspector sees three requests, because request ids are checked as a sequence: 0 and then
    // 1 are accepted, and 3 is reported because 2 was skipped.
    Inspector in(facts(), "facebook", "https://127.0.0.1:1");
    auto q = in.GraphQL(graphqlRequest(goodForm()));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->database, 1);
    (void)in.GraphQL(graphqlRequest(goodForm(), 1));
    EXPECT_EQ(in.Violations(), std::vector<std::string>{});
    (void)in.GraphQL(graphqlRequest(goodForm(), 3));
    EXPECT_TRUE(has(in.Violations(), "requestId 3 does not follow 1")) << all(in.Violations());
  }
  struct Case {
    const char* name;
    // Gets both the request and the form. A form case ignores the request and a header case
    // ignores the form, so one table serves both.
    std::function<void(dgw::PlainHttpRequest&, std::map<std::string, std::string>&)> spoil;
    const char* found;
  };
  using Form = std::map<std::string, std::string>;
  const Case cases[] = {
      {"another document", [](auto&, Form& f) { f["doc_id"] = "6195354443842040"; },
       R"(form field doc_id must be "9697184873702141")"},
      {"no doc id", [](auto&, Form& f) { f.erase("doc_id"); }, "form field doc_id is missing"},
      {"caller class", [](auto&, Form& f) { f["fb_api_caller_class"] = "Relay"; }, "form field fb_api_caller_class must be"},
      {"server timestamps", [](auto&, Form& f) { f["server_timestamps"] = "1"; }, "form field server_timestamps must be"},
      {"jssesw sent", [](auto&, Form& f) { f["__jssesw"] = "1"; }, "form field __jssesw must not be sent"},
      {"an empty field", [](auto&, Form& f) { f["__user"] = ""; }, "form field __user is empty"},
      {"variables not JSON", [](auto&, Form& f) { f["variables"] = "{"; }, "graphql variables: not a JSON object"},
      {"request type 2",
       [](auto&, Form& f) {
         // Written out in full because the form holds finished text. The request inside is escaped
         // once more, and the version in it must equal kVersion. Only requestType differs from
         // what graphqlRequest would build, so it is the one thing to report.
         f["variables"] = R"({"deviceId":"device-1","includeChatVisibility":false,"requestId":0,"requestPayload":"{\"database\":1,\"epoch_id\":0,\"last_applied_cursor\":null,\"version\":9477666248971112}","requestType":2})";
       },
       "requestType must be 1, got 2"},
      {"request id as text",
       [](auto&, Form& f) {
         f["variables"] = R"({"deviceId":"device-1","includeChatVisibility":false,"requestId":"0","requestPayload":"{\"database\":1,\"epoch_id\":0,\"last_applied_cursor\":null,\"version\":9477666248971112}","requestType":1})";
       },
       R"(member "requestId" must be an integer)"},
      {"another device",
       [](auto&, Form& f) {
         f["variables"] = R"({"deviceId":"device-2","includeChatVisibility":false,"requestId":0,"requestPayload":"{\"database\":1,\"epoch_id\":0,\"last_applied_cursor\":null,\"version\":9477666248971112}","requestType":1})";
       },
       R"(deviceId must be "device-1")"},
      {"cursor left out",
       [](auto&, Form& f) {
         // Drops last_applied_cursor altogether. Null is the accepted way to say that there is no
         // cursor, as the unspoiled request does, and a missing member is a violation.
         f["variables"] = R"({"deviceId":"device-1","includeChatVisibility":false,"requestId":0,"requestPayload":"{\"database\":1,\"epoch_id\":0,\"version\":9477666248971112}","requestType":1})";
       },
       R"(member "last_applied_cursor" is missing)"},
      {"epoch id",
       [](auto&, Form& f) {
         f["variables"] = R"({"deviceId":"device-1","includeChatVisibility":false,"requestId":0,"requestPayload":"{\"database\":1,\"epoch_id\":5,\"last_applied_cursor\":null,\"version\":9477666248971112}","requestType":1})";
       },
       "epoch_id must be 0"},
      {"friendly name header", [](dgw::PlainHttpRequest& r, Form&) { r.headers[1].second = "x"; },
       R"(header x-fb-friendly-name must be "LSPlatformGraphQLLightspeedRequestQuery")"},
      {"fetch mode header", [](dgw::PlainHttpRequest& r, Form&) { r.headers[3].second = "navigate"; },
       R"(header sec-fetch-mode must be "cors")"},
      {"origin header", [](dgw::PlainHttpRequest& r, Form&) { r.headers[5].second = "https://example.com"; },
       R"(header origin must be "https://127.0.0.1:1")"},
      {"referer header", [](dgw::PlainHttpRequest& r, Form&) { r.headers[6].second = "https://127.0.0.1:1/"; },
       R"(header referer must be "https://127.0.0.1:1/messages/")"},
      {"content type", [](dgw::PlainHttpRequest& r, Form&) { r.headers[0].second = "application/json"; },
       "header content-type must be"},
  };
  for (const Case& c : cases) {
    Inspector in(facts(), "facebook", "https://127.0.0.1:1");
    Form form = goodForm();
    // A throwaway request for the first call of spoil. It has to be complete, because the header
    // cases index into its headers.
    dgw::PlainHttpRequest unused = graphqlRequest(goodForm());
    c.spoil(unused, form);
    // The body is encoded from the form, so the form must be spoiled before this line. The headers
    // are set anew here, so a header change has to be applied again afterwards. Calling spoil
    // twice is harmless as long as a case only assigns or erases, and new cases must keep to that.
    dgw::PlainHttpRequest r = graphqlRequest(form);
    c.spoil(r, form);
    (void)in.GraphQL(r);
    EXPECT_TRUE(has(in.Violations(), c.found)) << c.name << "\n" << all(in.Violations());
  }
  // Fields out of order.
  Inspector in(facts(), "facebook", "https://127.0.0.1:1");
  dgw::PlainHttpRequest r = graphqlRequest(goodForm());
  // Puts a second copy of the field in front of the sorted body. The name that follows sorts
  // before it, which breaks the order, and the field turns up again at its usual place, which
  // makes it a duplicate. A map could not express either fault.
  r.body = "server_timestamps=true&" + r.body;
  (void)in.GraphQL(r);
  EXPECT_TRUE(has(in.Violations(), "is not in sorted order")) << all(in.Violations());
  EXPECT_TRUE(has(in.Violations(), "form field server_timestamps is sent twice")) << all(in.Violations());
}

TEST(InspectorTest, PageFactsComeFromTheServedPage) {
  // The path is built from the source directory constant, so the test does not depend on the
  // directory it is run from.
  std::ifstream file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/pages/facebook_messages.html");
  std::stringstream page;
  page << file.rdbuf();
  PageFacts f = ReadPageFacts(page.str());
  EXPECT_EQ(f.app_id, "2220391788200892");
  EXPECT_EQ(f.device_id, "7f1f6d2c-1c1b-4c1e-9a51-3b0b1f000001");
  // The page has to carry the same version as kVersion, so the two must be changed together.
  EXPECT_EQ(f.version, kVersion);
  EXPECT_EQ(f.mailbox, R"({"locale":"en_US"})");
  // Indexing creates an empty set when the page gave no cursors for database 1, so that shows up
  // here as size 0.
  ASSERT_EQ(f.cursors[1].size(), 2u);
  EXPECT_TRUE(f.cursors[1].count("cursor-1-7300000000000002"));
  // The same pair of values that the sync test passes to Told for database 1, here read from the
  // page.
  EXPECT_EQ(f.told[1], (std::set<std::pair<bool, int64_t>>{{true, 1}}));
}

// ---- end to end: raw bytes at the simulator -------------------------------

// A websocket to the simulator that sends whatever bytes a test writes.
class RawClient {
 public:
  explicit RawClient(Simulator& sim) {
    httpclient::WebsocketDialSettings settings;
    // The connection uses TLS, so the dialer is given the simulator's own CA certificate to verify
    // it against.
    settings.root_ca_pem = sim.CaPem();
    auto dialed = dgw::DialWebsocket(core::Context::Background(), "wss://" + sim.Host() + "/ws/lightspeed", {},
                                     settings);
    // An EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor. After a failed dial ws_ stays null, which Send checks.
    EXPECT_TRUE(dialed.ok()) << dialed.error().Text();
    if (dialed.ok()) ws_ = *dialed;
  }
  ~RawClient() {
    if (ws_) ws_->Abort();
  }
  void Send(const std::string& bytes) {
    // Ends only Send when it fails. The calling test goes on, with the failure recorded.
    ASSERT_TRUE(ws_);
    // Write returns an error value that converts to true when it failed, hence ASSERT_FALSE. The
    // bytes go out as given, with no framing added, so malformed frames reach the simulator
    // unchanged.
    ASSERT_FALSE(ws_->Write(core::Context::Background(),
                            dgw::WsMessage{true, dgw::ByteSlice::FromVector({bytes.begin(), bytes.end()})}));
  }
  // Reads messages until one holds a data frame (the answer) or the bound.
  std::optional<std::string> Answer() {
    // The bound counts messages, not time. Frames of other types are passed over, and a failed
    // read ends the search with nullopt, so a closed connection does not use up the remaining
    // rounds.
    for (int i = 0; i < 10; ++i) {
      auto m = ws_->Read();
      if (!m.ok()) return std::nullopt;
      for (const auto& f : wire::SplitMessage(m->data.view()).frames) {
        if (f.type == wire::kData) return f.body;
      }
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<dgw::WsConnection> ws_;
};

// The inner text is already serialized and goes in as a string member, so its quotes are escaped
// once more. Text that is not JSON would still give a valid envelope, so a broken envelope has to
// be written by hand.
std::string envelope(int64_t request_id, int64_t type, const std::string& inner) {
  return json::serialize(json::object{
      {"app_id", "2220391788200892"}, {"payload", inner}, {"request_id", request_id}, {"type", type}});
}

// Waits (up to 5 s) until the simulator has recorded a violation holding
// `part`; all of them.
std::vector<std::string> violationWith(Simulator& sim, const std::string& part) {
  // Stops as soon as the fragment appears, after at most 500 waits of 10 ms. Running out of time
  // is not reported here: the latest list is returned either way, so the caller still has to look
  // for the fragment.
  for (int i = 0; i < 500 && !has(sim.Violations(), part); ++i) std::this_thread::sleep_for(10ms);
  return sim.Violations();
}

TEST(SimulatorStrictnessTest, AMalformedTaskThroughARawSocketIsRecorded) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  // Guards seen, since the callback may run on another thread than the test.
  std::mutex mu;
  std::vector<std::string> seen;
  (*sim)->OnViolation([&](const std::string& v) {
    std::lock_guard lk(mu);
    seen.push_back(v);
  });
  RawClient c(**sim);
  // A well-formed batch is answered and recorded nowhere.
  Batch good = Batch::SendMessage();
  // Both frames go out in one message, because the first payload must travel with the frame that
  // establishes its stream. The same stream number, 1, appears in both.
  c.Send(wire::EstablishFrame(1, "{}") + wire::DataFrame(1, envelope(1, kTaskBatch, good.Text()), true, 0));
  auto answer = c.Answer();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("request_id":1)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("replaceOptimsiticMessage"), std::string::npos) << *answer;
  // Checked after the answer has arrived, so the batch has been handled by the time the list is
  // read.
  EXPECT_EQ((*sim)->Violations(), std::vector<std::string>{});

  // The same task with its thread id as a text: recorded, and answered with
  // nothing (the world does not take a message for thread 0).
  Batch bad = Batch::SendMessage();
  bad.payload["thread_id"] = "5";
  // Task id 1, stream 3 and request id 2 are all new on this connection. Reusing the earlier ones
  // could add violations that have nothing to do with the thread id.
  bad.entry["task_id"] = 1;
  c.Send(wire::EstablishFrame(3, "{}") + wire::DataFrame(3, envelope(2, kTaskBatch, bad.Text()), true, 0));
  ASSERT_TRUE(c.Answer());
  const std::string want = R"(task 46 payload: member "thread_id" must be an integer, got "5")";
  auto v = violationWith(**sim, want);
  EXPECT_TRUE(has(v, want)) << all(v);
  std::lock_guard lk(mu);
  // Compares the complete lists, so the callback must have received every violation once and in
  // the recorded order. The lock is held because the callback writes to the same vector.
  EXPECT_EQ(seen, v) << "the program prints what the library records";
}

TEST(SimulatorStrictnessTest, StreamDisciplineAndFramesAreChecked) {
  const std::string task = Batch::SendMessage().Text();
  // A fresh simulator has not issued this cursor. That is the point of the last case; the other
  // sync cases search for their own text and are not disturbed by it.
  const std::string sync = json::serialize(json::object{{"database", 1}, {"last_applied_cursor", "metasim:1:77"},
                                                        {"sync_params", nullptr}, {"epoch_id", kEpoch},
                                                        {"version", kVersion}, {"failure_count", nullptr}});
  struct Case {
    const char* name;
    std::string bytes;
    const char* found;
  };
  // The establish parameters are judged by what the stream then carries: {} goes with a task and
  // empty text with a sync, and the first two rows swap them. The rows with raw bytes pass an
  // explicit length, because a plain C string would end at the first zero byte and keep only two
  // of them.
  const Case cases[] = {
      {"one-off stream with empty parameters",
       wire::EstablishFrame(1, "") + wire::DataFrame(1, envelope(1, kTaskBatch, task), true, 0),
       R"(a one-off stream is established with {}, got "")"},
      {"sync stream with parameters",
       wire::EstablishFrame(1, "{}") + wire::DataFrame(1, envelope(1, kSyncWithCursor, sync), true, 0),
       R"(a persistent stream is established with empty parameters, got "{}")"},
      {"task without an ack", wire::EstablishFrame(1, "{}") + wire::DataFrame(1, envelope(1, kTaskBatch, task), false, 0),
       "a one-off payload of type 3 asks for an ack with id 0"},
      {"sync with ack id 5", wire::EstablishFrame(1, "") + wire::DataFrame(1, envelope(1, kSyncWithCursor, sync), true, 5),
       "a sync payload asks for ack id 0, got ack true id 5"},
      {"data on an unknown stream", wire::DataFrame(9, envelope(1, kTaskBatch, task), true, 0),
       "stream 9: data on a stream never established"},
      {"payload apart from its establish frame", wire::EstablishFrame(1, "{}"),  // data follows in a second message
       "the first payload must travel with the establish frame"},
      {"a frame a client never sends", std::string("\x03\x01\x00\x00\x01", 5), "a client never sends frame type 3"},
      {"a truncated data frame", std::string("\x0D\x01\x00\xFF\x00\x00\x00\x80", 8),
       "data frame length 255 does not fit its message"},
      {"an envelope that is not JSON", wire::EstablishFrame(1, "{}") + wire::DataFrame(1, "{\"app_id\":", true, 0),
       "request envelope: not a JSON object"},
      {"a cursor never issued",
       wire::EstablishFrame(1, "") + wire::DataFrame(1, envelope(1, kSyncWithCursor, sync), true, 0),
       R"(cursor "metasim:1:77" of database 1 was never issued)"},
  };
  for (const Case& c : cases) {
    // A new simulator for every case, so that the fragment cannot come from an earlier row.
    auto sim = Simulator::Start();
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    {
      RawClient client(**sim);
      client.Send(c.bytes);
      // The name serves as a key here, so renaming the row means renaming it here too. The
      // comparison goes through std::string because comparing two const char* would compare
      // addresses.
      if (std::string(c.name) == "payload apart from its establish frame") {
        // Uses the stream established by the previous message. The frame is valid in itself, and
        // only its arrival in a separate message breaks the rule.
        client.Send(wire::DataFrame(1, envelope(1, kTaskBatch, task), true, 0));
      }
      auto v = violationWith(**sim, c.found);
      EXPECT_TRUE(has(v, c.found)) << c.name << "\n" << all(v);
    }
  }
}

}  // namespace
}  // namespace corvane::metasim
