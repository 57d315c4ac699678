// The simulator's world on a fixed clock: paging, history seeding, edits,
// unsends, reactions, read marks and bounds.
#include "metasim/world.h"

#include <gtest/gtest.h>

namespace corvane::metasim {
namespace {

constexpr int64_t kNow = 1765000000000;

class WorldTest : public ::testing::Test {
 protected:
  // The clock is a callback that reads now_ on each call, so a test moves time by assigning now_.
  WorldTest() : world_([this] { return now_; }) {}
  // Setup lives here and not in the constructor because the ASSERT macros return from the
  // enclosing function, which must be void.
  void SetUp() override {
    ASSERT_TRUE(world_.AddThread(5, "Friend", kOneToOne).ok());
    // Five messages with one frozen clock: timestamps still rise.
    for (int i = 1; i <= 5; ++i) {
      auto m = world_.AddMessage(5, 2, "m" + std::to_string(i));
      ASSERT_TRUE(m.ok());
      ids_.push_back(m->id);
    }
  }
  std::vector<std::string> texts(const MessagePage& p) {
    std::vector<std::string> out;
    for (const auto& m : p.messages) out.push_back(m.text);
    return out;
  }

  // Declared before world_ so that it is initialised first and the clock callback never reads an
  // unset value.
  int64_t now_ = kNow;
  World world_;
  // Ids in order of creation: ids_[0] belongs to m1 and ids_[4] to m5.
  std::vector<std::string> ids_;
};

TEST_F(WorldTest, MessagesOfOneClockTickGetRisingTimestamps) {
  const auto& msgs = world_.Thread(5)->messages;
  // With the clock frozen, each message is placed one millisecond after the previous one, so m1 is
  // at kNow and m5 at kNow + 4.
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].timestamp_ms, kNow + static_cast<int64_t>(i));
  // Once the clock is past the newest message, its reading is used as it is.
  now_ = kNow + 100;
  EXPECT_EQ(world_.AddMessage(5, 2, "later")->timestamp_ms, kNow + 100);
}

TEST_F(WorldTest, PagesWalkBackFromTheReference) {
  struct Case {
    std::string name;
    int64_t ref_ms;
    int ref_index;  // -1: no reference message
    std::vector<std::string> texts;
    bool before, after;
  } cases[] = {
      {"newest page from now", 0, -1, {"m4", "m5"}, true, false},
      {"before a message", 0, 3, {"m2", "m3"}, true, true},
      {"the oldest two", 0, 2, {"m1", "m2"}, false, true},
      {"at or before a time", kNow + 2, -1, {"m2", "m3"}, true, true},
      {"an unknown id falls back to the time", kNow + 1, 99, {"m1", "m2"}, false, true},
  };
  for (const auto& c : cases) {
    // The value 99 is tested first because it marks an unknown id and would be out of range for
    // ids_.
    std::string ref_id = c.ref_index == 99 ? "mid.unknown" : c.ref_index >= 0 ? ids_[c.ref_index] : "";
    auto p = world_.Page(5, c.ref_ms, ref_id, 2);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(texts(*p), c.texts) << c.name;
    EXPECT_EQ(p->has_more_before, c.before) << c.name;
    EXPECT_EQ(p->has_more_after, c.after) << c.name;
    EXPECT_EQ(p->min_timestamp_ms, p->messages.front().timestamp_ms) << c.name;
    EXPECT_EQ(p->max_timestamp_ms, p->messages.back().timestamp_ms) << c.name;
  }
}

TEST_F(WorldTest, APageBeforeTheOldestMessageIsEmptyAndBoundedByTheReference) {
  // Nothing is older than m1, so there are no messages to take bounds from; both bounds fall back
  // to the time of the reference, kNow.
  auto p = world_.Page(5, kNow, ids_[0], 20);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->messages.empty());
  EXPECT_FALSE(p->has_more_before);
  EXPECT_TRUE(p->has_more_after);
  EXPECT_EQ(p->min_timestamp_ms, kNow);
  EXPECT_EQ(p->max_timestamp_ms, kNow);
  EXPECT_EQ(world_.Page(7, 0, "", 20).error().Text(), "metasim: no thread 7");
}

TEST_F(WorldTest, SeededHistoryGoesBeforeTheOldestMessage) {
  auto n = world_.SeedHistory(5, 3, 9);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  const auto& msgs = world_.Thread(5)->messages;
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(msgs[0].text, "history 1");
  // Seeded messages are spaced one minute apart, ending a minute before the former oldest. Three
  // of them sit at 180, 120 and 60 seconds before m1, numbered from the oldest.
  EXPECT_EQ(msgs[0].timestamp_ms, kNow - 3 * 60000);
  EXPECT_EQ(msgs[2].timestamp_ms, kNow - 60000);
  EXPECT_EQ(msgs[2].sender, 9);
  EXPECT_EQ(msgs[3].text, "m1");
  // Seeded messages are found by id like any other.
  EXPECT_NE(world_.Message(msgs[0].id), nullptr);

  // Both ends of the range are refused with one message: zero, and one above kMaxSeed.
  EXPECT_EQ(world_.SeedHistory(5, 0, 9).error().Text(), "metasim: seed 1 to 1000 messages");
  EXPECT_EQ(world_.SeedHistory(5, kMaxSeed + 1, 9).error().Text(), "metasim: seed 1 to 1000 messages");
  EXPECT_EQ(world_.SeedHistory(6, 1, 9).error().Text(), "metasim: no thread 6");
}

TEST_F(WorldTest, EditsReactionsAndUnsends) {
  auto e = world_.Edit(ids_[0], "m1 fixed");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->edit_count, 1);
  // The count accumulates on the stored message, so a second edit reports 2.
  EXPECT_EQ(world_.Edit(ids_[0], "again")->edit_count, 2);

  // Reactions are keyed by the reacting user, one each. An empty reaction removes that user's
  // entry instead of storing an empty string.
  EXPECT_EQ(world_.React(ids_[0], 3, "👍")->reactions.at(3), "👍");
  EXPECT_EQ(world_.React(ids_[0], 4, "❤")->reactions.size(), 2u);
  EXPECT_EQ(world_.React(ids_[0], 3, "")->reactions.count(3), 0u);

  // Unsending clears the text and reactions but keeps the message, so later edits and reactions
  // are refused as unsent, not as unknown.
  auto u = world_.Unsend(ids_[0]);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->unsent);
  EXPECT_TRUE(u->text.empty());
  EXPECT_TRUE(u->reactions.empty());
  EXPECT_EQ(world_.Edit(ids_[0], "x").error().Text(), "metasim: message " + ids_[0] + " is unsent");
  EXPECT_EQ(world_.React(ids_[0], 3, "x").error().Text(), "metasim: message " + ids_[0] + " is unsent");
  EXPECT_EQ(world_.Unsend("mid.none").error().Text(), "metasim: no message mid.none");
}

TEST_F(WorldTest, ReadMarksNeverGoBack) {
  // Zero means up to the newest message, m5 at kNow + 4. The earlier mark that follows succeeds
  // but leaves the watermark alone, while a mark later than any message is accepted as given.
  EXPECT_EQ(world_.MarkRead(5, 0)->read_watermark_ms, kNow + 4);  // the newest message
  EXPECT_EQ(world_.MarkRead(5, kNow)->read_watermark_ms, kNow + 4);
  EXPECT_EQ(world_.MarkRead(5, kNow + 50)->read_watermark_ms, kNow + 50);
}

TEST_F(WorldTest, Bounds) {
  // One byte over the limit is the smallest text that must be refused. Each refusal here comes
  // back as an error result with its own text.
  EXPECT_EQ(world_.AddMessage(5, 2, std::string(kMaxTextBytes + 1, 'x')).error().Text(), "metasim: text too long");
  EXPECT_EQ(world_.AddMessage(9, 2, "x").error().Text(), "metasim: no thread 9");
  EXPECT_EQ(world_.AddThread(5, "again", kGroup).error().Text(), "metasim: thread 5 exists");
  EXPECT_EQ(world_.AddThread(0, "zero", kGroup).error().Text(), "metasim: thread keys are positive");
  EXPECT_EQ(world_.React(ids_[1], 3, std::string(65, 'x')).error().Text(), "metasim: reaction too long");
}

}  // namespace
}  // namespace corvane::metasim
