/*
 * Checks that ByteStream writes numbers little-endian and reads them back after a Seek to the
 * start. It also checks that a read past the end throws StreamError and leaves the position where
 * it was. Finally it checks that a write inside the data overwrites bytes and grows the buffer
 * only by what runs past the end, and how Resize and Clear move the position.
 */
#include "common/ByteStream.h"

#include <gtest/gtest.h>

#include <functional>

namespace nxr {
namespace {

TEST(ByteStream, WritesLittleEndianAndReadsBack) {
  ByteStream s;
  s.WriteU8(0xAB);
  s.WriteU16(0x1234);
  s.WriteI16(-2);
  s.WriteU32(0xA1B2C3D4u);
  s.WriteI32(-100000);
  s.WriteU64(0x0102030405060708ull);
  s.WriteI64(-5);
  s.WriteDouble(3.25);
  s.Write(std::string_view("xyz"));
  // The strings are written without any length prefix. The size is therefore just the widths added
  // up: 1+2+2+4+4+8+8+8+3 = 40.
  ASSERT_EQ(s.Size(), 1u + 2 + 2 + 4 + 4 + 8 + 8 + 8 + 3);

  // Each value is laid out low byte first. 0x1234 gives 34 12, and -2 as 16 bits (0xFFFE) gives FE
  // FF. 0xA1B2C3D4 gives D4 C3 B2 A1.
  const std::vector<std::uint8_t> head = {0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(std::vector<std::uint8_t>(s.Bytes().begin(), s.Bytes().begin() + 9), head);

  s.Seek(0);
  EXPECT_EQ(s.ReadU8(), 0xAB);
  EXPECT_EQ(s.ReadU16(), 0x1234);
  EXPECT_EQ(s.ReadI16(), -2);
  EXPECT_EQ(s.ReadU32(), 0xA1B2C3D4u);
  EXPECT_EQ(s.ReadI32(), -100000);
  EXPECT_EQ(s.ReadU64(), 0x0102030405060708ull);
  EXPECT_EQ(s.ReadI64(), -5);
  EXPECT_EQ(s.ReadDouble(), 3.25);
  EXPECT_EQ(s.ReadBytes(3), "xyz");
  EXPECT_EQ(s.Remaining(), 0u);
}

TEST(ByteStream, ShortReadThrowsAndKeepsPosition) {
  struct Case {
    const char* what;
    std::size_t width;
    std::function<void(ByteStream&)> read;
  };
  const Case cases[] = {
      {"U8", 1, [](ByteStream& s) { s.ReadU8(); }},
      {"U16", 2, [](ByteStream& s) { s.ReadU16(); }},
      {"U32", 4, [](ByteStream& s) { s.ReadU32(); }},
      {"U64", 8, [](ByteStream& s) { s.ReadU64(); }},
      {"Double", 8, [](ByteStream& s) { s.ReadDouble(); }},
      {"Bytes", 5, [](ByteStream& s) { s.ReadBytes(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer holds width+1 bytes, so from position 2 one byte is missing. For example, ReadU32
    // gets a 5-byte buffer with only 3 bytes left. From position 1 exactly the width remains, so
    // the same read succeeds.
    ByteStream s(std::vector<std::uint8_t>(2 + c.width - 1, 0x11));
    s.Seek(2);
    EXPECT_THROW(c.read(s), StreamError);
    EXPECT_EQ(s.Position(), 2u);
    s.Seek(1);
    EXPECT_NO_THROW(c.read(s));
  }
}

TEST(ByteStream, WriteInsideOverwritesAndGrowsAtTheEnd) {
  ByteStream s(std::vector<std::uint8_t>{1, 2, 3, 4});
  s.Seek(3);
  // Position 3 of a 4-byte buffer: the low byte 0x05 replaces the 4, and the high byte 0x06 is
  // appended.
  s.WriteU16(0x0605);
  EXPECT_EQ(s.Bytes(), (std::vector<std::uint8_t>{1, 2, 3, 5, 6}));
  EXPECT_THROW(s.Seek(6), StreamError);
  // After the write the position is 5, so shrinking to 2 bytes pulls the position back to the new
  // end.
  s.Resize(2);
  EXPECT_EQ(s.Position(), 2u);
  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Position(), 0u);
}

}  // namespace
}  // namespace nxr
