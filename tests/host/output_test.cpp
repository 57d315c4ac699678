#include "host/output.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <vector>

#include "core/context.h"
#include "host/line_reader.h"
#include "host/pipe_io.h"

namespace corvane::host::testing {
namespace {

TEST(SanitizeRPCErrorTest, ClassesFollowTheCauseChain) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  struct Case {
    core::Error err;
    std::string_view want;
  };
  const Case cases[] = {
      {core::Error(), kClassBridgeError},
      {ErrLineTooLong(), kClassFrameTooLarge},
      {core::Error::Wrap(ErrOutputTooLarge(), "write"), kClassResponseTooLarge},
      {core::Error::Wrap(core::Error::Wrap(ctx.Err(), "send"), "outer"), kClassPersistenceUnavailable},
      {core::Error::Wrap(core::DeadlineExceeded(), "wait"), kClassPersistenceUnavailable},
      {core::Error::New("context canceled"), kClassBridgeError},  // same text, not the sentinel
      {core::Error::Join({core::Error::New("a"), ErrOutputTooLarge()}), kClassResponseTooLarge},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeRPCError(c.err), c.want) << c.err.Text();
}

TEST(ValidatedRequestTraceTest, MethodAndTraceRules) {
  struct Case {
    std::string method, trace, want_method, want_trace;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"sendMessage", hex, "sendMessage", hex},
      {"send_Message-2", "0123456789ABCDEF0123456789abcdef", "send_Message-2", ""},
      {std::string(64, 'a'), hex + "0", std::string(64, 'a'), ""},
      {std::string(65, 'a'), hex.substr(1), "", ""},
      {"s\xc3\xa9nd", "g123456789abcdef0123456789abcdef", "", ""},
      {"send message", "", "", ""},
      {"", hex, "", hex},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.traceId = c.trace;
    RequestTrace t = ValidatedRequestTrace(r);
    EXPECT_EQ(t.method, c.want_method) << c.method;
    EXPECT_EQ(t.traceId, c.want_trace) << c.trace;
  }
}

class OutputTest : public ::testing::Test {
 protected:
  Pipe out_, log_;
  Output output_{out_.write_fd, core::Logger(core::NewFdLogSink(log_.write_fd), core::LogLevel::kWarn)};
  LineSource frames_{out_.read_fd};
  LineSource logs_{log_.read_fd};
};

struct Blob {
  core::Bytes data;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("data", &Blob::data)); }
};

TEST_F(OutputTest, OversizedSuccessBecomesResponseTooLargeForTheSameId) {
  Request req;
  req.id = 5;
  req.method = "downloadMedia";
  output_.RememberRequest(req);
  // Refused by the estimate alone: a byte string above three quarters of
  // what is left of the budget.
  output_.Ok(5, Blob{core::Bytes(12 * 1024 * 1024, 0)});
  EXPECT_EQ(frames_.Next(), R"({"id":5,"ok":false,"error":"RESPONSE_TOO_LARGE"})");
  EXPECT_EQ(logs_.Next(), R"({"level":"warn","err_class":"RESPONSE_TOO_LARGE","rpc":"downloadMedia","message":"rpc failed"})");
  // The trace was taken: a later failure for the id has no method.
  output_.Fail(5, core::Error::New("x"));
  EXPECT_EQ(logs_.Next(), R"({"level":"warn","err_class":"BRIDGE_ERROR","message":"rpc failed"})");
}

TEST_F(OutputTest, EstimateBoundsForTextAndBytes) {
  // Text costs 6n+2 whatever its encoding: 3 MiB of plain letters is
  // refused though it would encode to about 3 MiB.
  EXPECT_TRUE(Is(output_.WriteJSON(std::string(3 * 1024 * 1024, 'a')), ErrOutputTooLarge()));
  auto text = std::async(std::launch::async, [&] { return frames_.Next(); });
  EXPECT_FALSE(output_.WriteJSON(std::string(2 * 1024 * 1024, 'a')));
  EXPECT_EQ(text.get()->size(), 2u * 1024 * 1024 + 2);
  // Bytes: refused only when above 3/4 of the budget.
  auto bytes = std::async(std::launch::async, [&] { return frames_.Next(); });
  EXPECT_FALSE(output_.WriteJSON(Blob{core::Bytes(9 * 1024 * 1024, 1)}));
  EXPECT_EQ(bytes.get()->size(), 12u * 1024 * 1024 + 11);
}

struct Sparse {
  std::vector<std::optional<int64_t>> slots;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("slots", &Sparse::slots)); }
};

TEST_F(OutputTest, EncodedSizeIsCheckedWhenTheEstimatePasses) {
  // Empty optionals cost the estimate one separator byte each but encode as
  // "null,": 4,000,000 of them pass the estimate and encode to 20 MB.
  Request req;
  req.id = 6;
  req.method = "fetchMessages";
  output_.RememberRequest(req);
  output_.Ok(6, Sparse{std::vector<std::optional<int64_t>>(4'000'000)});
  EXPECT_EQ(frames_.Next(), R"({"id":6,"ok":false,"error":"RESPONSE_TOO_LARGE"})");
  EXPECT_TRUE(frames_.Silent(std::chrono::milliseconds(50)));
}

TEST(OutputNonBlockingTest, FullNonBlockingOutputWaitsForRoom) {
  Pipe out;
  ASSERT_EQ(fcntl(out.write_fd, F_SETFL, fcntl(out.write_fd, F_GETFL) | O_NONBLOCK), 0);
  Output output(out.write_fd, core::Logger());
  // Larger than a pipe's buffer: the write meets EAGAIN until the reader
  // catches up.
  std::string big(1 << 20, 'q');
  auto reader = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return LineSource(out.read_fd).Next();
  });
  EXPECT_FALSE(output.WriteJSON(big));
  auto line = reader.get();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), big.size() + 2);
}

TEST(EnlargeOutputPipeTest, GrowsAPipeWithinTheSystemLimitAndLeavesOtherFilesAlone) {
  Pipe p;
  long max_size = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> max_size;
  const int before = fcntl(p.write_fd, F_GETPIPE_SZ);
  const int size = EnlargeOutputPipe(p.write_fd);
  EXPECT_EQ(size, fcntl(p.write_fd, F_GETPIPE_SZ));
  // Past the system limit, or over the user's pipe quota, the pipe keeps
  // its size.
  if (max_size >= kOutputPipeBytes) {
    EXPECT_TRUE(size == kOutputPipeBytes || size == before) << size;
  } else {
    EXPECT_EQ(size, before);
  }
  // Never shrunk: a second call leaves it as it is.
  EXPECT_EQ(EnlargeOutputPipe(p.write_fd), size);

  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(EnlargeOutputPipe(fileno(file)), 0);
  std::fclose(file);
  EXPECT_EQ(EnlargeOutputPipe(-1), 0);
}

TEST_F(OutputTest, FailureLineNeverCarriesTheErrorText) {
  output_.EmitFailure(9, "connect", "", core::Error::New("secret token abc"));
  EXPECT_EQ(frames_.Next(), R"({"id":9,"ok":false,"error":"BRIDGE_ERROR"})");
  EXPECT_EQ(logs_.Next(), R"({"level":"warn","err_class":"BRIDGE_ERROR","rpc":"connect","message":"rpc failed"})");
}

}  // namespace
}  // namespace corvane::host::testing
