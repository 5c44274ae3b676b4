#pragma once
// Layout of a user profile file and of the 124-byte user record at its head,
// shared byte for byte with the client programs.
//
//   offset 0    u16  block kind, 1
//   offset 2    u32  block length, 128 (record and CRC)
//   offset 6    124  user record, names scrambled
//   offset 130  u32  record CRC
//   offset 134  ...  profile body: the client's data, copied unread
//
// User record: three 36-byte text fields (name, second, third), each XOR-ed
// byte by byte with its own mask (zero padding included), 12 bytes kept as
// sent, then a signed 32-bit batch action (meaningful only inside a batch; 0
// in every record the server stores itself).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ByteStream.h"

namespace nxr::server {

constexpr std::size_t kUserRecordSize = 124;
constexpr std::uint16_t kRecordBlockKind = 1;
constexpr std::uint32_t kRecordBlockLength = 128;    // record + CRC
constexpr std::size_t kRecordOffset = 6;             // record within the file
constexpr std::size_t kRecordCrcOffset = 130;        // CRC within the file
constexpr std::size_t kRecordBlockSize = 134;        // kind + length + record + CRC
constexpr std::size_t kNameFieldSize = 36;
constexpr std::size_t kSecondFieldOffset = 36;
constexpr std::size_t kThirdFieldOffset = 72;
constexpr std::size_t kBatchActionOffset = 120;

// The name scrambling masks. The client programs use the same three values:
// changing one makes every stored profile unreadable to them.
constexpr std::uint8_t kNameMask1 = 0x5A;  // name field
constexpr std::uint8_t kNameMask2 = 0xA7;  // second text field
constexpr std::uint8_t kNameMask3 = 0x3C;  // third text field

// Batch actions of a record inside a profile batch (command 133).
constexpr std::int32_t kBatchUpdate = 1;
constexpr std::int32_t kBatchDelete = 2;
constexpr std::int32_t kBatchCreate = 3;

using UserRecord = std::array<std::uint8_t, kUserRecordSize>;

UserRecord RecordFromBytes(std::string_view bytes);  // bytes must hold kUserRecordSize
std::string_view RecordBytes(const UserRecord& record);

// XORs the three text fields with their masks, in place. Its own inverse.
void ScrambleNames(UserRecord& record);

// The user's name: a copy of the name field unscrambled, up to the first zero
// byte (at most 36 bytes). Windows-1251 text, not checked in any way.
std::string RecordName(const UserRecord& record);

std::int32_t BatchActionOf(const UserRecord& record);
void SetBatchAction(UserRecord& record, std::int32_t action);

// CRC-32 with the reflected polynomial 0xEDB88320, starting from 0 and without
// the final complement ("123456789" gives 0x2DFD2D88). Written, never checked.
std::uint32_t RecordCrc(const void* data, std::size_t n);

// Writes the 16-bit kind, the 32-bit size of block, then block, at the
// current position of file.
void WriteRecordBlock(std::string_view block, ByteStream& file, std::uint16_t kind);

// The 134-byte record block the server writes for a record: batch action set
// to 0, CRC computed over the record so changed.
std::string BuildRecordBlock(UserRecord record);

}  // namespace nxr::server
