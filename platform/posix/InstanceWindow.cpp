#include "platform/InstanceWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "platform/posix/PosixEnv.h"

namespace nxr::platform {
namespace {

// A message on the wire: message, wParam, lParam as 32-bit little-endian
// integers; the answer: the handler's 32-bit result.
constexpr std::size_t kMessageSize = 12;
constexpr std::size_t kResultSize = 4;

void PutU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t GetU32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// The window's endpoint lives in the abstract namespace, so it vanishes with
// the last descriptor of its owner, crash included. The name carries the user
// and the session, so that each logon session sees only its own windows.
socklen_t WindowAddress(WindowHandle h, sockaddr_un& addr) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  std::string name = "nexarel.window." + posix::UserId() + "." + posix::SessionId() + "." + hex;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] == 0: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Abstract sockets have no file permissions: anybody on the machine could
// connect or squat a name, so both ends insist on a peer of the same user.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

void SetTimeouts(int fd, int ms) {
  if (ms < 1) ms = 1;  // zero would mean "wait for ever"
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Connects to the window's endpoint; -1 when it is not there or not ours.
int ConnectWindow(WindowHandle h, int timeoutMs) {
  if (h == 0) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd, timeoutMs);
  sockaddr_un addr;
  socklen_t len = WindowAddress(h, addr);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 || !PeerIsSameUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

WindowHandle RandomHandle() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  WindowHandle h;
  do h = static_cast<WindowHandle>(rng());
  while (h == 0);
  return h;
}

}  // namespace

struct InstanceWindow::Impl {
  MessageHandler handler;
  WindowHandle handle = 0;
  int listenFd = -1;
  int wakeFd = -1;
  std::vector<int> clients;
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::atomic<bool> quit{false};

  void Wake() const {
    if (wakeFd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
  void RunPosted();
  void AcceptAll();
  bool Serve(int fd);  // false when the connection is done
};

namespace {
// The windows whose loop runs on this thread: a message sent to one of them
// from its own thread calls the handler directly, as it would on Windows,
// instead of waiting for a loop that is busy waiting for the answer.
struct LoopOnThread {
  WindowHandle handle;
  const MessageHandler* handler;
};
thread_local std::vector<LoopOnThread> tlLoops;
}  // namespace

void InstanceWindow::Impl::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(posted);
  }
  for (auto& fn : batch)
    if (fn) fn();
}

void InstanceWindow::Impl::AcceptAll() {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!PeerIsSameUser(fd)) {
      ::close(fd);  // another user's process: refused unheard
      continue;
    }
    clients.push_back(fd);
  }
}

bool InstanceWindow::Impl::Serve(int fd) {
  unsigned char buf[kMessageSize + 1];
  ssize_t n;
  do n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // End of the connection (a probe that only looked), or a malformed message.
  if (static_cast<std::size_t>(n) != kMessageSize) return false;
  std::int32_t result = handler ? handler(GetU32(buf), GetU32(buf + 4),
                                          static_cast<std::int32_t>(GetU32(buf + 8)))
                                : 0;
  unsigned char reply[kResultSize];
  PutU32(reply, static_cast<std::uint32_t>(result));
  return ::send(fd, reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof reply);
}

InstanceWindow::InstanceWindow(MessageHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // Handles are random so that a handle left in a block by a dead owner is
  // unlikely to name a later window; a taken name is simply drawn again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    WindowHandle h = RandomHandle();
    sockaddr_un addr;
    socklen_t len = WindowAddress(h, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, SOMAXCONN) != 0) break;
      impl_->listenFd = fd;
      impl_->handle = h;
      return;
    }
    if (errno != EADDRINUSE) break;
  }
  ::close(fd);
}

InstanceWindow::~InstanceWindow() {
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  for (int fd : impl_->clients) ::close(fd);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

WindowHandle InstanceWindow::Handle() const { return impl_->handle; }

void InstanceWindow::RunMessageLoop() {
  Impl& im = *impl_;
  tlLoops.push_back({im.handle, &im.handler});
  struct Pop {
    ~Pop() { tlLoops.pop_back(); }
  } pop;
  std::vector<pollfd> fds;
  for (;;) {
    // Posted work queued before Quit still runs, as with a quit message that
    // is only taken when the queue is empty.
    im.RunPosted();
    if (im.quit.exchange(false)) return;

    fds.clear();
    fds.push_back({im.wakeFd, POLLIN, 0});
    if (im.listenFd >= 0) fds.push_back({im.listenFd, POLLIN, 0});
    const std::size_t firstClient = fds.size();
    for (int fd : im.clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot wait any more: nothing sensible is left to do
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(im.wakeFd, &v, sizeof v);
    }
    // Serve the connections that were ready; those the handler's own sends
    // might have added wait for the next round.
    std::vector<int> done;
    for (std::size_t i = firstClient; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (!im.Serve(fds[i].fd)) done.push_back(fds[i].fd);
    }
    for (int fd : done) {
      ::close(fd);
      std::erase(im.clients, fd);
    }
    if (firstClient > 1 && (fds[1].revents & POLLIN)) im.AcceptAll();
  }
}

void InstanceWindow::Quit() {
  impl_->quit = true;
  impl_->Wake();
}

void InstanceWindow::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->posted.push_back(std::move(fn));
  }
  impl_->Wake();
}

std::int32_t SendInstanceMessage(WindowHandle window, std::uint32_t message, std::uint32_t wParam,
                                 std::int32_t lParam, int timeoutMs) {
  if (window == 0) return 0;
  for (const LoopOnThread& loop : tlLoops)
    if (loop.handle == window) return *loop.handler ? (*loop.handler)(message, wParam, lParam) : 0;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = ConnectWindow(window, timeoutMs);
  if (fd < 0) return 0;
  unsigned char msg[kMessageSize];
  PutU32(msg, message);
  PutU32(msg + 4, wParam);
  PutU32(msg + 8, static_cast<std::uint32_t>(lParam));
  std::int32_t result = 0;
  if (::send(fd, msg, sizeof msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg)) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left < 0) left = 0;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      unsigned char reply[kResultSize + 1];
      ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n == static_cast<ssize_t>(kResultSize)) result = static_cast<std::int32_t>(GetU32(reply));
      break;
    }
  }
  ::close(fd);
  return result;
}

bool IsInstanceWindow(WindowHandle window) {
  int fd = ConnectWindow(window, 2000);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------------------
// SharedBlock
//
// Every holder keeps a shared flock on the block. The last holder to let go
// (it alone gets the exclusive lock) removes the name, so the block lives as
// long as anybody holds it, as a named mapping does on Windows, and a block
// left by a crashed owner is removed by the next holder that lets go.

namespace {

bool StillNamed(int fd, const std::string& name) {
  int other = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (other < 0) return false;
  struct stat a, b;
  bool same = ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
              a.st_ino == b.st_ino;
  ::close(other);
  return same;
}

}  // namespace

struct SharedBlock::Impl {
  std::string shmName;
  int fd = -1;
  void* view = nullptr;
  std::size_t size = 0;
  bool created = false;
};

SharedBlock::SharedBlock(const std::string& name, std::size_t size) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.shmName = "/nexarel." + posix::UserId() + "." + posix::SessionId() + "." +
               posix::SafeNamePart(name);
  if (size == 0) return;
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool created = true;
    int fd = ::shm_open(im.shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return;
      created = false;
      fd = ::shm_open(im.shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // its last holder just removed it
        return;
      }
    }
    int rc;
    do rc = ::flock(fd, LOCK_SH);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (created) ::shm_unlink(im.shmName.c_str());
      ::close(fd);
      return;
    }
    // Between the open and the lock the last holder may have removed the
    // name; such a block is nobody's any more, so start over.
    if (!StillNamed(fd, im.shmName)) {
      ::close(fd);
      continue;
    }
    struct stat st;
    // A block under our name that belongs to another user is not ours to trust.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
      ::close(fd);
      return;
    }
    // An opener can come between the creator's open and its ftruncate: it sizes
    // the block itself, as mapping past the end would fault on the first access.
    if (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return;
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      ::close(fd);
      return;
    }
    im.fd = fd;
    im.view = view;
    im.size = size;
    im.created = created;
    return;
  }
}

SharedBlock::~SharedBlock() {
  Impl& im = *impl_;
  if (im.view) ::munmap(im.view, im.size);
  if (im.fd < 0) return;
  if (::flock(im.fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(im.fd, im.shmName))
    ::shm_unlink(im.shmName.c_str());
  ::close(im.fd);
}

bool SharedBlock::Created() const { return impl_->created; }
void* SharedBlock::View() const { return impl_->view; }

}  // namespace nxr::platform
