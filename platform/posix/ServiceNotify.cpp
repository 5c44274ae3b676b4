/*
 * Sends the status lines as one datagram to the socket named by NOTIFY_SOCKET. It returns false
 * when the variable is absent, the name is unusable, or the datagram is not sent whole.
 */
#include "platform/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/posix/PosixEnv.h"

namespace nxr::platform {

bool NotifyServiceManager(const std::string& lines) {
  const auto socketName = posix::Env("NOTIFY_SOCKET");
  if (!socketName) return false;
  const std::string& name = *socketName;
  // A path must be absolute; an abstract name starts with '@'.
  if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof(sockaddr_un::sun_path)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // In an abstract name the leading '@' becomes a NUL byte, and the address length counts no
  // terminator. A path's length includes its trailing NUL, which the zeroed struct provides.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name[0] == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = ::sendto(fd, lines.data(), lines.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(lines.size());
}

}  // namespace nxr::platform
