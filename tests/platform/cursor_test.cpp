#include <gtest/gtest.h>

#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

TEST(ByteCursor, ReadsBothByteOrdersAndStopsAtTheEnd) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  TByteCursor c(bytes);
  EXPECT_EQ(c.U16LE(), 0x0201);
  EXPECT_EQ(c.U16BE(), 0x0304);
  EXPECT_EQ(c.Remaining(), 3u);
  EXPECT_THROW(c.U32LE(), ETruncatedData);
  // A failed read consumes nothing.
  EXPECT_EQ(c.Offset(), 4u);
  EXPECT_EQ(c.U8(), 0x05);
}

TEST(ByteCursor, TruncationMessageNamesOffsetAndShortfall) {
  const std::vector<uint8_t> bytes(10, 0);
  TByteCursor c(bytes);
  c.Skip(8);
  try {
    c.Take(5);
    FAIL() << "no exception";
  } catch (const ETruncatedData& e) {
    EXPECT_STREQ(e.what(), "Unexpected end of file: 5 bytes needed at offset 8, 2 left.");
  }
  EXPECT_THROW(c.Seek(11), ETruncatedData);
  EXPECT_NO_THROW(c.Seek(10));
  EXPECT_TRUE(c.AtEnd());
}

// Offsets count from where the stream stood when the cursor started, and the
// stream is left after the last byte consumed.
TEST(ByteCursor, CountsFromTheStartingPositionOfAFile) {
  test::TTempDir dir;
  std::vector<uint8_t> bytes(600000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 256);
  test::WriteFile(dir / "data.bin", bytes);
  TFileStream file(dir / "data.bin", TFileStream::TMode::fmOpenRead);
  file.SetPosition(1000);
  {
    TByteCursor c(file);
    EXPECT_EQ(c.Size(), bytes.size() - 1000);
    EXPECT_EQ(c.U8(), bytes[1000]);
    // A read across the buffer window and a large direct read.
    c.Seek(262140);
    std::vector<uint8_t> got(10);
    c.Read(got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 1000 + 262140));
    std::vector<uint8_t> big(300000);
    c.Seek(5);
    c.Read(big.data(), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), bytes.begin() + 1005));
    EXPECT_THROW(c.Skip(c.Remaining() + 1), ETruncatedData);
  }
  EXPECT_EQ(file.Position(), 1000 + 5 + 300000);
}

}  // namespace
}  // namespace kelprix
