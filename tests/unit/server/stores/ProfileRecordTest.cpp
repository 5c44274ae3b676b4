/*
 * Tests the record helpers shared by the profile stores. These are the CRC, the XOR scrambling of
 * the three name fields, reading a name out of a scrambled record, and framing a record as a
 * block. A block is a 16-bit kind, a 32-bit length of 128, the record, then a 32-bit CRC of the
 * record.
 */
#include "server/stores/ProfileRecord.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/Cp1251.h"

namespace nxr::server {
namespace {

TEST(RecordCrc, MatchesKnownValues) {
  struct Case {
    std::string data;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"123456789", 0x2DFD2D88u},  // the check value of this CRC variant
      {"", 0u},                    // starts from 0, no final complement
      {std::string(4, '\0'), 0u},  // so leading zero bytes leave it at 0
  };
  // Passing the size explicitly keeps the four zero bytes distinct from the empty input.
  for (const auto& c : cases) EXPECT_EQ(RecordCrc(c.data.data(), c.data.size()), c.crc) << c.data;
}

TEST(ScrambleNames, UsesOneMaskPerFieldAndRestoresOnSecondPass) {
  UserRecord r{};
  // Each byte holds its own index, so every position's XOR result can be checked separately.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  const UserRecord original = r;
  ScrambleNames(r);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Bytes 0–35, 36–71 and 72–107 each use their own mask, and bytes from 108 on are untouched.
    // For example, byte 40 becomes 40 ^ `kNameMask2`.
    std::uint8_t mask = i < 36 ? kNameMask1 : i < 72 ? kNameMask2 : i < 108 ? kNameMask3 : 0;
    EXPECT_EQ(r[i], original[i] ^ mask) << "byte " << i;
  }
  // XOR with the same masks is its own inverse, so a second pass restores the record.
  ScrambleNames(r);
  EXPECT_EQ(r, original);
}

TEST(RecordName, UnscramblesUpToFirstZeroOrFieldEnd) {
  struct Case {
    std::string plainField;  // unscrambled name field content
    std::string name;
  };
  const Case cases[] = {
      {"Bob", "Bob"},
      {std::string("Al\0ice", 6), "Al"},
      {std::string(36, 'x'), std::string(36, 'x')},
      {Utf8ToCp1251("Иванов"), Utf8ToCp1251("Иванов")},
      {"", ""},
  };
  for (const auto& c : cases) {
    UserRecord r{};
    // The record starts all zero, so any name shorter than 36 bytes ends at a zero byte.
    std::memcpy(r.data(), c.plainField.data(), c.plainField.size());
    r[36] = 'z';  // the next field must not leak into a full-width name
    ScrambleNames(r);
    const UserRecord stored = r;
    EXPECT_EQ(RecordName(r), c.name);
    // `RecordName` unscrambles into its result and leaves the scrambled record unchanged.
    EXPECT_EQ(r, stored) << "the record itself stays scrambled";
  }
}

TEST(RecordBlock, HoldsKindLengthRecordWithActionZeroAndCrc) {
  UserRecord r{};
  r[0] = 'A';
  r[110] = 0x77;  // kept as sent
  // The action is set to create so the block can be seen clearing it to 0.
  SetBatchAction(r, kBatchCreate);
  const std::string block = BuildRecordBlock(r);
  ASSERT_EQ(block.size(), kRecordBlockSize);
  ByteStream s(std::vector<std::uint8_t>(block.begin(), block.end()));
  EXPECT_EQ(s.ReadU16(), 1);
  EXPECT_EQ(s.ReadU32(), 128u);
  UserRecord stored = RecordFromBytes(s.ReadBytes(kUserRecordSize));
  EXPECT_EQ(BatchActionOf(stored), 0);
  EXPECT_EQ(stored[110], 0x77);
  EXPECT_EQ(stored[0], 'A');
  // The CRC covers the record as stored, that is, after the action was cleared.
  EXPECT_EQ(s.ReadU32(), RecordCrc(stored.data(), stored.size()));
}

// Writes a 16-bit kind of 5, a 32-bit length of 3 and the bytes at offset 2, little-endian and
// with no CRC. The 10-byte stream grows to 11.
TEST(WriteRecordBlock, WritesAtCurrentPosition) {
  ByteStream f(std::vector<std::uint8_t>(10, 0xEE));
  f.Seek(2);
  WriteRecordBlock("xyz", f, 5);
  const std::vector<std::uint8_t> expected = {0xEE, 0xEE, 5, 0, 3, 0, 0, 0, 'x', 'y', 'z'};
  EXPECT_EQ(f.Bytes(), expected);
}

}  // namespace
}  // namespace nxr::server
