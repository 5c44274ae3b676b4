#pragma once
// A growable in-memory byte stream with a position: one request body in, its
// reply body out. Integers are little-endian unless a method says otherwise.
// Reads past the end throw StreamError and leave the position unchanged.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nxr {

struct StreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ByteStream {
 public:
  ByteStream() = default;
  explicit ByteStream(std::vector<std::uint8_t> bytes) : buf_(std::move(bytes)) {}

  std::size_t Size() const { return buf_.size(); }
  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return buf_.size() - pos_; }
  void Seek(std::size_t pos);  // throws StreamError beyond the end
  void Clear() { buf_.clear(); pos_ = 0; }
  void Resize(std::size_t n);  // keeps the position within the new size
  void Reserve(std::size_t n) { buf_.reserve(n); }

  std::uint8_t* Data() { return buf_.data(); }
  const std::uint8_t* Data() const { return buf_.data(); }
  std::vector<std::uint8_t>& Bytes() { return buf_; }
  const std::vector<std::uint8_t>& Bytes() const { return buf_; }

  // Writes at the position, growing the stream as needed; the position moves past the bytes.
  void Write(const void* data, std::size_t n);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  void WriteU8(std::uint8_t v) { Write(&v, 1); }
  void WriteU16(std::uint16_t v);
  void WriteI16(std::int16_t v) { WriteU16(static_cast<std::uint16_t>(v)); }
  void WriteU32(std::uint32_t v);
  void WriteI32(std::int32_t v) { WriteU32(static_cast<std::uint32_t>(v)); }
  void WriteU64(std::uint64_t v);
  void WriteI64(std::int64_t v) { WriteU64(static_cast<std::uint64_t>(v)); }
  void WriteDouble(double v);

  // Reads exactly n bytes or throws StreamError.
  void Read(void* out, std::size_t n);
  std::string ReadBytes(std::size_t n);
  // The next n bytes in place, without a copy; valid until the stream changes.
  std::string_view ReadView(std::size_t n);
  std::uint8_t ReadU8();
  std::uint16_t ReadU16();
  std::int16_t ReadI16() { return static_cast<std::int16_t>(ReadU16()); }
  std::uint32_t ReadU32();
  std::int32_t ReadI32() { return static_cast<std::int32_t>(ReadU32()); }
  std::uint64_t ReadU64();
  std::int64_t ReadI64() { return static_cast<std::int64_t>(ReadU64()); }
  double ReadDouble();

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace nxr
