#include "platform/FileWatch.h"

#include <atomic>
#include <thread>

#include "platform/win32/Win32.h"

namespace nxr::platform {

// A change notification on the file's folder; each signal compares the file's
// last-write time with the one last seen.
struct FileWatch::Impl {
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ~Impl() {
    alive->store(false);
    if (stop) ::SetEvent(stop);
    if (thread.joinable()) thread.join();
    if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
    if (stop) ::CloseHandle(stop);
  }
};

namespace {
bool LastWrite(const std::string& path, FILETIME& t) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d)) return false;
  t = d.ftLastWriteTime;
  return true;
}
}  // namespace

FileWatch::FileWatch(Poster post, Task onChange) : post_(std::move(post)), onChange_(std::move(onChange)) {}
FileWatch::~FileWatch() { Stop(); }
bool FileWatch::Active() const { return impl_ != nullptr; }
void FileWatch::Stop() { impl_.reset(); }

bool FileWatch::Start(const std::string& path) {
  Stop();
  path_ = path;
  if (path.empty()) return false;
  const auto slash = path.find_last_of("\\/");
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  auto impl = std::make_unique<Impl>();
  // Writers may also put a new version in place by a rename onto the name,
  // which changes no write time in the folder: names are watched as well.
  impl->change = ::FindFirstChangeNotificationA(folder.c_str(), FALSE,
                                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME);
  impl->stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (impl->change == INVALID_HANDLE_VALUE || !impl->stop) return false;
  HANDLE change = impl->change, stop = impl->stop;
  auto alive = impl->alive;
  Poster post = post_;
  Task onChange = onChange_;
  impl->thread = std::thread([=] {
    FILETIME last{};
    bool had = LastWrite(path, last);
    HANDLE handles[2] = {stop, change};
    for (;;) {
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      FILETIME now{};
      const bool has = LastWrite(path, now);
      if (has && (!had || ::CompareFileTime(&now, &last) != 0)) {
        last = now;
        had = true;
        post([alive, onChange] {
          if (alive->load() && onChange) onChange();
        });
      }
      if (!::FindNextChangeNotification(change)) return;
    }
  });
  impl_ = std::move(impl);
  return true;
}

}  // namespace nxr::platform
