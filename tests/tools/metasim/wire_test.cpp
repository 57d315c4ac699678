// The simulator's own encoders: DGW frame bytes, publish responses, and the
// argument positions of its rows, pinned as literals; then the client's
// decoder reading the simulator's rows, so two descriptions written apart
// must agree on every column the bridge reads.
#include "metasim/wire.h"

#include <gtest/gtest.h>

#include "corvane/lightspeed/decoder.h"
#include "corvane/table/table.h"
#include "metasim/rows.h"

namespace corvane::metasim {
namespace {

// Renders bytes as spaced upper-case pairs, so a failed expectation prints both frames in full.
// Iterating as unsigned char matters: a byte such as 0xBE taken as a negative char would shift to
// a negative index into digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(WireTest, FramesByteForByte) {
  // Layout: type byte, channel as two little-endian bytes, length as three, then the ack id and
  // the body. The length counts the two ack id bytes too, so the two-byte body gives 04. The ack
  // request is the top bit of the id: 3 becomes 0x8003, sent as 03 80.
  EXPECT_EQ(hex(wire::DataFrame(7, "{}", true, 3)), "0D 07 00 04 00 00 03 80 7B 7D");
  // Only 15 bits of an ack id travel; the top bit is the ack request.
  EXPECT_EQ(hex(wire::DataFrame(7, "", false, 0x8005)), "0D 07 00 02 00 00 05 00");
  // Two unequal channel bytes show the order: 0x0102 goes out as 02 01. Unlike a data frame, an
  // ack keeps all 16 bits of its id, so 0xBEEF travels as EF BE.
  EXPECT_EQ(hex(wire::AckFrame(0x0102, 0xBEEF)), "0C 02 01 02 00 00 EF BE");
  // An establish frame has no ack id, so its length is the body alone: 2 for the two braces.
  EXPECT_EQ(hex(wire::EstablishFrame(3, "{}")), "0F 03 00 02 00 00 7B 7D");
  EXPECT_EQ(hex(wire::PongFrame()), "0A");

  // A message of the client's: establish and its first data frame, then a
  // ping.
  const std::string message = wire::EstablishFrame(1, "") + wire::DataFrame(1, "{\"a\":1}", true, 0) + "\x09";
  // Frames follow one another with no separator, so the splitter finds each start from the length
  // of the one before. The empty establish body checks that a zero length still advances to the
  // data frame, and the one-byte ping that a frame without a header ends the message properly.
  wire::Split s = wire::SplitMessage(message);
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.frames.size(), 3u);
  EXPECT_EQ(s.frames[0].type, wire::kEstablish);
  EXPECT_EQ(s.frames[0].body, "");
  EXPECT_EQ(s.frames[1].type, wire::kData);
  EXPECT_EQ(s.frames[1].body, "{\"a\":1}");
  EXPECT_TRUE(s.frames[1].requires_ack);
  EXPECT_EQ(s.frames[2].type, wire::kPing);

  struct Bad {
    std::string bytes;
    const char* error;
  };
  // The explicit sizes are needed because the bytes contain zeros, at which a plain literal
  // conversion would stop. In the data rows, length 1 cannot hold the two-byte ack id, and length
  // 9 claims more than the two bytes that follow the header.
  const Bad bad[] = {
      {std::string("\x0D\x01\x00\x01\x00\x00\x00\x80", 8), "data frame length 1 does not fit its message"},
      {std::string("\x0D\x01\x00\x09\x00\x00\x00\x80", 8), "data frame length 9 does not fit its message"},
      {std::string("\x0C\x01\x00\x03\x00\x00\x00\x00\x00", 9), "ack frame not 8 bytes with length 2"},
      {std::string("\x0F\x01\x00\x05\x00\x00{}", 8), "establish frame length 5 does not fit its message"},
      {std::string("\x07\x00", 2), "frame type 7 is not one a client sends"},
      {std::string("\x0E\x01", 2), "end-of-data frame shorter than 3 bytes"},
  };
  for (const Bad& b : bad) EXPECT_EQ(wire::SplitMessage(b.bytes).error, b.error) << hex(b.bytes);
}

TEST(WireTest, PublishResponsesAndValues) {
  // The payload is a JSON document carried as a string inside another JSON document, which is why
  // its quotes come back escaped. The names passed last become the sp list in the same order.
  EXPECT_EQ(wire::PublishResponse(9, R"({"name":null,"step":[1]})", {"a", "b"}),
            R"({"request_id":9,"payload":"{\"name\":null,\"step\":[1]}","sp":["a","b"],"target":1})");
  // A 64-bit integer is written as a tagged pair with its digits in a string, so large ids do not
  // depend on how a reader parses JSON numbers.
  EXPECT_EQ(wire::I64(-5), R"([19,"-5"])");
  EXPECT_EQ(wire::Text("a\"b"), R"("a\"b")");
  // The table name is LS plus the procedure name with its first letter raised. The odd spelling
  // must stay, since the decoder's table member is spelled the same way.
  EXPECT_EQ(wire::TableOf("replaceOptimsiticMessage"), "LSReplaceOptimsiticMessage");
  EXPECT_EQ(wire::TableOf("upsertSequenceId"), "LSUpsertSequenceId");
}

WorldMessage message() {
  WorldMessage m;
  m.id = "mid.$1";
  m.otid = "77";
  m.thread = 5;
  m.sender = 100000000000002;
  m.timestamp_ms = 1700000000000;
  m.text = "hi";
  m.edit_count = 2;
  return m;
}

TEST(RowsTest, ColumnPositionsArePinned) {
  // Every argument by position; the columns the simulator leaves empty are
  // null.
  auto args = [](const Call& c) {
    std::string out;
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (c.args[i] != "null") out += std::to_string(i) + "=" + c.args[i] + " ";
    }
    return out + "/" + std::to_string(c.args.size());
  };
  const WorldMessage m = message();
  // The message time fills both positions 5 and 6. The insert and upsert rows agree on every
  // filled position and differ only in length, 81 against 82.
  EXPECT_EQ(args(InsertMessageCall(m)),
            R"(0="hi" 3=[19,"5"] 5=[19,"1700000000000"] 6=[19,"1700000000000"] 8="mid.$1" 9="77" )"
            R"(10=[19,"100000000000002"] 17=false 68=[19,"2"] /81)");
  EXPECT_EQ(args(UpsertMessageCall(m)),
            R"(0="hi" 3=[19,"5"] 5=[19,"1700000000000"] 6=[19,"1700000000000"] 8="mid.$1" 9="77" )"
            R"(10=[19,"100000000000002"] 17=false 68=[19,"2"] /82)");
  WorldMessage unsent = m;
  unsent.unsent = true;
  // The unsent row is not the insert row with a flag flipped: position 18 is filled as well, and
  // the edit count sits at 67 instead of 68.
  EXPECT_EQ(args(UnsendCall(unsent)),
            R"(0="hi" 3=[19,"5"] 5=[19,"1700000000000"] 6=[19,"1700000000000"] 8="mid.$1" 9="77" )"
            R"(10=[19,"100000000000002"] 17=true 18=[19,"1700000000000"] 67=[19,"2"] /80)");
  // The client's own id, the otid, comes first and the id that replaces it second.
  EXPECT_EQ(args(ReplaceOptimisticCall(m)), R"(0="77" 1="mid.$1" /2)");
  EXPECT_EQ(args(EditCall(m)), R"(0="mid.$1" 2="hi" 3=[19,"2"] /4)");
  // The argument order of the helper is not the order of the row: the last argument, 3, lands at
  // position 1, ahead of the message id. The delete row has no such column, so its message id
  // moves up to position 1.
  EXPECT_EQ(args(UpsertReactionCall(m, 9, "x", 3)), R"(0=[19,"5"] 1=[19,"3"] 2="mid.$1" 3=[19,"9"] 4="x" /6)");
  EXPECT_EQ(args(DeleteReactionCall(m, 9)), R"(0=[19,"5"] 1="mid.$1" 2=[19,"9"] /3)");
  // The watermark leads the row and the thread key follows it, whereas the mark-read row below
  // starts with the thread key.
  EXPECT_EQ(args(ReadReceiptCall(5, 9, 1000, 2000)), R"(0=[19,"1000"] 1=[19,"5"] 2=[19,"9"] 3=[19,"2000"] /4)");
  EXPECT_EQ(args(MarkThreadReadCall(5, 1000)), R"(0=[19,"5"] 1=[19,"1000"] /2)");
  EXPECT_EQ(args(TypingCall(5, 9, true)), R"(0=[19,"5"] 1=[19,"9"] 2=true /3)");
  WorldThread t;
  t.key = 5;
  t.name = "Friend";
  t.read_watermark_ms = 10;
  t.messages = {m};
  // Positions 0 and 2, the time and the snippet, are taken from the thread's message, not from
  // fields set on the thread.
  EXPECT_EQ(args(ThreadCall(t)),
            R"(0=[19,"1700000000000"] 1=[19,"10"] 2="hi" 3="Friend" 7=[19,"5"] 9=[19,"1"] 10="inbox" 66=[19,"1"] /90)");
  Calls block = SyncBlockCalls(1, std::string("c1"), "c2", true);
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(args(block[0]),
            R"(0=[19,"1"] 1=[19,"7"] 2="c1" 3="c2" 4=[19,"0"] 5=true 6=[19,"0"] 7=false 8=[19,"1"] /9)");
  EXPECT_EQ(args(block[1]), R"(0=false 1=[19,"1"] 2=[19,"7"] /3)");

  // Each call becomes a step of 5, the procedure name and its arguments, inside a list that opens
  // with 1. Two calls to one procedure give two steps but a single sp entry.
  testsupport::LSAnswer a = AnswerOf({MarkThreadReadCall(5, 1000), MarkThreadReadCall(6, 1)});
  EXPECT_EQ(a.payload, R"({"name":null,"step":[1,[5,"markThreadReadV2",[19,"5"],[19,"1000"]],)"
                       R"([5,"markThreadReadV2",[19,"6"],[19,"1"]]]})");
  EXPECT_EQ(a.sp, std::vector<std::string>{"markThreadReadV2"});
}

TEST(RowsTest, TheClientsDecoderReadsTheSimulatorsRows) {
  const WorldMessage m = message();
  WorldThread t;
  t.key = 5;
  t.name = "Friend";
  t.type = kGroup;
  t.messages = {m};
  MessagePage page;
  page.thread = 5;
  page.messages = {m};
  page.has_more_before = true;
  page.min_timestamp_ms = 1;
  page.max_timestamp_ms = 2;
  // The page yields the range row, an upsert for its message and the thread row. The calls added
  // below fill other tables, so each table checked later holds exactly one row.
  Calls calls = PageCalls(page, t);
  calls.push_back(InsertMessageCall(m));
  calls.push_back(EditCall(m));
  calls.push_back(ReplaceOptimisticCall(m));
  calls.push_back(ReadReceiptCall(5, 9, 1000, 2000));
  calls.push_back(TypingCall(5, 9, true));
  calls.push_back(DeleteReactionCall(m, 9));
  Calls block = SyncBlockCalls(1, std::string("c1"), "c2", false);
  calls.insert(calls.end(), block.begin(), block.end());
  testsupport::LSAnswer a = AnswerOf(calls);
  // The sp names select which procedures the decoder maps to tables, so they must come from the
  // same answer as the payload. The result is checked before it is dereferenced twice, once for
  // the result and once for the table it points to.
  auto table = lightspeed::DecodePayload(a.payload, table::SPToDepMap(a.sp, core::Logger()), core::Logger());
  ASSERT_TRUE(table.ok()) << table.error().Text();
  const table::LSTable& tb = **table;
  ASSERT_EQ(tb.LSInsertNewMessageRange.size(), 1u);
  EXPECT_EQ(tb.LSInsertNewMessageRange[0]->ThreadKey, 5);
  EXPECT_EQ(tb.LSInsertNewMessageRange[0]->MaxTimestampMs, 2);
  EXPECT_TRUE(tb.LSInsertNewMessageRange[0]->HasMoreBefore);
  ASSERT_EQ(tb.LSUpsertMessage.size(), 1u);
  EXPECT_EQ(tb.LSUpsertMessage[0]->MessageId, "mid.$1");
  EXPECT_EQ(tb.LSUpsertMessage[0]->SenderId, 100000000000002);
  EXPECT_EQ(tb.LSUpsertMessage[0]->EditCount, 2);
  ASSERT_EQ(tb.LSInsertMessage.size(), 1u);
  EXPECT_EQ(tb.LSInsertMessage[0]->Text, "hi");
  EXPECT_EQ(tb.LSInsertMessage[0]->OfflineThreadingId, "77");
  EXPECT_EQ(tb.LSInsertMessage[0]->TimestampMs, 1700000000000);
  ASSERT_EQ(tb.LSDeleteThenInsertThread.size(), 1u);
  EXPECT_EQ(tb.LSDeleteThenInsertThread[0]->ThreadName, "Friend");
  EXPECT_EQ(tb.LSDeleteThenInsertThread[0]->ThreadType, kGroup);
  EXPECT_EQ(tb.LSDeleteThenInsertThread[0]->SyncGroup, 1);
  ASSERT_EQ(tb.LSEditMessage.size(), 1u);
  EXPECT_EQ(tb.LSEditMessage[0]->Text, "hi");
  EXPECT_EQ(tb.LSEditMessage[0]->EditCount, 2);
  ASSERT_EQ(tb.LSReplaceOptimsiticMessage.size(), 1u);
  EXPECT_EQ(tb.LSReplaceOptimsiticMessage[0]->MessageId, "mid.$1");
  ASSERT_EQ(tb.LSUpdateReadReceipt.size(), 1u);
  // Contact and watermark are neighbouring integers in the row, so distinct values, 9 and 1000,
  // expose a swapped column.
  EXPECT_EQ(tb.LSUpdateReadReceipt[0]->ContactId, 9);
  EXPECT_EQ(tb.LSUpdateReadReceipt[0]->ReadWatermarkTimestampMs, 1000);
  ASSERT_EQ(tb.LSUpdateTypingIndicator.size(), 1u);
  EXPECT_TRUE(tb.LSUpdateTypingIndicator[0]->IsTyping);
  ASSERT_EQ(tb.LSDeleteReaction.size(), 1u);
  EXPECT_EQ(tb.LSDeleteReaction[0]->ActorId, 9);
  ASSERT_EQ(tb.LSExecuteFirstBlockForSyncTransaction.size(), 1u);
  // Both cursors are strings side by side; checking each by value shows that the next one is not
  // read as the current one.
  EXPECT_EQ(tb.LSExecuteFirstBlockForSyncTransaction[0]->NextCursor, "c2");
  EXPECT_EQ(tb.LSExecuteFirstBlockForSyncTransaction[0]->CurrentCursor, "c1");
  EXPECT_EQ(tb.LSExecuteFirstBlockForSyncTransaction[0]->SyncChannel, 1);
  ASSERT_EQ(tb.LSExecuteFinallyBlockForSyncTransaction.size(), 1u);
  EXPECT_EQ(tb.LSExecuteFinallyBlockForSyncTransaction[0]->SyncDatabaseID, 1);
}

}  // namespace
}  // namespace corvane::metasim
