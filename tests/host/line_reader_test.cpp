#include "host/line_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/pipe_io.h"

namespace corvane::host::testing {
namespace {

TEST(LineReaderTest, SplitsLinesAcrossSmallBufferFills) {
  Pipe p;
  WriteAll(p.write_fd, "abc\n\n" + std::string(100, 'z') + "\nlast");
  p.CloseWrite();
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
  EXPECT_EQ(*r.ReadBoundedLine(), "next\n");
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrLineTooLong()));
  EXPECT_TRUE(Is(r.ReadBoundedLine().error(), ErrEndOfInput()));
  writer.join();
}

TEST(LineReaderTest, ReadErrorIsReturned) {
  LineReader r(-1);
  auto line = r.ReadBoundedLine();
  ASSERT_FALSE(line.ok());
  EXPECT_FALSE(Is(line.error(), ErrEndOfInput()));
}

}  // namespace
}  // namespace corvane::host::testing
