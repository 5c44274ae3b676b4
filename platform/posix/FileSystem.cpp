#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace nxr::platform {

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !CreateDirectories(p.substr(0, slash))) return false;
  if (::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST) return DirectoryExists(p);
  return false;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // link + unlink refuses an existing target atomically on every local file system.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    // File systems without hard links: check, then rename (not atomic).
    if (FileExists(to) || DirectoryExists(to)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  ::unlink(from.c_str());
  return true;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<DirEntry> ListDirectory(const std::string& folder) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return out;
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // File systems that do not report the type: ask for the entry itself.
      struct stat st;
      if (::lstat((base + e->d_name).c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    entry.isRegular = type == DT_REG;
    // A link to a folder still counts as a folder, as it always has for the listings.
    entry.isDirectory = type == DT_DIR || (type == DT_LNK && DirectoryExists(base + e->d_name));
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool flushToDisk) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".~" + std::to_string(rng() % 1000000000) + ".part";
  try {
    File f(tmp, File::Mode::CreateNew);
    // A rewritten file keeps its permissions: a settings file readable only by
    // its owner must not become readable by everybody through an update.
    // Only a file of our own lends its permissions: one that someone else
    // placed at the name (or a link to anything) must not make ours
    // writable by others.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::chmod(tmp.c_str(), st.st_mode & 07777);
    f.Write(bytes.data(), bytes.size());
    if (flushToDisk) f.Flush();
    f.Close();
  } catch (const FileError&) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (!flushToDisk) return true;
  // The rename itself reaches the disk only with its folder.
  std::size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool CanOpenExistingForWriting(const std::string& path) {
  // Non-blocking: a FIFO without a reader must not hold up the caller (it
  // fails here with ENXIO, or is refused below when it has one).
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0;
  ::close(fd);
  return ok;
}

struct File::Impl {
  int fd = -1;
  std::string path;
};

File::File(const std::string& path, Mode mode) : impl_(std::make_unique<Impl>()) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
    case Mode::ReadShared: flags |= O_RDONLY; break;
    case Mode::Write: flags |= O_WRONLY; break;
    case Mode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case Mode::CreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case Mode::ReadRegular: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    // O_NOFOLLOW refuses a link at the path (ELOOP); O_NONBLOCK keeps the
    // open of a FIFO from waiting for its other end.
    case Mode::ReadSharedRegular: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    case Mode::WriteSharedRegular: flags |= O_WRONLY | O_NOFOLLOW | O_NONBLOCK; break;
  }
  const bool regularOnly = mode == Mode::ReadSharedRegular || mode == Mode::WriteSharedRegular ||
                           mode == Mode::ReadRegular;
  impl_->path = path;
  impl_->fd = ::open(path.c_str(), flags, mode == Mode::CreateExclusive ? 0600 : 0666);
  if (impl_->fd < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  const char* refusal = nullptr;
  if (::fstat(impl_->fd, &st) != 0)
    refusal = "cannot tell what it is";
  else if (S_ISDIR(st.st_mode))
    refusal = "is a folder";
  else if (regularOnly && !S_ISREG(st.st_mode))
    refusal = "is not a regular file";
  if (refusal) {
    ::close(impl_->fd);
    impl_->fd = -1;
    throw FileError("cannot open " + path + ": " + refusal);
  }
  // A regular file never blocks; reads and writes go back to the plain kind.
  if (regularOnly) ::fcntl(impl_->fd, F_SETFL, ::fcntl(impl_->fd, F_GETFL) & ~O_NONBLOCK);
  // Readable by others whatever the umask, writable by the owner only.
  if (mode == Mode::CreateExclusive && ::fchmod(impl_->fd, 0644) != 0) {
    const int err = errno;
    ::close(impl_->fd);
    impl_->fd = -1;
    ::unlink(path.c_str());
    throw FileError("cannot set the permissions of " + path + ": " + std::strerror(err));
  }
}

File::~File() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

std::size_t File::Read(void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::read(impl_->fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot read " + impl_->path + ": " + std::strerror(errno));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

void File::Write(const void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::write(impl_->fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot write " + impl_->path + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(r);
  }
}

void File::Seek(std::uint64_t offset) {
  if (::lseek(impl_->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    throw FileError("cannot seek in " + impl_->path);
}

std::uint64_t File::Size() const {
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) throw FileError("cannot stat " + impl_->path);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::Truncate(std::uint64_t size) {
  int r;
  do r = ::ftruncate(impl_->fd, static_cast<off_t>(size));
  while (r != 0 && errno == EINTR);
  if (r != 0) throw FileError("cannot truncate " + impl_->path + ": " + std::strerror(errno));
}

File::Identity File::Id() const {
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) throw FileError("cannot stat " + impl_->path);
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool File::OwnedPrivately() const {
  struct stat st;
  return ::fstat(impl_->fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

void File::Flush() {
  if (::fsync(impl_->fd) != 0 && errno != EINVAL && errno != EROFS)
    throw FileError("cannot flush " + impl_->path + ": " + std::strerror(errno));
}

void File::Close() {
  if (impl_->fd < 0) return;
  int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) throw FileError("cannot close " + impl_->path + ": " + std::strerror(errno));
}

}  // namespace nxr::platform
