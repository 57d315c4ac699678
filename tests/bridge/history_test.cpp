// Fetching messages and reading a thread's history, with pages answered by
// the stand-in web client.
#include "bridge/history.h"

#include <thread>

#include "bridge/regular_fixture.h"

namespace corvane::bridge::testing {
namespace {

using namespace std::chrono_literals;
using SentTask = FakeWebClient::Shared::SentTask;

// Runs ReadThreadHistory and FetchMessages against tables that the fake web client returns or
// pushes. A Page is turned into call-list text, parsed into a table and handed out by fetch
// number; the tests then compare the coverage summary, the messages, the tasks sent and the events
// emitted. Times are offsets from kNow, which is also the anchorMs that the reads are expected to
// report.
constexpr int64_t kNow = 1700000000000;

struct Msg {
  std::string id;
  int64_t ts;
};

// One fetched page: the range it claims to cover and the messages in it. The two are set
// independently, so a test can make them disagree.
struct Page {
  int64_t thread = 5;
  int64_t min = 0, max = 0;
  // Together with min, this is where the next, older fetch is expected to start.
  std::string min_id;
  bool more_before = false, more_after = false;
  std::vector<Msg> messages;
  int64_t max_template = 0;
};

// Writes the range call first and then one upsertMessage per message, such as text "t m1" for id
// m1. Ids are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string pageCalls(const Page& p) {
  std::string calls = "[[\"insertNewMessageRange\",{\"ThreadKey\":" + std::to_string(p.thread) +
                      ",\"MinTimestampMs\":" + std::to_string(p.min) + ",\"MaxTimestampMs\":" + std::to_string(p.max) +
                      ",\"MaxTimestampMsTemplate\":" + std::to_string(p.max_template) + ",\"MinMessageId\":\"" +
                      p.min_id + "\",\"HasMoreBefore\":" + (p.more_before ? "true" : "false") +
                      ",\"HasMoreAfter\":" + (p.more_after ? "true" : "false") + "}]";
  for (const auto& m : p.messages) {
    calls += ",[\"upsertMessage\",{\"MessageId\":\"" + m.id + "\",\"ThreadKey\":" + std::to_string(p.thread) +
             ",\"SenderId\":9,\"Text\":\"t " + m.id + "\",\"TimestampMs\":" + std::to_string(m.ts) + "}]";
  }
  return calls + "]";
}

std::shared_ptr<table::LSTable> pageTable(const Page& p) { return TableOf(pageCalls(p)); }

boost::json::object payloadOf(const SentTask& t) { return boost::json::parse(t.payload).as_object(); }

class HistoryTest : public RegularClientTest {
 protected:
  // Answers the n-th fetch (0-based) with pages[n]; later fetches get an
  // empty table.
  void answerPages(std::vector<Page> pages) {
    // The counter is shared through a pointer because std::function needs a copyable callable and
    // an atomic cannot be copied; copies of the lambda then go on counting together.
    auto n = std::make_shared<std::atomic<size_t>>(0);
    web_->answer = [pages, n](const core::Context&, const std::vector<SentTask>&)
        -> core::Result<std::shared_ptr<table::LSTable>> {
      size_t i = (*n)++;
      // An empty table carries no range, so a read that gets one keeps waiting for a page until
      // its timeout.
      if (i >= pages.size()) return std::make_shared<table::LSTable>();
      return pageTable(pages[i]);
    };
  }

  static api::ReadThreadHistoryOptions opts(int64_t max_messages = 100, int64_t max_pages = 3,
                                            int64_t since = kNow - 100'000) {
    // By position: thread, since, message limit, page limit, timeout in milliseconds, and whether
    // to return the messages.
    return {5, since, max_messages, max_pages, 5000, true};
  }

  std::string coverage(const api::ReadThreadHistoryResult& r) { return core::ToJson(r.coverage); }
};

TEST_F(HistoryTest, OptionsOutsideTheirBoundsAreRefused) {
  // Each row breaks one bound: thread 0; 0 or 4 pages; 0 or 101 messages; a timeout of 999 or
  // 10001 ms; a since time 8 days back, 1 ms in the future, or zero.
  std::vector<api::ReadThreadHistoryOptions> bad = {
      {0, kNow - 1000, 10, 1, 1000, false},           {5, kNow - 1000, 10, 0, 1000, false},
      {5, kNow - 1000, 10, 4, 1000, false},           {5, kNow - 1000, 0, 1, 1000, false},
      {5, kNow - 1000, 101, 1, 1000, false},          {5, kNow - 1000, 10, 1, 999, false},
      {5, kNow - 1000, 10, 1, 10001, false},          {5, kNow - 8 * 86'400'000LL, 10, 1, 1000, false},
      {5, kNow + 1, 10, 1, 1000, false},              {5, 0, 10, 1, 1000, false},
  };
  for (const auto& o : bad) {
    auto r = client_->ReadThreadHistory(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "invalid history request") << core::ToJson(o);
  }
  answerPages({{5, kNow - 2000, kNow - 1000, "x", false, false, {{"x", kNow - 2000}}}});
  // The far edge of what is accepted: 604,800,000 ms is exactly 7 days, with 100 messages, 3 pages
  // and 10000 ms.
  EXPECT_TRUE(client_->ReadThreadHistory({5, kNow - 604'800'000, 100, 3, 10000, false}).ok());
  // Only the accepted read sent a task, so the refused ones were turned away before reaching the
  // web client.
  EXPECT_EQ(web_->Sent().size(), 1u);
}

TEST_F(HistoryTest, TwoPagesToTheStartOfTheThread) {
  web_->cursor = "cur-1";
  // Pages arrive newest first. The first says there is more before it, which leads to a second
  // fetch; the second says there is not, which ends the read.
  answerPages({
      {5, kNow - 2000, kNow - 1000, "m3", true, false, {{"m4", kNow - 1000}, {"m3", kNow - 2000}}},
      {5, kNow - 4000, kNow - 3000, "m1", false, false, {{"m2", kNow - 3000}, {"m1", kNow - 4000}, {"m0", kNow - 4000}}},
  });
  // The since time is 600 seconds back, far older than the last message at kNow - 4000, so the
  // read must end at the start of the thread and not at since.
  auto r = client_->ReadThreadHistory(opts(100, 3, kNow - 600'000));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // oldestMs is kNow - 4000 from the second page and newestMs is kNow - 1000 from the first; the 2
  // and 3 messages add up to 5. hasMoreBefore follows the last page taken, as the first page had
  // it true.
  EXPECT_EQ(coverage(*r),
            R"({"complete":true,"stop":"END_OF_THREAD","oldestMs":1699999996000,"newestMs":1699999999000,)"
            R"("hasMoreBefore":false,"firstHasMoreAfter":false,"anchorMs":1700000000000,"pages":2,"messageCount":5})");
  std::vector<std::string> ids;
  for (const auto& m : r->messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));  // equal timestamps by id

  auto sent = web_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].label, "228");
  EXPECT_EQ(sent[0].queue, "mrq.5");
  // The first fetch starts from the current time with an empty message id, and passes on the web
  // client's cursor.
  EXPECT_EQ(sent[0].payload,
            R"({"thread_key":5,"direction":0,"reference_timestamp_ms":1700000000000,"reference_message_id":"",)"
            R"("sync_group":1,"cursor":"cur-1"})");
  // The second fetch continues from the first page's lower edge, kNow - 2000 and m3.
  EXPECT_EQ(payloadOf(sent[1]).at("reference_timestamp_ms").as_int64(), kNow - 2000);
  EXPECT_EQ(payloadOf(sent[1]).at("reference_message_id").as_string(), "m3");
  // A history read emits no events of its own.
  EXPECT_TRUE(drainEvents().empty());
}

TEST_F(HistoryTest, StopReasons) {
  struct Case {
    std::string name;
    std::vector<Page> pages;
    api::ReadThreadHistoryOptions options;
    std::string stop;
    int64_t pages_taken;
    int64_t count;
  };
  // The valid base page; the variants below each change one thing in it.
  const Page more{5, kNow - 2000, kNow - 1000, "a1", true, false, {{"a2", kNow - 1000}, {"a1", kNow - 2000}}};
  Page newer = more;
  // Newer messages exist beyond this page, so a read starting here would not include the latest
  // ones.
  newer.more_after = true;
  Page bad_ts = more;
  // This message is older than the page's own min of kNow - 2000, so the range and its contents
  // contradict each other.
  bad_ts.messages.push_back({"a0", kNow - 5000});
  Page no_min_id = more;
  no_min_id.min_id = "";
  Page zero_min = more;
  zero_min.min = 0;
  Page older{5, kNow - 4000, kNow - 3000, "b1", true, false, {{"b1", kNow - 4000}}};
  Page not_older = older;
  not_older.max_template = kNow - 1000;  // newer than what was read
  // The last two columns are pages and messages taken in. Invalid ranges count as 0 and 0, but a
  // page that is not the latest still counts. For "reached since", the first page goes back to
  // kNow - 2000, past the since time of kNow - 1500, so one page is enough. The last two cases
  // ignore their second page and then wait until the timeout.
  std::vector<Case> cases = {
      {"not latest", {newer, older}, opts(), "NOT_LATEST", 1, 2},
      {"reached since", {more, older}, opts(100, 3, kNow - 1500), "REACHED_SINCE", 1, 2},
      {"page cap", {more, older}, opts(100, 1), "PAGE_CAP", 1, 2},
      {"message cap", {more, older}, opts(2), "MESSAGE_CAP", 1, 2},
      {"message outside its range", {bad_ts}, opts(), "RANGE_INVALID", 0, 0},
      {"range without min id", {no_min_id}, opts(), "RANGE_INVALID", 0, 0},
      {"range without min time", {zero_min}, opts(), "RANGE_INVALID", 0, 0},
      {"a repeated page is not taken in twice", {more, more, older}, opts(100, 2), "TIMEOUT", 1, 2},
      {"page not older than what was read", {more, not_older}, opts(100, 2), "TIMEOUT", 1, 2},
  };
  for (auto& c : cases) {
    // Installs a new counter, so each case starts again at its first page.
    answerPages(c.pages);
    // The shortest timeout allowed, because the two TIMEOUT cases wait it out in full.
    c.options.timeoutMs = 1000;
    auto r = client_->ReadThreadHistory(c.options);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->coverage.stop, c.stop) << c.name;
    EXPECT_EQ(r->coverage.pages, c.pages_taken) << c.name;
    EXPECT_EQ(r->coverage.messageCount, c.count) << c.name;
    // Of the reasons in this table, only REACHED_SINCE means that the whole requested span was
    // read; each other stop leaves it incomplete.
    EXPECT_EQ(r->coverage.complete, c.stop == "REACHED_SINCE") << c.name;
  }
}

TEST_F(HistoryTest, ExistingRangeUpdateAndFailedRequest) {
  web_->answer = [](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    // The table updates a known range and brings no new one, which ends the read with its own stop
    // reason.
    return TableOf(R"([["updateExistingMessageRange",{"ThreadKey":5,"TimestampMS":1}]])");
  };
  auto r = client_->ReadThreadHistory(opts());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->coverage.stop, "EXISTING_RANGE");

  web_->answer = [](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    return core::Error::New("dgw: socket is not open");
  };
  r = client_->ReadThreadHistory(opts());
  // A failed fetch is not an error of the call: the result is ok, and the failure shows in
  // coverage.stop with zero counts.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(coverage(*r),
            R"({"complete":false,"stop":"REQUEST_FAILED","oldestMs":0,"newestMs":0,"hasMoreBefore":false,)"
            R"("firstHasMoreAfter":false,"anchorMs":1700000000000,"pages":0,"messageCount":0})");
  EXPECT_EQ(core::ToJson(r->messages), "[]");
}

// No answer is set, so the fake returns an empty table and the read has nothing to take in.
TEST_F(HistoryTest, NoPageWithinTheTimeout) {
  auto o = opts();
  o.timeoutMs = 1000;
  auto r = client_->ReadThreadHistory(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->coverage.stop, "TIMEOUT");
  EXPECT_EQ(r->coverage.pages, 0);
}

TEST_F(HistoryTest, SessionEndingWhileWaiting) {
  std::thread disconnector;
  web_->answer = [&](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    // Ends the session from another thread while the read is in progress. The empty table returned
    // below gives the read no page to finish on.
    disconnector = std::thread([this] { client_->Disconnect(); });
    return std::make_shared<table::LSTable>();
  };
  auto r = client_->ReadThreadHistory(opts());
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the process.
  disconnector.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->coverage.stop, "DISCONNECTED");
  // The read already under way ended with an ok result, while one started after the disconnect is
  // refused with an error.
  EXPECT_EQ(client_->ReadThreadHistory(opts()).error().Text(), "client not connected");
}

TEST_F(HistoryTest, APagePushedOnTheSocketIsTakenIn) {
  web_->answer = [this](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    WebEvent e;
    e.kind = WebEvent::Kind::kTable;
    e.type_name = "LSTable";
    e.table = pageTable({5, kNow - 2000, kNow - 1000, "p1", false, false, {{"p1", kNow - 2000}}});
    // The page comes in through the event handler before the fetch returns; the empty table
    // returned afterwards adds nothing, so the one page counted is the pushed one.
    web_->Deliver(e);
    return std::make_shared<table::LSTable>();
  };
  auto r = client_->ReadThreadHistory(opts());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->coverage.stop, "END_OF_THREAD");
  EXPECT_EQ(r->coverage.pages, 1);
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 2u);  // the raw table and its messageSync
  EXPECT_NE(events[1].find("\"messageSync\""), std::string::npos);
}

TEST_F(HistoryTest, OneReadPerThreadAtATime) {
  // Filled from inside the answer callback and checked once the outer read has returned.
  std::optional<core::Result<api::ReadThreadHistoryResult>> same, other;
  web_->answer = [&](const core::Context&, const std::vector<SentTask>& batch)
      -> core::Result<std::shared_ptr<table::LSTable>> {
    int64_t thread = payloadOf(batch[0]).at("thread_key").as_int64();
    // Only the outer read's first fetch starts the nested reads. The read of thread 6 enters this
    // callback again, skips this block and gets its own page.
    if (thread == 5 && !same) {
      // The outer read of thread 5 is still waiting for this very answer, so a second read of the
      // same thread must be refused.
      same = client_->ReadThreadHistory(opts());
      auto o = opts();
      o.threadId = 6;
      other = client_->ReadThreadHistory(o);
    }
    return pageTable({thread, kNow - 2000, kNow - 1000, "x", false, false, {{"x", kNow - 2000}}});
  };
  auto r = client_->ReadThreadHistory(opts());
  ASSERT_TRUE(r.ok());
  // Both must be set before they are dereferenced below.
  ASSERT_TRUE(same && other);
  ASSERT_FALSE(same->ok());
  EXPECT_EQ(same->error().Text(), "history read already running for this thread");
  ASSERT_TRUE(other->ok());
  EXPECT_EQ((*other)->coverage.stop, "END_OF_THREAD");
}

TEST_F(HistoryTest, MessagesLeftOutStillCountAndTheHardCap) {
  Page big{5, kNow - 100'000, kNow - 1000, "z000", true, false, {}};
  for (int i = 0; i < 501; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "z%03d", i);
    // Times run from kNow - 1000 down to kNow - 1500, inside the page's range, so the range check
    // does not reject the page.
    big.messages.push_back({id, kNow - 1000 - i});
  }
  answerPages({big});
  auto o = opts();
  o.includeMessages = false;
  auto r = client_->ReadThreadHistory(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->coverage.stop, "MESSAGE_CAP");
  // The options ask for 100 messages, but a page is not cut at that number: 500 of its 501
  // messages are counted, which is the hard cap.
  EXPECT_EQ(r->coverage.messageCount, 500);
  // With includeMessages off the list stays empty, although the count above is still kept.
  EXPECT_EQ(core::ToJson(r->messages), "[]");
}

TEST_F(HistoryTest, WithoutProviderOrSession) {
  client_->historyFetch = nullptr;
  EXPECT_EQ(client_->ReadThreadHistory(opts()).error().Text(), "history provider unavailable");
  client_->Disconnect();
  // historyFetch is still null here, so this error shows that the session is checked before the
  // provider.
  EXPECT_EQ(client_->ReadThreadHistory(opts()).error().Text(), "client not connected");
  EXPECT_EQ(client_->FetchMessages({5, 0, ""}).error().Text(), "client not connected");
}

TEST_F(HistoryTest, FetchMessagesCountsRowsAndEmitsTheirEvents) {
  web_->cursor = "cur-9";
  // One row for each of the four counters in the result.
  web_->answer = [](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    return TableOf(R"([["deleteThenInsertThread",{"ThreadKey":5,"ThreadName":"Pat"}],
      ["insertNewMessageRange",{"ThreadKey":5,"MinTimestampMs":1,"MaxTimestampMs":9}],
      ["upsertMessage",{"MessageId":"u1","ThreadKey":5,"TimestampMs":5}],
      ["insertMessage",{"MessageId":"i1","ThreadKey":5,"TimestampMs":6}]])");
  };
  auto r = client_->FetchMessages({5, 1234, "mid"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(core::ToJson(*r),
            R"({"upsertThreads":1,"upsertMessages":1,"insertMessages":1,"newRanges":1,"cursor":"cur-9"})");
  // The caller's timestamp and message id become the reference point, and the cursor is added from
  // the web client.
  EXPECT_EQ(web_->Sent().at(0).payload,
            R"({"thread_key":5,"direction":0,"reference_timestamp_ms":1234,"reference_message_id":"mid",)"
            R"("sync_group":1,"cursor":"cur-9"})");
  auto events = drainEvents();
  // Unlike a history read, a fetch emits events: a threadInfo, one messageSync and a message, in
  // that order, with no separate event for each of the four rows.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find("threadInfo"), std::string::npos);
  EXPECT_NE(events[1].find("messageSync"), std::string::npos);
  EXPECT_NE(events[2].find("\"message\""), std::string::npos);

  // Without an answer the fake returns an empty table: all counts are zero, but the cursor is
  // still reported.
  web_->answer = nullptr;
  r = client_->FetchMessages({5, 0, ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(core::ToJson(*r), R"({"upsertThreads":0,"upsertMessages":0,"insertMessages":0,"newRanges":0,"cursor":"cur-9"})");
}

}  // namespace
}  // namespace corvane::bridge::testing
