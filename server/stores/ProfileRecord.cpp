/*
 * Handles the fixed user record at the head of a profile file: copies it to and from raw bytes,
 * unscrambles the name field, and reads and writes the little-endian batch action.
 * BuildRecordBlock combines these: it clears the action, appends the record's CRC, and prefixes
 * the kind and length.
 */
#include "server/stores/ProfileRecord.h"

#include <cstring>

namespace nxr::server {
namespace {

const std::array<std::uint32_t, 256>& CrcTable() {
  // The table is built once, by the static local's initialiser on the first call; later calls
  // reuse it.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Each byte value takes eight shift steps, XOR-ing in the reflected polynomial whenever a 1
      // bit drops off the low end.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void XorField(UserRecord& record, std::size_t offset, std::uint8_t mask) {
  // XOR with a fixed mask undoes itself, so this one routine both scrambles and unscrambles.
  for (std::size_t i = 0; i < kNameFieldSize; ++i) record[offset + i] ^= mask;
}

}  // namespace

UserRecord RecordFromBytes(std::string_view bytes) {
  if (bytes.size() < kUserRecordSize) throw StreamError("user record too short");
  UserRecord r;
  std::memcpy(r.data(), bytes.data(), kUserRecordSize);
  return r;
}

std::string_view RecordBytes(const UserRecord& record) {
  return {reinterpret_cast<const char*>(record.data()), record.size()};
}

void ScrambleNames(UserRecord& record) {
  XorField(record, 0, kNameMask1);
  XorField(record, kSecondFieldOffset, kNameMask2);
  XorField(record, kThirdFieldOffset, kNameMask3);
}

std::string RecordName(const UserRecord& record) {
  // A copy is unscrambled, so the caller's record stays scrambled.
  UserRecord plain = record;
  ScrambleNames(plain);
  std::size_t n = 0;
  while (n < kNameFieldSize && plain[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(plain.data()), n);
}

std::int32_t BatchActionOf(const UserRecord& record) {
  const std::uint8_t* p = record.data() + kBatchActionOffset;
  // The value is little-endian: the bytes 01 00 00 00 at the action offset read as 1, which is
  // kBatchUpdate.
  return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                   std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
}

void SetBatchAction(UserRecord& record, std::int32_t action) {
  auto v = static_cast<std::uint32_t>(action);
  for (int i = 0; i < 4; ++i) record[kBatchActionOffset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t RecordCrc(const void* data, std::size_t n) {
  const auto& table = CrcTable();
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc = 0;
  // The low byte of crc XOR the data byte selects the table entry, one byte per step.
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void WriteRecordBlock(std::string_view block, ByteStream& file, std::uint16_t kind) {
  file.WriteU16(kind);
  file.WriteU32(static_cast<std::uint32_t>(block.size()));
  file.Write(block);
}

std::string BuildRecordBlock(UserRecord record) {
  // record is taken by value, so clearing it leaves the caller's copy intact, and the CRC covers
  // the cleared action.
  SetBatchAction(record, 0);
  ByteStream block;
  block.Write(record.data(), record.size());
  block.WriteU32(RecordCrc(record.data(), record.size()));
  ByteStream file;
  // The 128-byte block (a 124-byte record plus a 4-byte CRC) gains a 2-byte kind and a 4-byte
  // length, giving the 134 bytes returned.
  WriteRecordBlock(std::string_view(reinterpret_cast<const char*>(block.Data()), block.Size()), file,
                   kRecordBlockKind);
  return std::string(reinterpret_cast<const char*>(file.Data()), file.Size());
}

}  // namespace nxr::server
