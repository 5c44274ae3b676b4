#pragma once
// Watches one file for changes of its last-write time and reports each change
// on the owner's loop. Windows: a directory change notification on the file's
// folder. Linux: inotify on the file's folder (the file may be replaced by a
// rename, or not exist yet), taking a write that has been closed, a rename
// onto the name and a change of the times; a report follows only when the
// last-write time differs from the one last seen.
//
// Threads: the watch waits on a thread of its own and hands each report to
// `post`, which must queue it for the owner's loop (OwnerLoop::Post, a Qt
// queued call); the handler then runs there. Start, Stop and the destructor
// belong to the owner's thread; after Stop (or destruction) no report of the
// old watch runs, also one already queued.
#include <functional>
#include <memory>
#include <string>

namespace nxr::platform {

class FileWatch {
 public:
  using Task = std::function<void()>;
  using Poster = std::function<void(Task)>;

  FileWatch(Poster post, Task onChange);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Starts watching the file (a watch already running is stopped first).
  // False, and not active, when the path is blank or its folder cannot be
  // watched.
  bool Start(const std::string& path);
  void Stop();
  bool Active() const;
  const std::string& Path() const { return path_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  Poster post_;
  Task onChange_;
};

}  // namespace nxr::platform
