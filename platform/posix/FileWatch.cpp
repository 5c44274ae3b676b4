/*
 * Watches one file for changes by watching its folder with inotify on a thread of its own, so a
 * file replaced by a rename or created afresh is seen as well as one written in place. The thread
 * sleeps in poll on the inotify descriptor and on an eventfd that Impl's destructor writes to in
 * order to end it. Events for other names in the folder are dropped. A change is reported only
 * when the file exists and its modification time differs from the last one seen. Reports go
 * through the Poster to the owner's loop, where the shared alive flag, cleared when the watch
 * stops, makes late ones do nothing.
 */
#include "platform/FileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace nxr::platform {
namespace {

struct WriteTime {
  bool exists = false;
  timespec time{};
  bool operator==(const WriteTime& o) const {
    return exists == o.exists && time.tv_sec == o.time.tv_sec && time.tv_nsec == o.time.tv_nsec;
  }
};

WriteTime WriteTimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mtim};
}

}  // namespace

struct FileWatch::Impl {
  int inotifyFd = -1;
  int stopFd = -1;
  std::thread thread;
  // Cleared by Stop: reports already queued for the owner's loop then do nothing.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // Order matters: alive is cleared first so that queued reports do nothing, the eventfd then
  // wakes the thread, and the descriptors are closed only after the join, since the thread polls
  // them until it ends.
  ~Impl() {
    alive->store(false);
    if (stopFd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

FileWatch::FileWatch(Poster post, Task onChange) : post_(std::move(post)), onChange_(std::move(onChange)) {}

FileWatch::~FileWatch() { Stop(); }

bool FileWatch::Active() const { return impl_ != nullptr; }

void FileWatch::Stop() { impl_.reset(); }

bool FileWatch::Start(const std::string& rawPath) {
  Stop();
  path_ = rawPath;
  // Leading and trailing spaces are dropped from the path that is watched, while path_ keeps the
  // text as given.
  std::string path = rawPath;
  while (!path.empty() && path.front() == ' ') path.erase(path.begin());
  while (!path.empty() && path.back() == ' ') path.pop_back();
  if (path.empty()) return false;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;

  auto impl = std::make_unique<Impl>();
  impl->inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Returning drops impl, whose destructor closes whichever descriptor did open; no thread is
  // running yet.
  if (impl->inotifyFd < 0 || impl->stopFd < 0) return false;
  if (::inotify_add_watch(impl->inotifyFd, folder.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_CREATE) < 0)
    return false;

  const int inotifyFd = impl->inotifyFd;
  const int stopFd = impl->stopFd;
  auto alive = impl->alive;
  Poster post = post_;
  Task onChange = onChange_;
  impl->thread = std::thread([=] {
    // The state at start is the baseline, so a file that already exists is reported only once it
    // changes.
    WriteTime last = WriteTimeOf(path);
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      bool ours = false;
      for (;;) {
        const ssize_t n = ::read(inotifyFd, buf, sizeof buf);
        // The descriptor is non-blocking: the queue is drained until read returns nothing or fails
        // (EAGAIN).
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len > 0 && name == ev->name) ours = true;
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (!ours) continue;
      const WriteTime now = WriteTimeOf(path);
      if (now == last || !now.exists) continue;
      last = now;
      post([alive, onChange] {
        if (alive->load() && onChange) onChange();
      });
    }
  });
  impl_ = std::move(impl);
  return true;
}

}  // namespace nxr::platform
