/*
 * Keeps a byte vector and a cursor into it. Writes copy at the cursor and grow the vector when
 * they run past its end. Reads check the remaining length before copying, so a failed read throws
 * with the cursor unmoved. Fixed-width integers go through the two little-endian helpers below,
 * and doubles travel as the raw 64 bits of their representation.
 */
#include "ByteStream.h"

#include <cstring>

namespace nxr {

void ByteStream::Seek(std::size_t pos) {
  // A position equal to the size is allowed: it is the end, where the next write appends.
  if (pos > buf_.size()) throw StreamError("seek beyond the end of the stream");
  pos_ = pos;
}

void ByteStream::Resize(std::size_t n) {
  buf_.resize(n);
  // Shrinking below the cursor pulls it back to the new end, so Remaining never wraps around.
  if (pos_ > n) pos_ = n;
}

void ByteStream::Write(const void* data, std::size_t n) {
  // An empty write returns before memcpy and leaves the buffer untouched.
  if (n == 0) return;
  if (pos_ + n > buf_.size()) buf_.resize(pos_ + n);
  std::memcpy(buf_.data() + pos_, data, n);
  pos_ += n;
}

void ByteStream::Read(void* out, std::size_t n) {
  if (n > Remaining()) throw StreamError("unexpected end of stream");
  if (n) std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
}

std::string ByteStream::ReadBytes(std::size_t n) {
  if (n > Remaining()) throw StreamError("unexpected end of stream");
  std::string s(reinterpret_cast<const char*>(buf_.data() + pos_), n);
  pos_ += n;
  return s;
}

std::string_view ByteStream::ReadView(std::size_t n) {
  if (n > Remaining()) throw StreamError("unexpected end of stream");
  std::string_view v(reinterpret_cast<const char*>(buf_.data() + pos_), n);
  pos_ += n;
  return v;
}

namespace {
template <typename T>
void PutLE(ByteStream& s, T v) {
  std::uint8_t b[sizeof(T)];
  // Least significant byte first: 0x1234 as a uint16 becomes the bytes 34 12, and GetLE rebuilds
  // it in the same order.
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  s.Write(b, sizeof(T));
}
template <typename T>
T GetLE(ByteStream& s) {
  std::uint8_t b[sizeof(T)];
  s.Read(b, sizeof(T));
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
  return v;
}
}  // namespace

void ByteStream::WriteU16(std::uint16_t v) { PutLE(*this, v); }
void ByteStream::WriteU32(std::uint32_t v) { PutLE(*this, v); }
void ByteStream::WriteU64(std::uint64_t v) { PutLE(*this, v); }
void ByteStream::WriteDouble(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  WriteU64(u);
}
std::uint8_t ByteStream::ReadU8() { return GetLE<std::uint8_t>(*this); }
std::uint16_t ByteStream::ReadU16() { return GetLE<std::uint16_t>(*this); }
std::uint32_t ByteStream::ReadU32() { return GetLE<std::uint32_t>(*this); }
std::uint64_t ByteStream::ReadU64() { return GetLE<std::uint64_t>(*this); }
double ByteStream::ReadDouble() {
  std::uint64_t u = ReadU64();
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

}  // namespace nxr
