/*
 * Feeds a LineReader through a pipe and checks what ReadBoundedLine returns: lines with their
 * newline, a last line without one, and separate errors for overlong lines, end of input and
 * failed reads. Larger inputs are written from a second thread, since a pipe holds only so much
 * before its writer blocks.
 */
#include "host/line_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "host/pipe_io.h"

namespace corvane::host::testing {
namespace {

TEST(LineReaderTest, SplitsLinesAcrossSmallBufferFills) {
  Pipe p;
  WriteAll(p.write_fd, "abc\n\n" + std::string(100, 'z') + "\nlast");
  p.CloseWrite();
  // The buffer of 16 bytes is far shorter than the line of 100 letters, which must be put together
  // from several fills.
  LineReader r(p.read_fd, 16);
  EXPECT_EQ(*r.ReadBoundedLine(), "abc\n");
  EXPECT_EQ(*r.ReadBoundedLine(), "\n");
  EXPECT_EQ(*r.ReadBoundedLine(), std::string(100, 'z') + "\n");
  EXPECT_EQ(*r.ReadBoundedLine(), "last");
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrEndOfInput()));
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrEndOfInput()));
}

TEST(LineReaderTest, BoundCountsTheNewline) {
  Pipe p;
  std::thread writer([&] {
    // With its newline this line is exactly kMaxLineBytes long and is accepted; the next one is a
    // single byte over.
    WriteAll(p.write_fd, std::string(kMaxLineBytes - 1, 'a') + "\n");
    WriteAll(p.write_fd, std::string(kMaxLineBytes, 'b') + "\n");
    WriteAll(p.write_fd, "next\n");
    WriteAll(p.write_fd, std::string(kMaxLineBytes + 5, 'c'));
    p.CloseWrite();
  });
  LineReader r(p.read_fd, 4096);
  auto first = r.ReadBoundedLine();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), kMaxLineBytes);
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrLineTooLong()));
  // The rest of an overlong line is skipped, so reading resumes at the start of the following
  // line.
  EXPECT_EQ(*r.ReadBoundedLine(), "next\n");
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrLineTooLong()));
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrEndOfInput()));
  writer.join();
}

TEST(LineReaderTest, LinesOfOneReadAreServedInPlace) {
  Pipe p;
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "{\"id\":" + std::to_string(i) + "}\n";
  input += "tail-without-newline";
  std::thread writer([&] {
    WriteAll(p.write_fd, input);
    p.CloseWrite();
  });
  LineReader r(p.read_fd, 1 << 20);
  size_t total = 0;
  for (;;) {
    auto line = r.ReadBoundedLine();
    if (!line.ok()) break;
    total += line->size();
  }
  writer.join();
  EXPECT_EQ(total, input.size());
  // Moving the unread rest once per line would move about 2000 * 24 KB.
  EXPECT_LT(r.BytesMoved(), 2 * input.size());
}

TEST(LineReaderTest, NonBlockingInputIsWaitedOn) {
  Pipe p;
  ASSERT_EQ(fcntl(p.read_fd, F_SETFL, fcntl(p.read_fd, F_GETFL) | O_NONBLOCK), 0);
  LineReader r(p.read_fd);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteAll(p.write_fd, "late\n");
    p.CloseWrite();
  });
  auto line = r.ReadBoundedLine();
  writer.join();
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, "late\n");
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrEndOfInput()));
}

TEST(LineReaderTest, ReadErrorIsReturned) {
  // A read from descriptor -1 fails, and that must not look like a normal end of input.
  LineReader r(-1);
  auto line = r.ReadBoundedLine();
  ASSERT_FALSE(line.ok());
  EXPECT_FALSE(Is(line.error(), ErrEndOfInput()));
}

}  // namespace
}  // namespace corvane::host::testing
