// A dispatcher on pipes with one scripted account client of type C (a
// FakeClient with a `fault_send` member), for tests of method handlers:
// the frames it answers and the client's dispatch lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "host/dispatch.h"
#include "host/harness.h"

namespace corvane::host::testing {

template <typename C>
class MethodsTest : public ::testing::Test {
 protected:
  void create(bool fault_send) {
    client_ = std::make_shared<C>();
    client_->fault_send = fault_send;
    client_->logger_ = core::Logger(core::NewFdLogSink(client_log_.write_fd), core::LogLevel::kInfo);
    ASSERT_TRUE(state_.CreateNew([&] { return core::Result<std::shared_ptr<AccountClient>>(client_); }).ok());
  }
  // Handles one request line and returns the frame it answered.
  std::string handle(std::string_view line) {
    auto req = core::FromJson<Request>(line);
    EXPECT_TRUE(req.ok());
    dispatcher_.Handle(*req);
    return frames_.Next().value_or("");
  }

  Pipe out_, fail_log_, client_log_;
  Output output_{out_.write_fd, core::Logger(core::NewFdLogSink(fail_log_.write_fd), core::LogLevel::kWarn)};
  Persistence persistence_{output_};
  ProcessClientState state_;
  Dispatcher dispatcher_{output_, persistence_, state_, nullptr, nullptr};
  LineSource frames_{out_.read_fd};
  LineSource client_logs_{client_log_.read_fd};
  std::shared_ptr<C> client_;
};

}  // namespace corvane::host::testing
