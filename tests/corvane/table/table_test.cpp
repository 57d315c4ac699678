#include "corvane/table/table.h"

#include <gtest/gtest.h>

#include <set>

#include "core/json_record.h"
#include "corvane/table/capture_log.h"
#include "corvane/table/record_desc.h"

namespace corvane::table {
namespace {

using testing::CaptureLogger;

template <typename T>
std::shared_ptr<T> Row(std::vector<std::shared_ptr<T>>& list) {
  auto r = std::make_shared<T>();
  list.push_back(r);
  return r;
}

const FieldDesc* FindField(const RecordDesc& d, std::string_view name) {
  for (size_t i = 0; i < d.field_count; ++i) {
    if (d.fields[i].name == name) return &d.fields[i];
  }
  return nullptr;
}

TEST(TableShape, ListsProceduresAndKinds) {
  const auto& lists = TableLists();
  ASSERT_EQ(lists.size(), 153u);
  EXPECT_EQ(lists.front().name, "LSMciTraceLog");
  EXPECT_EQ(lists[16].name, "LSUpsertMessage");
  EXPECT_EQ(lists.back().name, "LSDisableSyncForSyncGroup");

  // Lists whose kind is named differently.
  EXPECT_EQ(FindTableList("LSUpsertSequenceId")->record->name, "LSUpsertSequenceID");
  EXPECT_EQ(FindTableList("LSAddPollOptionV2")->record->name, "LSAddPollOption");
  EXPECT_EQ(FindTableList("LSAddPollVoteV2")->record->name, "LSAddPollVote");
  EXPECT_EQ(FindTableList("LSUpsertMessage")->record->name, "LSUpsertMessage");
  EXPECT_EQ(FindTableList("NoSuchList"), nullptr);

  const DependencyMap& sp = StoredProcedureMap();
  EXPECT_EQ(sp.size(), 151u);
  EXPECT_EQ(sp.at("upsertMessage"), "LSUpsertMessage");
  EXPECT_EQ(sp.at("upsertSequenceId"), "LSUpsertSequenceId");
  EXPECT_EQ(sp.at("replaceOptimsiticMessage"), "LSReplaceOptimsiticMessage");
  EXPECT_EQ(sp.at("mciTraceLog"), "LSMciTraceLog");
  std::set<std::string> targets;
  for (const auto& [proc, field] : sp) {
    // One rule for every entry: "LS" and the name with its first letter raised.
    std::string expect = "LS" + proc;
    expect[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(expect[2])));
    EXPECT_EQ(field, expect);
    targets.insert(field);
  }
  EXPECT_EQ(targets.count("LSTruncateMetadataThreads"), 0u);
  EXPECT_EQ(targets.count("LSTruncateThreadRangeTablesForSyncGroup"), 0u);
}

TEST(TableShape, RecordConventions) {
  // Kinds without Unrecognized keep surplus arguments out of the record.
  EXPECT_FALSE(LSDeleteMessage::Desc().has_unrecognized);
  EXPECT_FALSE(LSUpdateExistingMessageRange::Desc().has_unrecognized);
  EXPECT_EQ(LSTruncateMetadataThreads::Desc().field_count, 0u);
  EXPECT_FALSE(LSTruncateMetadataThreads::Desc().has_unrecognized);
  EXPECT_TRUE(LSInsertMessage::Desc().has_unrecognized);

  // Derived layouts: upserts shift after position 69, deleteThenInsert has
  // no ReplyType and shifts everything after ReplyAttachmentExtra down.
  const RecordDesc& up = LSUpsertMessage::Desc();
  EXPECT_EQ(FindField(up, "ReplyType")->kind, FieldKind::kInt64);
  EXPECT_EQ(FindField(up, "MessageHiddenState")->index, 70);
  EXPECT_EQ(FindField(up, "IsExclusiveToSubthread")->index, 81);
  const RecordDesc& ins = LSInsertMessage::Desc();
  EXPECT_EQ(FindField(ins, "ReplyType")->kind, FieldKind::kAny);
  EXPECT_EQ(FindField(ins, "IsExclusiveToSubthread")->index, 80);
  EXPECT_EQ(FindField(ins, "MessageId")->index, 8);
  const RecordDesc& dti = LSDeleteThenInsertMessage::Desc();
  EXPECT_EQ(FindField(dti, "ReplyType"), nullptr);
  EXPECT_EQ(FindField(dti, "ReplyAttachmentExtra")->index, 41);
  EXPECT_EQ(FindField(dti, "IsForwarded")->index, 42);
  EXPECT_EQ(FindField(dti, "IsExclusiveToSubthread")->index, 79);

  const RecordDesc& q = LSThreadsRangesQuery::Desc();
  const FieldDesc* ref = FindField(q, "ReferenceThreadKey");
  EXPECT_EQ(ref->condition_field, "IsAfter");
  EXPECT_EQ(ref->indexes, "4,3");
  EXPECT_EQ(q.fields[ref->condition_slot].name, "IsAfter");
}

TEST(SPToDepMap, KnownAndUnknownNames) {
  auto [log, sink] = CaptureLogger(core::LogLevel::kDebug);
  DependencyMap m = SPToDepMap({"upsertMessage", "cutoverHandleInvalidSendToOpen"}, log);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("upsertMessage"), "LSUpsertMessage");
  auto lines = sink->Matching("Unknown dependency in sp");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("dependency":"cutoverHandleInvalidSendToOpen")"), std::string::npos);
}

TEST(NonNilFields, DeclarationOrderAndJsonForm) {
  LSTable t;
  // Appended in the opposite order to their declaration.
  Row(t.LSIssueNewTask)->QueueName = "q";
  Row(t.LSTaskExists)->TaskId = 3;
  EXPECT_EQ(t.NonNilFields(), (std::vector<std::string_view>{"LSTaskExists", "LSIssueNewTask"}));
  EXPECT_EQ(NonNilFields(nullptr), std::vector<std::string_view>{});
  EXPECT_EQ(TableToJson(t), R"({"LSTaskExists":[{"TaskId":3}],"LSIssueNewTask":[{"QueueName":"q"}]})");
  EXPECT_EQ(TableToJson(LSTable{}), "{}");
  // Usable inside other records' JSON and their size checks.
  EXPECT_EQ(core::ToJson(t), TableToJson(t));
  int64_t budget = static_cast<int64_t>(TableToJson(t).size());
  EXPECT_FALSE(core::JsonExceedsLimit(t, budget, 0));
  EXPECT_EQ(budget, 0);
  budget = 10;
  EXPECT_TRUE(core::JsonExceedsLimit(t, budget, 0));
}

TEST(JsonForm, ZeroFieldsAnyValuesBytesAndUnrecognized) {
  LSTable t;
  auto m = Row(t.LSInsertMessage);
  m->Text = "<b>&";
  m->ThreadKey = -5;
  m->IsAdminMessage = true;
  m->ReplyType = Value::Int64(0);           // set any-value: written though 0
  m->PlatformXmdEncoded = Value::String("");  // set any-value: written though empty
  m->TakedownState = Value::Bytes({0xfb, 0xff});
  for (int k : {2, 10, 1}) m->Unrecognized[k] = Value::Float64(k);
  EXPECT_EQ(TableToJson(t),
            R"({"LSInsertMessage":[{"Text":"\u003cb\u003e\u0026","ThreadKey":-5,"IsAdminMessage":true,)"
            R"("ReplyType":0,"PlatformXmdEncoded":"","TakedownState":"+/8=",)"
            R"("Unrecognized":{"1":1,"10":10,"2":2}}]})");
}

TEST(JsonForm, NestedAnyValues) {
  auto list = Value::NewList();
  auto map = Value::NewMap();
  (*map.AsMap())["b"] = Value::Int(2);
  (*map.AsMap())["a"] = Value();
  ValueList l = list.AsList();
  l.buf->push_back(Value::Bool(false));
  l.buf->push_back(map);
  l.len = 2;
  LSInsertNewMessageRange r;
  r.Unknown = Value::List(l);
  std::string out;
  core::JsonWriter w(out);
  r.WriteJson(w);
  EXPECT_EQ(out, R"({"Unknown":[false,{"a":null,"b":2}]})");
}

class WrapTest : public ::testing::Test {
 protected:
  std::shared_ptr<LSInsertNewMessageRange> Range(int64_t thread, int64_t max_ts) {
    auto r = Row(t.LSInsertNewMessageRange);
    r->ThreadKey = thread;
    r->MaxTimestampMs = max_ts;
    return r;
  }
  std::shared_ptr<LSUpsertMessage> Upsert(int64_t thread, std::string id) {
    auto m = Row(t.LSUpsertMessage);
    m->ThreadKey = thread;
    m->MessageId = std::move(id);
    return m;
  }
  std::shared_ptr<LSInsertMessage> Insert(int64_t thread, std::string id) {
    auto m = Row(t.LSInsertMessage);
    m->ThreadKey = thread;
    m->MessageId = std::move(id);
    return m;
  }
  WrappedMessages Wrap() { return WrapMessages(t, log); }

  LSTable t;
  core::Logger log;
  std::shared_ptr<testing::CaptureSink> sink;
  void SetUp() override { std::tie(log, sink) = CaptureLogger(core::LogLevel::kDebug); }
};

TEST_F(WrapTest, ReadMarkAgainstRange) {
  for (int64_t watermark : {1000, 999}) {
    t = LSTable{};
    Range(5, 1000);
    auto rm = Row(t.LSMarkThreadReadV2);
    rm->ThreadKey = 5;
    rm->LastReadWatermarkTimestampMs = watermark;
    auto other = Row(t.LSMarkThreadRead);  // a thread without a range changes nothing
    other->ThreadKey = 6;
    other->LastReadWatermarkTimestampMs = 5000;
    Upsert(5, "m1");
    Upsert(5, "m2");
    WrappedMessages w = Wrap();
    ASSERT_EQ(w.Upserts.size(), 1u) << watermark;
    const auto& g = w.Upserts.at(5);
    EXPECT_EQ(g->MarkRead, watermark == 1000);
    ASSERT_EQ(g->Messages.size(), 2u);
    EXPECT_EQ(g->Messages[0]->LSInsertMessage->MessageId, "m1");
    EXPECT_EQ(g->Messages[1]->LSInsertMessage->MessageId, "m2");
    EXPECT_TRUE(g->Messages[0]->IsUpsert);
    EXPECT_TRUE(w.Inserts.empty());
  }
}

TEST_F(WrapTest, LastReadMarkDecides) {
  Range(5, 1000);
  auto a = Row(t.LSMarkThreadReadV2);
  a->ThreadKey = 5;
  a->LastReadWatermarkTimestampMs = 2000;
  auto b = Row(t.LSDeleteThenInsertThread);  // later in the order of kinds
  b->ThreadKey = 5;
  b->LastReadWatermarkTimestampMs = 10;
  EXPECT_FALSE(Wrap().Upserts.at(5)->MarkRead);
}

TEST_F(WrapTest, UpsertWithoutRangeIsLoggedAndDropped) {
  Upsert(9, "lost");
  WrappedMessages w = Wrap();
  EXPECT_TRUE(w.Upserts.empty());
  EXPECT_TRUE(w.Inserts.empty());
  auto lines = sink->Matching("Got upsert message for thread without corresponding message range");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("thread_id":9,"message_id":"lost")"), std::string::npos);
}

TEST_F(WrapTest, ReactionsOnlyForUpserts) {
  Range(1, 0);
  Upsert(1, "up");
  Insert(1, "ins");
  for (const char* id : {"up", "ins"}) {
    auto r = Row(t.LSUpsertReaction);
    r->MessageId = id;
    r->Reaction = "x";
  }
  WrappedMessages w = Wrap();
  EXPECT_EQ(w.Upserts.at(1)->Messages[0]->Reactions.size(), 1u);
  ASSERT_EQ(w.Inserts.size(), 1u);
  EXPECT_TRUE(w.Inserts[0]->Reactions.empty());

  // Without any upserted message no reaction is attached.
  LSTable only;
  auto m = Row(only.LSInsertMessage);
  m->MessageId = "ins";
  Row(only.LSUpsertReaction)->MessageId = "ins";
  EXPECT_TRUE(WrapMessages(only, log).Inserts[0]->Reactions.empty());
}

TEST_F(WrapTest, InsertReplacesUpsertInIndexForAttachments) {
  Range(1, 0);
  Upsert(1, "same");
  Insert(1, "same");
  Row(t.LSInsertBlobAttachment)->MessageId = "same";
  WrappedMessages w = Wrap();
  EXPECT_TRUE(w.Upserts.at(1)->Messages[0]->BlobAttachments.empty());
  EXPECT_EQ(w.Inserts[0]->BlobAttachments.size(), 1u);
}

TEST_F(WrapTest, AttachmentsAndXmaWithCta) {
  Insert(1, "m");
  for (const char* fbid : {"b1", "b2"}) {
    auto b = Row(t.LSInsertBlobAttachment);
    b->MessageId = "m";
    b->AttachmentFbid = fbid;
  }
  auto x = Row(t.LSInsertXmaAttachment);
  x->MessageId = "m";
  x->AttachmentFbid = "x1";
  auto old_cta = Row(t.LSInsertAttachmentCta);
  old_cta->AttachmentFbid = "x1";
  auto cta = Row(t.LSInsertAttachmentCta);  // a later row with the same id wins
  cta->AttachmentFbid = "x1";
  cta->CtaId = 7;
  auto lone = Row(t.LSInsertXmaAttachment);
  lone->MessageId = "m";
  lone->AttachmentFbid = "x2";
  auto a = Row(t.LSInsertAttachment);
  a->MessageId = "m";
  auto s = Row(t.LSInsertStickerAttachment);
  s->MessageId = "m";
  auto stray = Row(t.LSInsertStickerAttachment);
  stray->MessageId = "nope";
  stray->AttachmentFbid = "st";

  WrappedMessages w = Wrap();
  ASSERT_EQ(w.Inserts.size(), 1u);
  const WrappedMessage& wm = *w.Inserts[0];
  EXPECT_FALSE(wm.IsUpsert);
  ASSERT_EQ(wm.BlobAttachments.size(), 2u);
  EXPECT_EQ(wm.BlobAttachments[1]->AttachmentFbid, "b2");
  ASSERT_EQ(wm.XMAAttachments.size(), 2u);
  EXPECT_EQ(wm.XMAAttachments[0].CTA, cta);
  EXPECT_EQ(wm.XMAAttachments[1].CTA, nullptr);
  EXPECT_EQ(wm.Attachments.size(), 1u);
  EXPECT_EQ(wm.Stickers.size(), 1u);
  auto lines = sink->Matching("Got sticker attachment in table without corresponding message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("message_id":"nope","attachment_id":"st")"), std::string::npos);
}

TEST(ToInsert, CopiesByNameWithExceptions) {
  LSUpsertMessage u;
  u.Text = "hi";
  u.MessageId = "mid";
  u.ReplyType = 3;
  u.IsPaidPartnership = Value::Bool(true);
  u.SendAttributionXmd = Value::String("x");
  u.MetadataDataclass = Value::String("y");
  u.MessageHiddenState = Value::Int64(1);
  u.AdminSignatureProfileURL = "url";
  u.IsExclusiveToSubthread = true;
  u.Unrecognized[99] = Value::Int64(1);
  auto i = ToInsert(u);
  EXPECT_EQ(i->Text, "hi");
  EXPECT_EQ(i->MessageId, "mid");
  EXPECT_EQ(i->ReplyType, Value::Int64(3));
  EXPECT_EQ(i->IsPaidPartnership, Value::Bool(true));
  EXPECT_TRUE(i->SendAttributionXmd.IsNothing());
  EXPECT_TRUE(i->MetadataDataclass.IsNothing());
  EXPECT_EQ(i->AdminSignatureProfileURL, "url");
  EXPECT_TRUE(i->IsExclusiveToSubthread);
  EXPECT_TRUE(i->Unrecognized.empty());
  // A zero ReplyType still becomes a set any-value.
  LSUpsertMessage z;
  EXPECT_EQ(ToInsert(z)->ReplyType, Value::Int64(0));
}

TEST(Identity, Accessors) {
  LSVerifyContactRowExists v;
  v.ContactId = 4;
  v.Name = "n";
  v.SecondaryName = "s";
  EXPECT_EQ(v.GetFBID(), 4);
  EXPECT_EQ(v.GetName(), "n");
  EXPECT_EQ(v.GetUsername(), "s");
  LSDeleteThenInsertContact c;
  c.Id = 8;
  c.SecondaryName = "sec";
  c.Username = "user";
  EXPECT_EQ(c.GetFBID(), 8);
  EXPECT_EQ(c.GetUsername(), "sec");

  struct Case {
    int64_t other;
    int64_t type;
    const char* result_id;
    int64_t want;
  } cases[] = {
      {0, 7, "abc", 0}, {0, 7, "123", 123}, {0, 201, "9", 9}, {0, 2, "123", 0},
      {55, 7, "123", 55}, {0, 1, "12x", 0}, {0, 13, "", 0},
  };
  for (const Case& k : cases) {
    LSInsertSearchResult s;
    s.OtherUserId = k.other;
    s.ThreadType = k.type;
    s.ResultId = k.result_id;
    s.DisplayName = "d";
    EXPECT_EQ(s.GetFBID(), k.want) << k.result_id << " type " << k.type;
    EXPECT_EQ(s.GetName(), "d");
    EXPECT_EQ(s.GetUsername(), "");
  }
}

TEST(IssueNewTask, AsTask) {
  LSIssueNewTask t;
  t.Context = 452;
  t.QueueName = "q";
  t.TaskValue = "{ \"a\" : [1, 2], \"s\": \"x y\\\" z\" }";
  EXPECT_EQ(t.GetLabel(), "452");
  EXPECT_EQ(t.GetQueueName(), "q");
  EXPECT_EQ(t.Payload().text, t.TaskValue);
  auto p = t.PayloadJSON();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, R"({"a":[1,2],"s":"x y\" z"})");
  t.TaskValue = "{not json";
  EXPECT_FALSE(t.PayloadJSON().ok());
}

}  // namespace
}  // namespace corvane::table
