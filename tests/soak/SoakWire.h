#pragma once
// What the soak and crash programs share: a blocking client connection, the
// request frame built with the server's own cipher layers, the reply taken
// apart again, and file contents that can be checked on their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ByteStream.h"
#include "server/core/Exchange.h"
#include "server/core/ExchangeSettings.h"
#include "server/core/ExchangeString.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"

namespace nxr::soak {

// The request layer under the default fixed key; keyed once, shared by threads.
inline const server::TStreamI& Outer() {
  static const server::TStreamI layer = [] {
    server::TStreamI l;
    l.SetKey(server::DefaultFixedKey());
    return l;
  }();
  return layer;
}

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // Connects to host:port; timeoutMs bounds every later send and receive.
  bool Open(const std::string& host, int port, int timeoutMs, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(const std::uint8_t* p, std::size_t n) {
    while (n) {
      ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Reads exactly n bytes; false on end of stream, error or time-out.
  bool Recv(std::uint8_t* p, std::size_t n) {
    while (n) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // True when the peer closed (or reset) the connection without sending anything.
  bool ClosedWithoutReply() {
    std::uint8_t b;
    ssize_t r;
    do r = ::recv(fd_, &b, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> f(4 + body.size());
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  std::memcpy(f.data() + 4, body.data(), body.size());
  return f;
}

inline std::uint32_t FrameLength(const std::uint8_t* head) {
  return (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) | head[3];
}

// A whole request frame: head, payload, the request layer.
inline std::vector<std::uint8_t> Request(std::uint8_t command, const ByteStream& payload,
                                         const std::string& session,
                                         std::uint16_t magic = server::kRequestMagic) {
  ByteStream b;
  b.Reserve(payload.Size() + session.size() + 24);
  b.WriteU16(magic);
  b.WriteU8(command);
  server::WriteString(b, session);
  b.Write(payload.Data(), payload.Size());
  Outer().Encode(b);
  return Frame(b.Bytes());
}

struct Reply {
  std::uint16_t magic = 0;
  std::uint8_t status = 0;
  std::string session;
  ByteStream body;  // both layers off, the request layer's padding dropped, after the head
};

// Takes both layers off a reply body and reads its head; why says what is wrong.
inline bool Decode(std::vector<std::uint8_t> raw, const std::string& session, Reply& r, std::string& why) {
  if (raw.size() < 16 || raw.size() % 8 != 0) {
    why = "reply of " + std::to_string(raw.size()) + " bytes is no whole number of blocks";
    return false;
  }
  r.body = ByteStream(std::move(raw));
  Outer().Decode(r.body);
  r.body.Resize(r.body.Size() - 8);
  server::TStreamC inner;
  inner.SetKey(server::InnerSessionKey(session));
  inner.Decode(r.body);
  r.body.Seek(0);
  try {
    r.magic = r.body.ReadU16();
    r.status = r.body.ReadU8();
    if (r.status != 146) r.session = server::ReadString(r.body);
  } catch (const StreamError&) {
    why = "reply too short for its head";
    return false;
  }
  if (r.magic != server::kRequestMagic) {
    why = "reply magic " + std::to_string(r.magic);
    return false;
  }
  if (r.status != 146 && r.session != session) {
    why = "reply session string differs";
    return false;
  }
  return true;
}

// A file content that identifies itself: its seed (8 bytes), its size (8
// bytes), then a stream drawn from the seed. Any content read back can be
// told whole (one version, complete) or not without knowing what was stored.
inline std::vector<std::uint8_t> Content(std::uint64_t seed, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(v.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  const std::uint64_t size = n;
  std::memcpy(v.data(), &seed, std::min<std::size_t>(8, n));
  if (n > 8) std::memcpy(v.data() + 8, &size, std::min<std::size_t>(8, n - 8));
  return v;
}

inline std::uint64_t ContentSeed(const std::uint8_t* p, std::size_t n) {
  std::uint64_t seed = 0;
  if (n >= 8) std::memcpy(&seed, p, 8);
  return seed;
}

inline bool ContentIsWhole(const std::uint8_t* p, std::size_t n) {
  if (n < 16) return false;
  std::uint64_t size;
  std::memcpy(&size, p + 8, 8);
  if (size != n) return false;
  const auto expect = Content(ContentSeed(p, n), n);
  return std::memcmp(expect.data(), p, n) == 0;
}

}  // namespace nxr::soak
