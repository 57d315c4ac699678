// The persistence round trip against the real reading thread: the test
// thread commits device data while the test, as the host, answers (or not)
// on the bridge's input.
#include "host/persistence.h"

#include <gtest/gtest.h>

#include <future>

#include "core/generation.h"
#include "host/harness.h"

namespace corvane::host::testing {
namespace {

using namespace std::chrono_literals;

// Each harness test runs one side of a round trip per thread: persistAsync blocks in
// PersistDeviceData on a helper thread while the test reads the request with Next and writes an
// answer with Send. The outcome comes back through the future as a core::Error, where an empty one
// means the change was acknowledged. After a time-out or a rejection, later calls must return the
// same error and write nothing. The race test at the end leaves out the harness and hands the
// answer straight to a Persistence.
core::Context sessionContext(uint64_t generation = 1) {
  return core::WithSessionGeneration(core::Context::Background(), generation);
}

// The harness is captured by reference and has to outlive the future. In the tests the future is
// declared after it and so destroyed first, and the destructor of a std::async future waits for
// the thread, even when an ASSERT leaves the test early.
std::future<core::Error> persistAsync(BridgeHarness& h, core::Context ctx, std::string data, uint64_t seq) {
  return std::async(std::launch::async, [&h, ctx, data, seq] {
    return h.bridge().persistence().PersistDeviceData(ctx, data, seq);
  });
}

// Carries id 0 instead of the id of the refused line.
const char* kInvalid = R"({"id":0,"ok":false,"error":"BRIDGE_ERROR"})";

TEST(PersistenceTest, AcknowledgedChangeCompletes) {
  BridgeHarness h;
  auto done = persistAsync(h, sessionContext(), "{\"a\":\"<b>\"}", 7);
  EXPECT_EQ(h.Next(),
            R"({"id":1,"method":"persistDeviceData","params":{"deviceData":"{\"a\":\"\u003cb\u003e\"}","seq":7}})");
  h.Send(R"({"id":1,"ok":true})");
  EXPECT_FALSE(done.get());
  // The next round trip takes the next reverse id.
  auto second = persistAsync(h, sessionContext(), "x", 8);
  EXPECT_EQ(h.Next(), R"({"id":2,"method":"persistDeviceData","params":{"deviceData":"x","seq":8}})");
  // Here ok comes before id; the order of members must not matter.
  h.Send(R"({"ok":true,"id":2})");
  EXPECT_FALSE(second.get());
}

TEST(PersistenceTest, InvalidAnswersAreRefusedAndTheWaiterTimesOut) {
  // Each entry breaks a valid answer in one way, such as an error beside ok true, an id given
  // twice or as text, a second JSON value on the line, or an id nobody waits for.
  const char* answers[] = {
      R"({"id":1,"ok":true,"error":"PERSISTENCE_UNAVAILABLE"})",
      R"({"id":1,"ok":false})",
      R"({"id":1,"ok":false,"error":"DISK_FULL"})",
      R"({"id":1,"ok":true,"seq":1})",
      R"({"id":1,"id":1,"ok":true})",
      R"({"id":"1","ok":true})",
      R"({"id":1,"ok":"true"})",
      R"({"id":1,"ok":true} {})",
      R"({"id":2,"ok":true})",
  };
  // A short bound, because the waiter has to run into it before done.get() can return.
  BridgeHarness h(300ms);
  auto done = persistAsync(h, sessionContext(), "d", 1);
  // Takes the request off the output first, so that the reads in the loop see only refusals.
  ASSERT_TRUE(h.Next().has_value());
  for (const char* a : answers) {
    h.Send(a);
    EXPECT_EQ(h.Next(), kInvalid) << a;
  }
  core::Error err = done.get();
  EXPECT_EQ(err.Text(), "device persistence acknowledgement timed out");
  // A late answer is refused too, and persistence stays poisoned.
  h.Send(R"({"id":1,"ok":true})");
  EXPECT_EQ(h.Next(), kInvalid);
  EXPECT_EQ(h.bridge().persistence().PersistDeviceData(sessionContext(), "d", 2).Text(),
            "device persistence acknowledgement timed out");
  EXPECT_TRUE(h.Silent(50ms));  // no second reverse request was written
}

TEST(PersistenceTest, RejectionPoisonsWithoutWritingAgain) {
  BridgeHarness h;
  auto done = persistAsync(h, sessionContext(), "d", 1);
  ASSERT_TRUE(h.Next().has_value());
  h.Send(R"({"id":1,"ok":false,"error":"PERSISTENCE_UNAVAILABLE"})");
  EXPECT_EQ(done.get().Text(), "device persistence rejected");
  EXPECT_EQ(h.bridge().persistence().PersistDeviceData(sessionContext(), "d", 2).Text(),
            "device persistence rejected");
  EXPECT_TRUE(h.Silent(50ms));
}

TEST(PersistenceTest, ContextWithoutGenerationOrCancelledIsRefusedAtOnce) {
  BridgeHarness h;
  EXPECT_EQ(h.bridge().persistence().PersistDeviceData(core::Context::Background(), "d", 1).Text(),
            "device persistence unavailable");
  auto [ctx, cancel] = core::Context::WithCancel(sessionContext());
  cancel();
  EXPECT_EQ(h.bridge().persistence().PersistDeviceData(ctx, "d", 1).Text(), "device persistence unavailable");
  EXPECT_TRUE(h.Silent(50ms));
}

TEST(PersistenceTest, ContextEndingWhileWaitingPoisonsWithItsError) {
  BridgeHarness h;
  auto [ctx, cancel] = core::Context::WithCancel(sessionContext());
  auto done = persistAsync(h, ctx, "d", 1);
  // Once the request is out, the call is past its entry check. Cancelling earlier would give
  // "device persistence unavailable", as in the test above.
  ASSERT_TRUE(h.Next().has_value());
  cancel();
  core::Error err = done.get();
  EXPECT_TRUE(Is(err, core::Canceled()));
  EXPECT_EQ(SanitizeRPCError(err), kClassPersistenceUnavailable);
}

TEST(PersistenceTest, EndOfInputReleasesAWaitingRoundTripAtOnce) {
  // With a bound of 60 s, a return within 30 s can only come from the closed input.
  BridgeHarness h(std::chrono::milliseconds(60'000));
  auto done = persistAsync(h, sessionContext(), "d", 1);
  ASSERT_TRUE(h.Next().has_value());
  auto start = std::chrono::steady_clock::now();
  h.CloseInput();
  EXPECT_EQ(done.get().Text(), "electron stdin closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // far below the acknowledgement bound
  EXPECT_EQ(h.Finish(), 0);
}

TEST(PersistenceTest, OversizedDeviceDataPoisonsWithTheOutputBound) {
  BridgeHarness h;
  core::Error err = h.bridge().persistence().PersistDeviceData(sessionContext(), std::string(3 * 1024 * 1024, 'a'), 1);
  EXPECT_TRUE(Is(err, ErrOutputTooLarge()));
  EXPECT_TRUE(h.Silent(50ms));
}

}  // namespace
}  // namespace corvane::host::testing

namespace corvane::host::testing {
namespace {

TEST(PersistenceRaceTest, AnAcceptedAcknowledgementIsNeverReportedAsATimeOut) {
  // The acknowledgement races the time-out on purpose: whatever wins, a
  // response the reading side accepted must complete the change.
  Pipe out;
  LineSource frames(out.read_fd);
  Output output(out.write_fd, core::Logger());
  int accepted_total = 0;
  for (int i = 0; i < 1500; ++i) {
    // The bound cycles through 50, 90, and so on up to 290 microseconds, then starts again at i =
    // 7. A new object per round keeps an earlier time-out from poisoning the next one and makes
    // the id 1 again.
    Persistence p(output, std::chrono::microseconds(50 + (i % 7) * 40));
    auto done = std::async(std::launch::async, [&] { return p.PersistDeviceData(sessionContext(), "d", 1); });
    ASSERT_TRUE(frames.Next().has_value());
    ReverseResponse r;
    r.id = 1;
    r.ok = true;
    // The test plays the reading side; this return value decides which result the future must
    // hold.
    bool accepted = p.AcceptReverseResponse(r);
    core::Error err = done.get();
    if (accepted) {
      ++accepted_total;
      EXPECT_FALSE(err) << "iteration " << i << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "device persistence acknowledgement timed out");
    }
  }
  // Recorded but not checked, since the split between the two outcomes depends on scheduling.
  RecordProperty("accepted", accepted_total);
}

}  // namespace
}  // namespace corvane::host::testing
