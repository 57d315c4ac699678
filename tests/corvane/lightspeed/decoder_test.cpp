#include "corvane/lightspeed/decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvane/table/capture_log.h"

namespace corvane::lightspeed {
namespace {

using table::LSTable;
using testing::CaptureLogger;
using testing::CaptureSink;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(LS_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

const DependencyMap& AllProcedures() { return table::StoredProcedureMap(); }

struct PayloadRun {
  std::unique_ptr<LSTable> table;
  std::shared_ptr<CaptureSink> sink;
};

PayloadRun DecodeFixture(const std::string& name, core::LogLevel level = core::LogLevel::kDebug,
                  const DependencyMap& deps = AllProcedures()) {
  auto [log, sink] = CaptureLogger(level);
  auto t = DecodePayload(Fixture(name), deps, log);
  EXPECT_TRUE(t.ok()) << name;
  return PayloadRun{t.ok() ? std::move(*t) : std::make_unique<LSTable>(), sink};
}

// Evaluates one step text with a fresh decoder.
struct StepRun {
  Value result;
  LSTable table;
  std::shared_ptr<CaptureSink> sink;
  std::unordered_map<int64_t, Value> vars;
};
StepRun Eval(std::string_view step, core::LogLevel level = core::LogLevel::kDebug) {
  StepRun r;
  auto [log, sink] = CaptureLogger(level);
  r.sink = sink;
  auto d = LightSpeedDecoder::New(AllProcedures(), &r.table, log);
  d->SetNowMillis([] { return int64_t{1700000000123}; });
  r.result = d->Decode(step);
  for (const auto& [k, v] : d->StatementReferences) {
    if (v.kind() != Value::Kind::kList && v.kind() != Value::Kind::kMap) r.vars[k] = v;
  }
  return r;
}

TEST(Decoder, NoTableNoDecoder) { EXPECT_EQ(NewLightSpeedDecoder({}, nullptr), nullptr); }

TEST(Decoder, TaskExistsFromI64String) {
  PayloadRun r = DecodeFixture("task_exists.json");
  ASSERT_EQ(r.table->LSTaskExists.size(), 1u);
  EXPECT_EQ(r.table->LSTaskExists[0]->TaskId, 42);
  EXPECT_TRUE(r.table->LSTaskExists[0]->Unrecognized.empty());
  EXPECT_EQ(r.table->NonNilFields(), std::vector<std::string_view>{"LSTaskExists"});
}

TEST(Decoder, JsonNumberNeverLandsInInt64Field) {
  PayloadRun r = DecodeFixture("task_exists_float.json");
  ASSERT_EQ(r.table->LSTaskExists.size(), 1u);
  const auto& row = *r.table->LSTaskExists[0];
  EXPECT_EQ(row.TaskId, 0);
  ASSERT_EQ(row.Unrecognized.size(), 1u);
  EXPECT_EQ(row.Unrecognized.at(0), Value::Float64(42));
  auto lines = r.sink->Matching("Failed to set int64");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"level":"warn","val":42,"val_type":"float64","field_index":0,"field_name":"TaskId",)"
            R"("struct_name":"LSTaskExists","message":"Failed to set int64"})"
            "\n");
  EXPECT_EQ(table::TableToJson(*r.table), R"({"LSTaskExists":[{"Unrecognized":{"0":42}}]})");
}

TEST(Decoder, StoreArrayRunsRestAsStep) {
  auto [log, sink] = CaptureLogger(core::LogLevel::kDebug);
  LSTable t;
  auto d = LightSpeedDecoder::New(AllProcedures(), &t, log);
  auto env = core::FromJson<LightSpeedData>(Fixture("store_array.json"));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->name, "store");
  EXPECT_TRUE(d->Decode(env->step.text).IsNothing());
  EXPECT_EQ(d->StatementReferences.at(0), Value::Int64(1));
  ASSERT_EQ(t.LSRemoveTask.size(), 1u);
  EXPECT_EQ(t.LSRemoveTask[0]->TaskId, 7);
}

TEST(Decoder, StoreArrayChainsAndCodes) {
  // c = 19: the rest is an I64_FROM_STRING step; chained STORE_ARRAYs.
  StepRun r = Eval(R"([4,1,4,2,4,3,19,"8"])");
  EXPECT_EQ(r.vars.at(1), Value::Int64(4));
  EXPECT_EQ(r.vars.at(2), Value::Int64(4));
  EXPECT_EQ(r.vars.at(3), Value::Int64(19));
  EXPECT_TRUE(r.result.IsNothing());
  StepRun bad = Eval(R"([4,"k",1,[5,"removeTask",[19,"7"]]])");
  EXPECT_TRUE(bad.table.LSRemoveTask.empty());
  EXPECT_TRUE(bad.vars.empty());
  auto lines = bad.sink->Matching("Bad step data in STORE_ARRAY");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("step_data":["k",1,[5,"removeTask",[19,"7"]]])"), std::string::npos) << lines[0];
}

TEST(Decoder, ValueSteps) {
  struct Case {
    const char* step;
    Value want;
  } cases[] = {
      {R"([26,[19,"5"]])", Value::Int64(5)},  // NOT passes the integer through
      {R"([19,"-9223372036854775808"])", Value::Int64(INT64_MIN)},
      {R"([19,"+12"])", Value::Int64(12)},
      {R"([19,"9223372036854775808"])", Value::Int(0)},
      {R"([19," 1"])", Value::Int(0)},
      {R"([30,[19,"3"],[19,"3"]])", Value::Bool(true)},
      {R"([30,[19,"3"],[19,"4"]])", Value::Bool(false)},
      {R"([69,[19,"9223372036854775807"],[19,"1"]])", Value::Int64(INT64_MIN)},
      {R"([16,"AQI="])", Value::Bytes({1, 2})},
      {R"([16,"AQI"])", Value()},
      {R"([52,[51,[51,[50],1],"x"]])", Value::Int(2)},
      {R"([60])", Value::Int64(1700000000123)},
      {R"([2,3])", Value::Int(0)},
      {R"([2,"k"])", Value::Int(0)},
      {R"("text")", Value::String("text")},
      {R"(7.5)", Value::Float64(7.5)},
      {R"(null)", Value()},
      {R"([1.9,[19,"1"]])", Value()},  // code truncates to 1 (BLOCK)
      {R"([30,[19,"1"],1])", Value()},
      {R"([26,1])", Value()},
  };
  for (const Case& c : cases) {
    StepRun r = Eval(c.step);
    EXPECT_EQ(r.result, c.want) << c.step << " gave " << r.result.ToJson();
  }
}

TEST(Decoder, StepLogTexts) {
  struct Case {
    const char* step;
    const char* level;
    const char* message;
  } cases[] = {
      {R"([2,3])", "warn", "[LOAD] failed to fetch statement reference for key"},
      {R"([2,"k"])", "warn", "[LOAD] failed to store key to float64"},
      {R"([1,5])", "warn", "Failed to decode block data"},
      {R"([5,3])", "warn", "Unexpected step data in CALL_STORED_PROCEDURE (expected string)"},
      {R"([7,1])", "warn", "Call native operation"},
      {R"([16,"A"])", "error", "Failed to decode blob"},
      {R"([16,1])", "warn", "Unexpected step data in TO_BLOB (expected string)"},
      {R"([19,"x"])", "error", "[I64_FROM_STRING] failed to convert string to int64"},
      {R"([19,1])", "warn", "Unexpected step data in I64_FROM_STRING (expected string)"},
      {R"([23,"x",[5,"taskExists"]])", "warn", "Failed to decode statement in IF"},
      {R"([26,"x"])", "warn", "Unexpected step data in NOT (expected int64)"},
      {R"([30,1,2])", "warn", "Unexpected step data in I64_EQUAL (expected int64)"},
      {R"([49,["a",1]])", "debug", "Facebook server log: [a 1]"},
      {R"([51,1,2])", "warn", "Unexpected step data in NATIVE_OP_ARRAY_APPEND (expected array)"},
      {R"([52,1])", "warn", "Unexpected step data in NATIVE_OP_ARRAY_GET_SIZE (expected array)"},
      {R"([55,1,"k",2])", "warn", "Unexpected step data in NATIVE_OP_MAP_SET (expected map)"},
      {R"([55,[53],1,2])", "warn", "Map set contains non-string key"},
      {R"([69,1,2])", "warn", "Unexpected step data in I64_ADD (expected int64)"},
      {R"([99,"a"])", "error", "Got unknown step type"},
  };
  for (const Case& c : cases) {
    StepRun r = Eval(c.step);
    std::string want = std::string("\"message\":\"") + c.message + "\"";
    auto lines = r.sink->Matching(want);
    ASSERT_EQ(lines.size(), 1u) << c.step;
    EXPECT_EQ(lines[0].rfind(std::string("{\"level\":\"") + c.level + "\"", 0), 0u) << lines[0];
  }
  StepRun unknown = Eval(R"([99,"a",[1]])");
  EXPECT_NE(unknown.sink->Lines()[0].find(R"("step_type":99,"step_data":["a",[1]])"), std::string::npos);
  StepRun quiet = Eval(R"([9,[5,"taskExists",[19,"1"]]])");
  EXPECT_TRUE(quiet.sink->Lines().empty());
  EXPECT_TRUE(quiet.table.LSTaskExists.empty());
}

TEST(Decoder, IfBranches) {
  // A zero condition runs only the else-step.
  StepRun r = Eval(R"([23,[19,"0"],[5,"taskExists",[19,"1"]],[5,"taskExists",[19,"2"]]])");
  ASSERT_EQ(r.table.LSTaskExists.size(), 1u);
  EXPECT_EQ(r.table.LSTaskExists[0]->TaskId, 2);
  StepRun t = Eval(R"([23,[19,"3"],[5,"taskExists",[19,"1"]],[5,"taskExists",[19,"2"]]])");
  ASSERT_EQ(t.table.LSTaskExists.size(), 1u);
  EXPECT_EQ(t.table.LSTaskExists[0]->TaskId, 1);
  // I64_EQUAL yields a boolean, which IF does not take: neither branch runs.
  StepRun eq = Eval(R"([23,[30,[19,"1"],[19,"1"]],[5,"taskExists",[19,"1"]],[5,"taskExists",[19,"2"]]])");
  EXPECT_TRUE(eq.table.LSTaskExists.empty());
  EXPECT_EQ(eq.sink->Count("Failed to decode statement in IF"), 1u);
  StepRun null_else = Eval(R"([23,[19,"0"],[5,"taskExists",[19,"1"]],null])");
  EXPECT_TRUE(null_else.table.LSTaskExists.empty());
  EXPECT_TRUE(null_else.sink->Lines().empty());
}

TEST(Decoder, VariablesAndSharedMaps) {
  // A map held in a variable sees entries set through another reference.
  StepRun r = Eval(R"([1,[3,0,[53]],[55,[2,0],"k",[19,"5"]],[3,1,[19,"9"]],
                      [5,"insertNewMessageRange",[2,1],null,null,null,null,null,null,null,null,[2,0]]])");
  ASSERT_EQ(r.table.LSInsertNewMessageRange.size(), 1u);
  const auto& row = *r.table.LSInsertNewMessageRange[0];
  EXPECT_EQ(row.ThreadKey, 9);
  EXPECT_EQ(row.Unknown.ToJson(), R"({"k":5})");
  // Slices: appending to an older view does not disturb the newer one.
  StepRun l = Eval(R"([1,[3,0,[51,[50],"a"]],[3,1,[51,[2,0],"b"]],[3,2,[51,[2,0],"c"]],
                      [5,"insertNewMessageRange",[19,"1"],null,null,null,null,null,null,null,null,[2,1]],
                      [5,"insertNewMessageRange",[19,"2"],null,null,null,null,null,null,null,null,[2,2]]])");
  ASSERT_EQ(l.table.LSInsertNewMessageRange.size(), 2u);
  EXPECT_EQ(l.table.LSInsertNewMessageRange[0]->Unknown.ToJson(), R"(["a","b"])");
  EXPECT_EQ(l.table.LSInsertNewMessageRange[1]->Unknown.ToJson(), R"(["a","c"])");
}

TEST(Decoder, ObjectsAreMapsAndBlobsAreBytes) {
  StepRun r = Eval(R"([5,"insertNewMessageRange",[19,"1"],null,null,null,null,null,null,null,null,
                       {"b":[1,"x",[2,0]],"a":{"n":null}},[16,"+/8="]])");
  ASSERT_EQ(r.table.LSInsertNewMessageRange.size(), 1u);
  const auto& row = *r.table.LSInsertNewMessageRange[0];
  // Lists inside an object are data, not steps.
  EXPECT_EQ(row.Unknown.ToJson(), R"({"a":{"n":null},"b":[1,"x",[2,0]]})");
  EXPECT_EQ(row.Unrecognized.at(10), Value::Bytes({0xfb, 0xff}));
  EXPECT_EQ(table::TableToJson(r.table),
            R"({"LSInsertNewMessageRange":[{"ThreadKey":1,"Unknown":{"a":{"n":null},"b":[1,"x",[2,0]]},)"
            R"("Unrecognized":{"10":"+/8="}}]})");
}

TEST(Decoder, ConditionIndexes) {
  PayloadRun r = DecodeFixture("threads_ranges.json");
  ASSERT_EQ(r.table->LSThreadsRangesQuery.size(), 2u);
  const auto& after = *r.table->LSThreadsRangesQuery[0];
  EXPECT_TRUE(after.IsAfter);
  EXPECT_EQ(after.ReferenceThreadKey, 40);
  EXPECT_EQ(after.ReferenceActivityTimestamp, 50);
  EXPECT_EQ(after.AdditionalPagesToFetch, 2);
  EXPECT_TRUE(after.Unknown8);
  // Positions 3 and 6 went unused: kept as unrecognized.
  EXPECT_EQ(after.Unrecognized.at(3), Value::Int64(30));
  EXPECT_EQ(after.Unrecognized.at(6), Value::Int64(60));
  const auto& before = *r.table->LSThreadsRangesQuery[1];
  EXPECT_FALSE(before.IsAfter);
  EXPECT_EQ(before.ReferenceThreadKey, 30);
  EXPECT_EQ(before.ReferenceActivityTimestamp, 60);
  EXPECT_EQ(before.Unrecognized.size(), 2u);

  auto idx = ParseConditionIndex(true, "4,3");
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(*idx, 4);
  EXPECT_EQ(*ParseConditionIndex(false, "4,3"), 3);
  EXPECT_FALSE(ParseConditionIndex(false, "4").ok());
  EXPECT_FALSE(ParseConditionIndex(true, "x,3").ok());
  EXPECT_FALSE(ParseConditionIndex(false, "4,").ok());
}

TEST(Decoder, FewerArgumentsThanFields) {
  // Nine fields (positions 0-8), five arguments.
  StepRun r = Eval(R"([5,"executeFirstBlockForSyncTransaction",[19,"1"],[19,"2"],"cur","next",[19,"3"]])");
  ASSERT_EQ(r.table.LSExecuteFirstBlockForSyncTransaction.size(), 1u);
  const auto& row = *r.table.LSExecuteFirstBlockForSyncTransaction[0];
  EXPECT_EQ(row.DatabaseID, 1);
  EXPECT_EQ(row.EpochID, 2);
  EXPECT_EQ(row.CurrentCursor, "cur");
  EXPECT_EQ(row.NextCursor, "next");
  EXPECT_EQ(row.SyncStatus, 3);
  EXPECT_FALSE(row.SendSyncParams);
  auto lines = r.sink->Matching("Struct has more fields than the data slice");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("data_length":5,"struct_name":"LSExecuteFirstBlockForSyncTransaction")"),
            std::string::npos);
}

TEST(Decoder, SurplusWithoutUnrecognizedIsLogged) {
  StepRun r = Eval(R"([5,"deleteMessage",[19,"4"],"mid",[19,"7"]])");
  ASSERT_EQ(r.table.LSDeleteMessage.size(), 1u);
  EXPECT_EQ(r.table.LSDeleteMessage[0]->ThreadKey, 4);
  EXPECT_EQ(r.table.LSDeleteMessage[0]->MessageId, "mid");
  auto lines = r.sink->Matching("Found unknown non-nil field");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("struct_name":"LSDeleteMessage","index":2,"item":7,"item_type":"int64")"),
            std::string::npos)
      << lines[0];
}

TEST(Decoder, RedactsTextValuesBelowTrace) {
  const char* step = R"([5,"taskExists","secret text"])";
  StepRun debug = Eval(step, core::LogLevel::kDebug);
  auto lines = debug.sink->Matching("Failed to set int64");
  ASSERT_EQ(lines.size(), 1u);
  // The log writer escapes '<' and '>' as it does everywhere.
  EXPECT_NE(lines[0].find(R"("val":"\u003credacted string\u003e","val_type":"string")"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  StepRun trace = Eval(step, core::LogLevel::kTrace);
  EXPECT_NE(trace.sink->Matching("Failed to set int64")[0].find(R"("val":"secret text")"), std::string::npos);
  // An empty text is not redacted; the value itself stays in Unrecognized.
  StepRun empty = Eval(R"([5,"taskExists",""])");
  EXPECT_NE(empty.sink->Matching("Failed to set int64")[0].find(R"("val":"")"), std::string::npos);
  EXPECT_EQ(debug.table.LSTaskExists[0]->Unrecognized.at(0), Value::String("secret text"));
}

TEST(Decoder, UnknownProcedureLogLine) {
  const char* step = R"([5,"cutoverHandleInvalidSendToOpen",[19,"1"],"x <y>",null])";
  StepRun trace = Eval(step, core::LogLevel::kTrace);
  EXPECT_EQ(trace.sink->Lines(),
            std::vector<std::string>{R"({"level":"warn","reference_name":"cutoverHandleInvalidSendToOpen",)"
                                     R"("data":[[19,"1"],"x <y>",null],)"
                                     R"("message":"Skipping dependency with no reference"})"
                                     "\n"});
  StepRun debug = Eval(step, core::LogLevel::kDebug);
  EXPECT_EQ(debug.sink->Lines(),
            std::vector<std::string>{R"({"level":"warn","reference_name":"cutoverHandleInvalidSendToOpen",)"
                                     R"("message":"Skipping dependency with no reference"})"
                                     "\n"});

  // A dependency naming a list the table does not have.
  auto [log, sink] = CaptureLogger(core::LogLevel::kDebug);
  LSTable t;
  auto d = LightSpeedDecoder::New({{"foo", "LSNoSuchList"}}, &t, log);
  d->Decode(R"([5,"foo",1])");
  auto lines = sink->Matching("Skipping dependency with unrecognized type");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("reference_name":"foo","ls_type":"LSNoSuchList")"), std::string::npos);
  EXPECT_EQ(lines[0].find("data"), std::string::npos);
}

TEST(Decoder, MalformedStepsDoNotStopDecoding) {
  PayloadRun r = DecodeFixture("malformed.json");
  ASSERT_EQ(r.table->LSTaskExists.size(), 2u);
  EXPECT_EQ(r.table->LSTaskExists[0]->TaskId, 1);
  EXPECT_EQ(r.table->LSTaskExists[1]->TaskId, 2);
  EXPECT_EQ(r.sink->Count("Got unknown step type"), 1u);
}

TEST(Decoder, DeepNestingIsBounded) {
  for (int depth : {kMaxStepDepth - 2, kMaxStepDepth + 5, 5000}) {
    std::string step = "[1,";
    for (int i = 0; i < depth; ++i) step += "[1,";
    step += R"([5,"taskExists",[19,"1"]])";
    for (int i = 0; i < depth; ++i) step += "]";
    step += R"(,[5,"taskExists",[19,"2"]]])";
    StepRun r = Eval(step);
    ASSERT_FALSE(r.table.LSTaskExists.empty()) << depth;
    EXPECT_EQ(r.table.LSTaskExists.back()->TaskId, 2) << depth;
    EXPECT_EQ(r.table.LSTaskExists.size(), depth < kMaxStepDepth ? 2u : 1u) << depth;
  }
  // Deep data inside an object is bounded too.
  std::string obj = R"([5,"insertNewMessageRange",[19,"1"],null,null,null,null,null,null,null,null,)";
  for (int i = 0; i < 3000; ++i) obj += R"({"a":)";
  obj += "1";
  for (int i = 0; i < 3000; ++i) obj += "}";
  obj += "]";
  StepRun r = Eval(obj);
  ASSERT_EQ(r.table.LSInsertNewMessageRange.size(), 1u);
  EXPECT_LT(table::TableToJson(r.table).size(), 2000u);
}

TEST(Decoder, SelfReferencesAreSafe) {
  // A map inside itself and a list appended to itself: no endless output,
  // and (under the leak checker) nothing leaks.
  StepRun r = Eval(R"([1,[3,0,[53]],[55,[2,0],"me",[2,0]],[3,1,[50]],[3,1,[51,[2,1],[2,1]]],
                      [5,"insertNewMessageRange",[19,"1"],null,null,null,null,null,null,null,null,[2,0],[2,1]]])");
  ASSERT_EQ(r.table.LSInsertNewMessageRange.size(), 1u);
  std::string json = table::TableToJson(r.table);
  EXPECT_LT(json.size(), 5000u);
  EXPECT_EQ(r.table.LSInsertNewMessageRange[0]->Unrecognized.at(10).ToJson(), "[[]]");
}

// 40 levels of maps whose members "a" and "b" both hold the level below:
// a few hundred bytes of program, 2^40 leaves when written out. Variable
// `top` holds the top level.
std::string SharedMapLevels(int levels, int top) {
  std::string step = "[1,[3,0,[53]]";
  for (int i = 1; i <= levels; ++i) {
    step += ",[3," + std::to_string(i) + ",[53]]";
    for (const char* key : {"a", "b"}) {
      step += ",[55,[2," + std::to_string(i) + "],\"" + key + "\",[2," + std::to_string(i - 1) + "]]";
    }
  }
  if (top != levels) step += ",[3," + std::to_string(top) + ",[2," + std::to_string(levels) + "]]";
  return step;
}

TEST(Decoder, WarningsAboutSharedValuesStayBounded) {
  // A map inside itself twice over, put where an int64 belongs, in a
  // record without an Unrecognized map (so the value is logged twice and
  // never copied into the table, which the copy budget bounds on its own).
  const std::string cyclic =
      R"([1,[3,0,[53]],[55,[2,0],"a",[2,0]],[55,[2,0],"b",[2,0]],[5,"deleteMessage",[2,0]]])";
  StepRun r = Eval(cyclic);
  auto set = r.sink->Matching("Failed to set int64");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_LT(set[0].size(), 2 * kMaxLoggedValueBytes + 300);  // quotes escaped in the text
  EXPECT_NE(set[0].find(R"("val":"{\"a\":{\"a\":)"), std::string::npos) << set[0].substr(0, 200);
  EXPECT_NE(set[0].find(R"(...","val_type":"map[string]interface {}","field_index":0,"field_name":"ThreadKey")"),
            std::string::npos);
  auto item = r.sink->Matching("Found unknown non-nil field");
  ASSERT_EQ(item.size(), 1u);
  EXPECT_LT(item[0].size(), 2 * kMaxLoggedValueBytes + 300);
  ASSERT_EQ(r.table.LSDeleteMessage.size(), 1u);

  // A DAG 40 levels deep as a surplus argument of a record without an
  // Unrecognized map, many times: each line is bounded, and so is all the
  // decoder writes about such values.
  std::string step = SharedMapLevels(40, 40);
  for (int i = 0; i < 2000; ++i) step += R"(,[5,"deleteMessage",[19,"4"],"mid",[2,40]])";
  step += "]";
  StepRun dag = Eval(step);
  ASSERT_EQ(dag.table.LSDeleteMessage.size(), 2000u);
  auto lines = dag.sink->Matching("Found unknown non-nil field");
  ASSERT_EQ(lines.size(), 2000u);
  size_t total = 0;
  for (const auto& l : lines) {
    EXPECT_LT(l.size(), 2 * kMaxLoggedValueBytes + 300);
    total += l.size();
  }
  EXPECT_LT(total, 2 * static_cast<size_t>(kLogBudgetBytes) + 2000 * 300);
  EXPECT_NE(lines[0].find(R"("item":"{\"a\":{\"a\":{)"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("item":"...","item_type")"), std::string::npos) << "budget spent";
  // Small values are still logged whole, as JSON.
  StepRun small = Eval(SharedMapLevels(2, 2) + R"(,[5,"deleteMessage",[19,"4"],"mid",[2,2]]])");
  ASSERT_EQ(small.sink->Matching("Found unknown non-nil field").size(), 1u);
  EXPECT_NE(small.sink->Matching("Found unknown non-nil field")[0].find(
                R"("item":{"a":{"a":{},"b":{}},"b":{"a":{},"b":{}}},"item_type")"),
            std::string::npos);
}

TEST(Decoder, RawStepTextInLogLinesIsOneLine) {
  // Line breaks between the tokens of a payload never reach the log; a
  // text cannot hold a raw line break (the JSON would be invalid).
  const char* step = "[1,[99,\n  \"a\",\r\n  [1, 2]\n],[7, {\n\"k\" : \"v w\"}],\n[5,\"cutoverHandleInvalidSendToOpen\",\n [19,\"1\"],\n \"x\"]]";
  StepRun r = Eval(step, core::LogLevel::kTrace);
  auto lines = r.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  EXPECT_NE(lines[0].find(R"("step_type":99,"step_data":["a",[1,2]])"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("step_data":[{"k":"v w"}])"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"level":"warn","reference_name":"cutoverHandleInvalidSendToOpen","data":[[19,"1"],"x"],)"
                      R"("message":"Skipping dependency with no reference"})"
                      "\n");
}

TEST(Decoder, CopyBudgetStopsAmplification) {
  // A 1 MiB text loaded into 200 records would take 200 MiB.
  std::string big(1 << 20, 'a');
  std::string step = R"([1,[3,0,")" + big + R"("])";
  for (int i = 0; i < 200; ++i) step += R"(,[5,"handleSyncFailure",[19,"1"],[2,0]])";
  step += "]";
  StepRun r = Eval(step);
  ASSERT_EQ(r.table.LSHandleSyncFailure.size(), 200u);
  size_t kept = 0;
  for (const auto& row : r.table.LSHandleSyncFailure) kept += row->ErrorMessage.size();
  EXPECT_LE(kept, static_cast<size_t>(kCopyBudgetBytes) + big.size());
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(r.sink->Count("Value copy budget exhausted"), 1u);
}

// Lists and maps in a value, counting every time a shared one is reached.
size_t Containers(const Value& v) {
  size_t n = 0;
  if (v.kind() == Value::Kind::kList) {
    n = 1;
    for (size_t i = 0; i < v.ListSize(); ++i) n += Containers(v.ListAt(i));
  } else if (v.kind() == Value::Kind::kMap && v.AsMap()) {
    n = 1;
    for (const auto& [k, e] : *v.AsMap()) n += Containers(e);
  }
  return n;
}

TEST(Decoder, SharedValuesCopyInProportionToTheProgram) {
  // A map holding itself under three keys, put in 500 records: each copy
  // into a record unrolls it, and the copies once took 64 MiB and a
  // third of a second whatever the payload's length.
  std::string step = R"([1,[3,0,[53]],[55,[2,0],"a",[2,0]],[55,[2,0],"b",[2,0]],[55,[2,0],"c",[2,0]])";
  for (int i = 0; i < 500; ++i) step += R"(,[5,"taskExists",[19,"1"],[2,0]])";
  step += "]";
  auto [log, sink] = CaptureLogger(core::LogLevel::kDebug);
  auto t = DecodePayload(R"({"name":null,"step":)" + step + "}", AllProcedures(), log);
  ASSERT_TRUE(t.ok());
  const auto& rows = (*t)->LSTaskExists;
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows[0]->TaskId, 1);
  size_t copied = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row->Unrecognized.size(), 1u);  // a copy, or nothing once the budget is spent
    copied += Containers(row->Unrecognized.at(1));
  }
  EXPECT_GT(Containers(rows[0]->Unrecognized.at(1)), 3u);
  EXPECT_TRUE(rows.back()->Unrecognized.at(1).IsNothing());
  const int64_t budget = CopyBudgetFor(step.size());
  EXPECT_LT(budget, kCopyBudgetBytes / 8);
  EXPECT_LE(copied, static_cast<size_t>(budget / 64));
  auto warned = sink->Matching("Value copy budget exhausted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("budget_bytes":)" + std::to_string(budget) + ","), std::string::npos) << warned[0];

  // Keys made from the text form of such a map are charged as well.
  std::string keys = R"([1,[3,0,[53]],[55,[2,0],"a",[2,0]],[55,[2,0],"b",[2,0]])";
  for (int i = 0; i < 2000; ++i) keys += ",[55,[53],[2,0]," + std::to_string(i) + "]";
  StepRun k = Eval(keys + "]");
  EXPECT_EQ(k.sink->Count("Value copy budget exhausted"), 1u);
  // So are the texts in a list copied because an older view of it grows.
  std::string views = R"([1,[3,0,")" + std::string(1000, 'x') + R"("],[3,1,[50]])";
  for (int i = 0; i < 30; ++i) views += ",[3,1,[51,[2,1],[2,0]]]";
  for (int i = 0; i < 2000; ++i) views += ",[51,[2,1],1]";
  StepRun v = Eval(views + R"(,[5,"taskExists",[19,"1"],[2,1]]])");
  EXPECT_EQ(v.sink->Count("Value copy budget exhausted"), 1u);
  ASSERT_EQ(v.table.LSTaskExists.size(), 1u);
  EXPECT_EQ(v.table.LSTaskExists[0]->Unrecognized.at(1).ListSize(), 30u);
}

TEST(Decoder, ValuesSpelledOutInTheProgramAreCopiedWhole) {
  // The budget grows with the text: a large literal object of empty maps,
  // or list of empty lists, reaches the record whole.
  for (const char* elem : {R"("k%d":{})", "[]"}) {
    bool object = elem[0] == '"';
    std::string lit = object ? "{" : "[";
    for (int i = 0; i < 50000; ++i) {
      if (i > 0) lit += ",";
      char buf[32];
      std::snprintf(buf, sizeof buf, elem, i);
      lit += buf;
    }
    lit += object ? "}" : "]";
    if (!object) lit = R"({"l":)" + lit + "}";  // a list argument would be a step
    StepRun r = Eval(R"([5,"taskExists",[19,"1"],)" + lit + "]");
    ASSERT_EQ(r.table.LSTaskExists.size(), 1u);
    ASSERT_EQ(r.table.LSTaskExists[0]->Unrecognized.count(1), 1u);
    EXPECT_EQ(Containers(r.table.LSTaskExists[0]->Unrecognized.at(1)), object ? 50001u : 50002u) << elem;
    EXPECT_EQ(r.sink->Count("Value copy budget exhausted"), 0u) << elem;
  }
}

TEST(Decoder, InvalidInput) {
  StepRun r = Eval("[1,");
  EXPECT_TRUE(r.result.IsNothing());
  EXPECT_EQ(r.sink->Count("Failed to decode step"), 1u);
  auto [log, sink] = CaptureLogger(core::LogLevel::kDebug);
  EXPECT_FALSE(DecodePayload(R"({"name":1,"step":[]})", AllProcedures(), log).ok());
  EXPECT_FALSE(DecodePayload(R"({"step":[1,)", AllProcedures(), log).ok());
  EXPECT_FALSE(DecodePayload(R"({"step":[1]} x)", AllProcedures(), log).ok());
  EXPECT_FALSE(DecodePayload(R"([1])", AllProcedures(), log).ok());
  // A later "step" member wins, as with any JSON object member.
  auto twice = DecodePayload(R"({"step":[5,"taskExists",[19,"1"]],"name":null,"step":[5,"taskExists",[19,"2"]]})",
                             AllProcedures(), log);
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ((*twice)->LSTaskExists.size(), 1u);
  EXPECT_EQ((*twice)->LSTaskExists[0]->TaskId, 2);
  EXPECT_TRUE(DecodePayload("null", AllProcedures(), log).ok());
  auto empty = DecodePayload(R"({"name":"x"})", AllProcedures(), log);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->NonNilFields().empty());
}

TEST(Decoder, MessagesPayloadEndToEnd) {
  DependencyMap deps = table::SPToDepMap(
      {"insertNewMessageRange", "upsertMessage", "insertBlobAttachment", "markThreadReadV2"});
  PayloadRun r = DecodeFixture("messages.json", core::LogLevel::kDebug, deps);
  // The calls carry only their leading arguments; nothing else is logged.
  EXPECT_EQ(r.sink->Lines().size(), 2u);
  EXPECT_EQ(r.sink->Count("Struct has more fields than the data slice"), 2u);
  ASSERT_EQ(r.table->LSUpsertMessage.size(), 1u);
  const auto& m = *r.table->LSUpsertMessage[0];
  EXPECT_EQ(m.Text, "hello <world>");
  EXPECT_EQ(m.ThreadKey, 5);
  EXPECT_EQ(m.TimestampMs, 1000);
  EXPECT_EQ(m.MessageId, "mid.1");
  EXPECT_EQ(m.SenderId, 100);
  const auto& b = *r.table->LSInsertBlobAttachment[0];
  EXPECT_EQ(b.Filesize, 2048);
  EXPECT_TRUE(b.HasMedia);
  EXPECT_EQ(b.ThreadKey, 5);
  EXPECT_EQ(b.AttachmentType, 1);
  EXPECT_EQ(b.AttachmentFbid, "att.1");
  table::WrappedMessages w = table::WrapMessages(*r.table);
  ASSERT_EQ(w.Upserts.count(5), 1u);
  const auto& g = *w.Upserts.at(5);
  EXPECT_TRUE(g.MarkRead);
  ASSERT_EQ(g.Messages.size(), 1u);
  EXPECT_EQ(g.Messages[0]->BlobAttachments.size(), 1u);
}

TEST(Dependencies, ListToMapAndJson) {
  auto list = core::FromJson<DependencyList>(
      R"([{"name":"upsertMessage","value":{"__dr":"LSUpsertMessage"}},{"name":"x","value":{}}])");
  ASSERT_TRUE(list.ok());
  DependencyMap m = ToDependencyMap(*list);
  EXPECT_EQ(m.at("upsertMessage"), "LSUpsertMessage");
  EXPECT_EQ(m.at("x"), "");
  EXPECT_EQ(core::ToJson(Dependency{}), R"({"value":{}})");
}

}  // namespace
}  // namespace corvane::lightspeed
