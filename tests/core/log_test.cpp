/*
 * Checks the exact lines a Logger produces and how loggers share the process's standard error
 * sink. A test builds a line by chaining fields onto an event and ending it with Msg or Send, then
 * reads the result from a sink in memory or from a pipe. Fields set on a child logger come before
 * those of the event, and the message comes last. The later tests check that raw JSON and long
 * values cannot break the one-line format, and that whole lines reach the sink when several
 * threads write.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace corvane::core {
namespace {

// Keeps each line as its own string, since the view passed to Write need not outlive the call. It
// has no lock, so the tests use it from one thread only.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LoggerTest, FieldsInOrderChildFieldsFirstMessageLast) {
  auto sink = std::make_shared<MemorySink>();
  Logger root(sink, LogLevel::kDebug);
  Logger child = root.With().Str("component", "dgw").Uint("conn", 3).Build();
  child.Info().Int("stream_id", -1).Bool("ok", true).Str("text", "<&>").Msg("hello");
  // Send ends the event without a message, so the line has no "message" key at all.
  child.Debug().Err(Error::New("boom")).Send();
  // Trace is below the logger's debug level, which is why only two lines are expected.
  child.Trace().Msg("dropped");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0],
            "{\"level\":\"info\",\"component\":\"dgw\",\"conn\":3,\"stream_id\":-1,\"ok\":true,"
            "\"text\":\"\\u003c\\u0026\\u003e\",\"message\":\"hello\"}\n");
  EXPECT_EQ(sink->lines[1], "{\"level\":\"debug\",\"component\":\"dgw\",\"conn\":3,\"error\":\"boom\"}\n");
}

TEST(LoggerTest, LevelsAndNone) {
  auto sink = std::make_shared<MemorySink>();
  Logger none(sink, LogLevel::kNone);
  none.Error().Msg("x");
  EXPECT_TRUE(sink->lines.empty());
  for (const char* name : {"trace", "debug", "info", "warn", "error", "none"}) {
    auto lvl = ParseLogLevel(name);
    ASSERT_TRUE(lvl.ok());
    EXPECT_EQ(LogLevelName(*lvl), name);
  }
  EXPECT_FALSE(ParseLogLevel("verbose").ok());
}

TEST(LoggerTest, TimestampSitsBeforeTheMessage) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, LogLevel::kInfo, true);
  l.Info().Str("k", "v").Msg("m");
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  // rfind with position 0 is a prefix test. The time itself varies, so only the text before and
  // after it is compared.
  EXPECT_EQ(line.rfind("{\"level\":\"info\",\"k\":\"v\",\"time\":\"", 0), 0u) << line;
  EXPECT_NE(line.find("Z\",\"message\":\"m\"}\n"), std::string::npos) << line;
}

TEST(LoggerTest, DefaultLoggerIsReplaceable) {
  auto sink = std::make_shared<MemorySink>();
  // The default logger is shared by the whole process, so it is put back before the check to leave
  // later tests unaffected.
  Logger saved = DefaultLogger();
  SetDefaultLogger(Logger(sink, LogLevel::kWarn));
  DefaultLogger().Warn().Msg("w");
  SetDefaultLogger(saved);
  EXPECT_EQ(sink->lines.size(), 1u);
}


TEST(LoggerTest, RawJsonIsCompactedToOneLine) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, LogLevel::kInfo);
  // White space between tokens goes, white space inside strings stays, and
  // control bytes (invalid in JSON strings) are escaped, so a payload can
  // neither break the line nor forge another one.
  l.Info()
      .RawJSON("data", "[1,\n  {\"a b\" :\r\n \"x\ny\"},\t\"\\\"\"]")
      .RawJSON("forged", "\"a\n{\\\"level\\\":\\\"error\\\"}\"")
      .Msg("m");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0],
            R"({"level":"info","data":[1,{"a b":"x\u000ay"},"\""],"forged":"a\u000a{\"level\":\"error\"}","message":"m"})"
            "\n");
  EXPECT_EQ(CompactJSON(" { \"k\" : [ 1 , 2 ] } "), R"({"k":[1,2]})");
}

TEST(LoggerTest, EveryValueIsBounded) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, LogLevel::kInfo);
  std::string big(3 * kMaxLogValueBytes, 'x');
  std::string big_json = "[\"" + big + "\"]";
  // A cut never splits a character: "é" is two bytes and straddles the cut.
  std::string utf8(kMaxLogValueBytes - 1, 'a');
  // The two-byte character fills the last byte inside the bound and the first one outside it. The
  // cut therefore has to step back one byte and keep kMaxLogValueBytes - 1 characters.
  utf8 += "\xc3\xa9tail";
  l.Info().Str("s", big).RawJSON("j", big_json).Str("u", utf8).Msg("m");
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  // Three bounded values, plus 200 bytes for keys, quotes, escapes and the "..." marks.
  EXPECT_LT(line.size(), 3 * kMaxLogValueBytes + 200);
  EXPECT_NE(line.find("\"s\":\"" + std::string(kMaxLogValueBytes, 'x') + "...\""), std::string::npos);
  // Raw JSON over the bound becomes a cut text.
  EXPECT_NE(line.find("\"j\":\"[\\\"xxx"), std::string::npos);
  EXPECT_NE(line.find("\"u\":\"" + std::string(kMaxLogValueBytes - 1, 'a') + "...\""), std::string::npos);
  EXPECT_EQ(line.find("\xef\xbf\xbd"), std::string::npos) << "no replacement character from a split";
}

// Reads everything written to a pipe until its write end closes.
class PipeReader {
 public:
  // The thread drains the pipe while the test writes. A pipe holds a limited amount, so without a
  // reader the writers would block once it was full.
  PipeReader() {
    EXPECT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        // read returns 0 once the write end is closed and the pipe is empty; an error ends the
        // loop as well.
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  int WriteFd() const { return fds_[1]; }
  // Closes the write end first, because the reader sees the end of input only then, and joins
  // before touching text_. Call it exactly once: destroying the object with the thread still
  // joinable would terminate the process.
  std::string Finish() {
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string text_;
};

TEST(StderrSinkTest, OneSinkForTheProcessKeepsLinesWhole) {
  PipeReader pipe;
  {
    // The inner block ends the redirection before Finish closes the descriptor it writes to.
    ScopedStderrTarget to_pipe(NewFdLogSink(pipe.WriteFd()));
    // The three loggers of the process: the plain failure logger, a
    // client logger with timestamps and the default logger. Lines longer
    // than the pipe's atomic write size would interleave if each had its
    // own descriptor writer.
    Logger plain(StderrSink(), LogLevel::kWarn, false);
    Logger client = Logger(StderrSink(), LogLevel::kTrace, true).With().Str("component", "client").Build();
    Logger def = DefaultLogger();
    const std::string payload(20000, 'p');
    std::vector<std::thread> writers;
    for (const Logger* l : {&plain, &client, &def}) {
      // The pointer l is copied because the loop variable changes on each pass; payload can be
      // captured by reference since the writers are joined in this block.
      writers.emplace_back([l, &payload] {
        for (int i = 0; i < 50; ++i) l->Warn().Str("payload", payload).Int("i", i).Msg("line");
      });
    }
    for (auto& t : writers) t.join();
  }
  std::string text = pipe.Finish();
  size_t lines = 0;
  size_t start = 0;
  // Splits at newlines and parses each piece. Two interleaved writes would leave a piece that is
  // not valid JSON, and a last line without its newline stops the test.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(text.data() + start, nl - start);
    EXPECT_FALSE(ValidateJson(line)) << "torn line at " << start;
    ++lines;
    start = nl + 1;
  }
  // Three loggers with 50 lines each.
  EXPECT_EQ(lines, 150u);
}

TEST(StderrSinkTest, TestsCaptureWhatLoggersWriteToStandardError) {
  auto sink = std::make_shared<MemorySink>();
  Logger client(StderrSink(), LogLevel::kInfo, false);  // made before the capture starts
  {
    ScopedStderrTarget capture(sink);
    client.Info().Msg("captured");
    DefaultLogger().Warn().Msg("default too");
  }
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "{\"level\":\"info\",\"message\":\"captured\"}\n");
  EXPECT_NE(sink->lines[1].find("\"message\":\"default too\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::core
