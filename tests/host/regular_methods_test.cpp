// Handlers of the regular channel's methods: the send fault, parameters as
// the client receives them, dispatch and history log lines.
#include <gtest/gtest.h>

#include "host/methods_fixture.h"

namespace corvane::host::testing {
namespace {

using namespace std::chrono_literals;
namespace api = bridge::api;

// Sends JSON request lines through the fixture's handle and compares both the answer line and the
// call that reached the client. This fake client records each call as text and returns fixed
// results, so a recorded entry shows what decoding made of the parameters. The tests then read the
// client's log lines in order, which makes the order of the requests part of what is checked.
class RegularClient : public FakeClient {
 public:
  // Reads a plain field that is false by default, so the fault can be switched on without a second
  // client class.
  bool FaultSend() const override { return fault_send; }
  core::Result<api::SendMessageResult> SendMessage(const api::SendMessageOptions& o) override {
    // Encoding the decoded options again makes defaults visible: a member missing from the request
    // can show up here as 0 or an empty text.
    calls.push_back("SendMessage " + core::ToJson(o));
    // The last value, false, has no counterpart in the expected answer, which holds only
    // messageId, timestampMs and confirmed.
    return api::SendMessageResult{"mid.1", 5, true, false};
  }
  core::Error SendReaction(int64_t t, const std::string& m, const std::string& e) override {
    calls.push_back("SendReaction " + std::to_string(t) + " " + m + " " + e);
    // An empty core::Error stands for success, which the host sees as an empty data object.
    return {};
  }
  core::Error EditMessage(const std::string& m, const std::string& t) override {
    calls.push_back("EditMessage " + m + " " + t);
    return {};
  }
  core::Error UnsendMessage(const std::string& m) override {
    calls.push_back("UnsendMessage " + m);
    return {};
  }
  core::Error SendTypingIndicator(int64_t t, bool typing, bool group, int64_t type) override {
    // std::to_string turns a bool into 1 or 0, so isTyping true and isGroup false are recorded as
    // "1 0".
    calls.push_back("SendTypingIndicator " + std::to_string(t) + " " + std::to_string(typing) + " " +
                    std::to_string(group) + " " + std::to_string(type));
    return {};
  }
  core::Error MarkRead(int64_t t, int64_t w) override {
    calls.push_back("MarkRead " + std::to_string(t) + " " + std::to_string(w));
    return {};
  }
  core::Result<api::FetchMessagesResult> FetchMessages(const api::FetchMessagesOptions& o) override {
    calls.push_back("FetchMessages " + core::ToJson(o));
    // Four different numbers, so that two swapped members would show in the answer.
    return api::FetchMessagesResult{1, 2, 3, 4, "c"};
  }
  core::Result<api::ReadThreadHistoryResult> ReadThreadHistory(const api::ReadThreadHistoryOptions& o) override {
    calls.push_back("ReadThreadHistory " + core::ToJson(o));
    // What isn't set below keeps its default and appears in the answer as an empty message list,
    // zeros and false.
    api::ReadThreadHistoryResult r;
    r.coverage.stop = "END_OF_THREAD";
    r.coverage.complete = true;
    r.coverage.pages = 2;
    r.coverage.messageCount = 7;
    return r;
  }
  bool fault_send = false;
  // Holds one entry per call, oldest first, and is not cleared between the cases of a test, so
  // these look at its growth and its last entry.
  std::vector<std::string> calls;
};

using RegularMethodsTest = MethodsTest<RegularClient>;

TEST_F(RegularMethodsTest, EachMethodCallsItsOperation) {
  create(false);
  struct Case {
    // An empty call means that the request must be refused before it reaches the client.
    std::string line, want, call;
  };
  // Absent parameters are accepted and arrive as zero values: fetchMessages with only threadId 5
  // is recorded with referenceTimestampMs 0 and an empty referenceMessageId. A wrong type is not:
  // the last case gives threadId as text and gets BRIDGE_ERROR.
  const Case cases[] = {
      {R"({"id":1,"method":"sendMessage","params":{"threadId":5,"text":"hi","mentionIds":[1]}})",
       R"({"id":1,"ok":true,"data":{"messageId":"mid.1","timestampMs":5,"confirmed":true}})",
       R"(SendMessage {"threadId":5,"text":"hi","mentionIds":[1]})"},
      {R"({"id":2,"method":"sendReaction","params":{"threadId":5,"messageId":"m","emoji":"x"}})",
       R"({"id":2,"ok":true,"data":{}})", "SendReaction 5 m x"},
      {R"({"id":3,"method":"editMessage","params":{"messageId":"m","newText":"t"}})", R"({"id":3,"ok":true,"data":{}})",
       "EditMessage m t"},
      {R"({"id":4,"method":"unsendMessage","params":{"messageId":"m"}})", R"({"id":4,"ok":true,"data":{}})",
       "UnsendMessage m"},
      {R"({"id":5,"method":"sendTypingIndicator","params":{"threadId":5,"isTyping":true,"isGroup":false,"threadType":2}})",
       R"({"id":5,"ok":true,"data":{}})", "SendTypingIndicator 5 1 0 2"},
      {R"({"id":6,"method":"markRead","params":{"threadId":5,"watermarkTs":0}})", R"({"id":6,"ok":true,"data":{}})",
       "MarkRead 5 0"},
      {R"({"id":7,"method":"fetchMessages","params":{"threadId":5}})",
       R"({"id":7,"ok":true,"data":{"upsertThreads":1,"upsertMessages":2,"insertMessages":3,"newRanges":4,"cursor":"c"}})",
       R"(FetchMessages {"threadId":5,"referenceTimestampMs":0,"referenceMessageId":""})"},
      {R"({"id":8,"method":"readThreadHistory","params":{"threadId":5,"includeMessages":true}})",
       R"({"id":8,"ok":true,"data":{"messages":[],"coverage":{"complete":true,"stop":"END_OF_THREAD","oldestMs":0,)"
       R"("newestMs":0,"hasMoreBefore":false,"firstHasMoreAfter":false,"anchorMs":0,"pages":2,"messageCount":7}}})",
       R"(ReadThreadHistory {"threadId":5,"sinceMs":0,"maxMessages":0,"maxPages":0,"timeoutMs":0,"includeMessages":true})"},
      {R"({"id":9,"method":"sendReaction","params":{"threadId":"5"}})", R"({"id":9,"ok":false,"error":"BRIDGE_ERROR"})",
       ""},
  };
  for (const Case& c : cases) {
    size_t before = client_->calls.size();
    EXPECT_EQ(handle(c.line), c.want) << c.line;
    if (c.call.empty()) {
      EXPECT_EQ(client_->calls.size(), before);
    } else {
      // Has to stop the test on failure, because back() on an empty vector is undefined.
      ASSERT_EQ(client_->calls.size(), before + 1) << c.line;
      EXPECT_EQ(client_->calls.back(), c.call);
    }
  }
  // Of the eight accepted requests only sendMessage and readThreadHistory leave log lines, three
  // in all; the Silent check below proves that the other methods logged nothing.
  EXPECT_EQ(client_logs_.Next(), R"({"level":"info","rpc":"sendMessage","threadId":5,"message":"rpc: dispatch"})");
  EXPECT_EQ(client_logs_.Next(),
            R"({"level":"info","rpc":"readThreadHistory","threadId":5,"message":"rpc: dispatch"})");
  // The numbers come from the coverage set in the fake client: pages 2, and messageCount 7 under
  // the name count.
  EXPECT_EQ(client_logs_.Next(),
            R"({"level":"info","rpc":"readThreadHistory","threadId":5,"stop":"END_OF_THREAD","complete":true,)"
            R"("pages":2,"count":7,"message":"rpc: history read finished"})");
  EXPECT_TRUE(client_logs_.Silent(20ms));
}

TEST_F(RegularMethodsTest, SendFaultRefusesOnlySendMessage) {
  create(true);
  EXPECT_EQ(handle(R"({"id":1,"method":"sendMessage","params":{"threadId":5,"text":"hi"}})"),
            R"({"id":1,"ok":false,"error":"BRIDGE_ERROR"})");
  EXPECT_TRUE(client_->calls.empty());
  EXPECT_TRUE(client_logs_.Silent(20ms));  // refused before the dispatch line
  EXPECT_EQ(handle(R"({"id":2,"method":"sendReaction","params":{"threadId":5,"messageId":"m","emoji":"x"}})"),
            R"({"id":2,"ok":true,"data":{}})");
  EXPECT_EQ(handle(R"({"id":3,"method":"editMessage","params":{"messageId":"m","newText":"t"}})"),
            R"({"id":3,"ok":true,"data":{}})");
  EXPECT_EQ(handle(R"({"id":4,"method":"unsendMessage","params":{"messageId":"m"}})"), R"({"id":4,"ok":true,"data":{}})");
  // Only threadId is given here and in markRead below; the missing members don't make the request
  // invalid.
  EXPECT_EQ(handle(R"({"id":5,"method":"sendTypingIndicator","params":{"threadId":5}})"),
            R"({"id":5,"ok":true,"data":{}})");
  EXPECT_EQ(handle(R"({"id":6,"method":"markRead","params":{"threadId":5}})"), R"({"id":6,"ok":true,"data":{}})");
  // Reaction, edit, unsend, typing and read mark make five; the refused send adds no entry.
  EXPECT_EQ(client_->calls.size(), 5u);
}

}  // namespace
}  // namespace corvane::host::testing
